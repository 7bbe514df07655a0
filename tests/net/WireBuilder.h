#pragma once

#include <QByteArray>
#include <QtGlobal>

// The server's side of the wire for tests, written straight from the byte layouts with
// OpenSSL and zlib's one-shot calls, so that it does not share code with the client.
class WireBuilder
{
public:
    struct Frame
    {
        qint32 ret = 0;
        QByteArray plain;         // the plain body (before compression)
        QByteArray key;           // the AES key text
        quint16 compressFlag = 0; // 0: zlib when it shrinks the body, else stored
        quint16 compressAlgo = 1001;
        qint64 rawLength = -1; // -1: the plain body's length
        quint8 magic0 = 0xBD;
        quint8 magic1 = 0x60;
        quint16 version = 1;
        qint64 frameLengthDelta = 0; // added to the length field only
        qint64 bodyLengthDelta = 0;  // added to the header's bodyLength only
        bool encrypt = true;         // false: the body is sent as given in cipherOverride
        QByteArray cipherOverride;
    };

    // A whole codec frame (length field, header, body) as the server would send it.
    static QByteArray answerFrame(const Frame& f);
    // An answer carrying a non-zero result, with a body that must not be decoded.
    static QByteArray resultFrame(qint32 ret);
    // A packet: the 20-byte outer header (or the short 16-byte one) and the body.
    static QByteArray packet(qint32 cmd, qint32 seq, const QByteArray& body, quint16 headerlng = 20,
                             qint64 totallngOverride = -1);

    static QByteArray aesEncrypt(const QByteArray& plain, const QByteArray& key);
    // Encrypts whole blocks as they are, without adding padding.
    static QByteArray aesEncryptRaw(const QByteArray& plain, const QByteArray& key);
    // Decrypts without looking at the padding (empty on a cipher error).
    static QByteArray aesDecryptRaw(const QByteArray& cipher, const QByteArray& key);
    static QByteArray zlibCompress(const QByteArray& plain);
    static QByteArray zlibUncompress(const QByteArray& packed, int rawLength);

    // Field readers for a frame written by the client (offsets from the frame start).
    static quint32 u32(const QByteArray& bytes, int offset);
    static quint16 u16(const QByteArray& bytes, int offset);
    // Decodes the body of a request frame under an AES key (stored or zlib).
    static QByteArray requestBody(const QByteArray& frame, const QByteArray& key);
};

#pragma once

#include <QByteArray>
#include <QtGlobal>

// The steps that turn a plain body into what travels in a codec frame and back:
// zlib, AES-128-CBC under the session key and RSA PKCS#1 v1.5 under the server's
// public key. Each step returns 0 on success and the codes below otherwise; the
// packet codec compares them only with 0 (and compression also with 8).
class BodyCodec
{
public:
    // The largest decompressed body accepted from the server. rawLength comes from the
    // peer, so it is bounded before the output buffer is allocated.
    static constexpr quint32 kMaxRawLength = 16 * 1024 * 1024;
    static constexpr int kAesBlock = 16;

    // 0 compressed, 8 stored (compressFlag set to 2), 2 no input or no output buffer.
    static int compressBody(const char* data, int length, QByteArray* out, quint16* compressFlag,
                            quint16* compressAlgo);
    // 0 done, 2 no input/output or a zero length, 4 algorithm not 1001, 6 zlib failed
    // (also for more data than rawLength or a rawLength over the cap), 7 unknown flag.
    static int decompressBody(const char* data, int length, QByteArray* out, quint32 rawLength,
                              quint16 compressFlag, quint16 compressAlgo);
    // 0 done, 8 no input or no key. An empty key is the all-zero key.
    static int aesEncryptBody(const char* data, int length, QByteArray* out, const char* key, int keyLength);
    // 0 done, 8 no input or key, a length that is not a positive multiple of 16, bad padding.
    static int aesDecryptBody(const char* data, int length, QByteArray* out, const char* key, int keyLength);
    // 0 done, 8 a missing argument, 1 bad modulus, 2 bad exponent, 5 output too large,
    // 3 a block failed to encrypt. Output is k bytes per block of up to k - 12 input bytes.
    static int rsaEncryptBody(const char* data, int length, QByteArray* out, const char* modulusHex,
                              const char* exponentHex);
    // Sets up the calling thread's state for the steps above, so that the first body
    // sent or read on it does not pay for that.
    static void prepareThread(const char* modulusHex, const char* exponentHex);
    // Frees the calling thread's OpenSSL state, its cipher context and the library's own.
    // A thread that others wait for calls it before it reports itself finished: freed
    // only as the thread ends, that state could outlive the library's clean-up at exit.
    // A later body on the thread sets the state up again.
    static void releaseThread();
};

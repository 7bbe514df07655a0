/*
 * Builds and reads the server's frames for tests using OpenSSL's AES-128-CBC, zlib's one-shot
 * calls and big-endian field writes. answerFrame compresses the plain body as its flag asks,
 * encrypts it with PKCS#7 padding, and prepends a 4-byte length and a 96-byte header. requestBody
 * goes the other way: it decrypts without checking the padding, strips the pad by its last byte,
 * and inflates when the header flag is 1. packet writes the separate outer header with command and
 * sequence numbers. The deltas and overrides in Frame let a test put a wrong value into one field.
 */
#include "WireBuilder.h"

#include <QtEndian>

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <memory>

namespace {

QByteArray aesKey(const QByteArray& key)
{
    // A key shorter than 16 bytes is zero-filled and a longer one is cut to 16, so any key text
    // gives an AES-128 key.
    QByteArray k(16, '\0');
    std::memcpy(k.data(), key.constData(), size_t(qMin(16, key.size())));
    return k;
}

QByteArray aesRun(bool encrypt, bool padding, const QByteArray& in, const QByteArray& key)
{
    const QByteArray k = aesKey(key);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const auto* kk = reinterpret_cast<const unsigned char*>(k.constData());
    // The same 16 bytes serve as both the key and the IV.
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kk, kk, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // Leaves room for the extra padding block that encryption can add.
    QByteArray out(in.size() + 32, '\0');
    int n1 = 0;
    int n2 = 0;
    // With padding off, input that is not a whole number of 16-byte blocks makes the final call
    // fail, and the result is empty.
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                         reinterpret_cast<const unsigned char*>(in.constData()), in.size()) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
        return QByteArray();
    out.resize(n1 + n2);
    return out;
}

void put32(QByteArray& b, int offset, quint32 v)
{
    qToBigEndian<quint32>(v, b.data() + offset);
}

void put16(QByteArray& b, int offset, quint16 v)
{
    qToBigEndian<quint16>(v, b.data() + offset);
}

} // namespace

QByteArray WireBuilder::aesEncrypt(const QByteArray& plain, const QByteArray& key)
{
    // EVP's PKCS#7 padding is the scheme of the protocol.
    return aesRun(true, true, plain, key);
}

QByteArray WireBuilder::aesEncryptRaw(const QByteArray& plain, const QByteArray& key)
{
    return aesRun(true, false, plain, key);
}

QByteArray WireBuilder::aesDecryptRaw(const QByteArray& cipher, const QByteArray& key)
{
    return aesRun(false, false, cipher, key);
}

QByteArray WireBuilder::zlibCompress(const QByteArray& plain)
{
    uLongf n = compressBound(uLong(plain.size()));
    QByteArray out(int(n), '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(plain.constData()),
             uLong(plain.size()));
    out.resize(int(n));
    return out;
}

QByteArray WireBuilder::zlibUncompress(const QByteArray& packed, int rawLength)
{
    uLongf n = uLongf(rawLength);
    QByteArray out(rawLength, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                   reinterpret_cast<const Bytef*>(packed.constData()), uLong(packed.size())) != Z_OK)
        return QByteArray();
    out.resize(int(n));
    return out;
}

QByteArray WireBuilder::answerFrame(const Frame& f)
{
    quint16 flag = f.compressFlag;
    QByteArray stage = f.plain;
    if (flag == 0) {
        const QByteArray packed = zlibCompress(f.plain);
        // Flag 0 chooses per body. For example, 1000 repeated bytes shrink under zlib and get flag
        // 1, while a 5-byte body grows and is stored with flag 2.
        flag = packed.size() < f.plain.size() ? 1 : 2;
        if (flag == 1)
            stage = packed;
    } else if (flag == 1) {
        stage = zlibCompress(f.plain);
    }
    // With encrypt off, the compressed stage is dropped and the override bytes are sent as the
    // body.
    const QByteArray body = f.encrypt ? aesEncrypt(stage, f.key) : f.cipherOverride;

    QByteArray frame(4 + 96, '\0');
    // The length counts the 96-byte header and the body but not the 4-byte field itself. The delta
    // lets a test claim a wrong size.
    put32(frame, 0, quint32(96 + body.size() + f.frameLengthDelta));
    frame[4] = char(f.magic0);
    frame[5] = char(f.magic1);
    put16(frame, 4 + 2, f.version);
    put32(frame, 4 + 4, quint32(body.size() + f.bodyLengthDelta));
    put32(frame, 4 + 40, quint32(f.rawLength >= 0 ? f.rawLength : f.plain.size()));
    put32(frame, 4 + 44, quint32(f.ret));
    put16(frame, 4 + 74, f.compressAlgo);
    put16(frame, 4 + 76, flag);
    put16(frame, 4 + 78, 5);
    frame.append(body);
    return frame;
}

QByteArray WireBuilder::resultFrame(qint32 ret)
{
    Frame f;
    f.ret = ret;
    f.encrypt = false;
    // These 17 bytes are not a whole number of AES blocks, so any attempt to decrypt this body
    // fails.
    f.cipherOverride = "not a cipher text";
    return answerFrame(f);
}

QByteArray WireBuilder::packet(qint32 cmd, qint32 seq, const QByteArray& body, quint16 headerlng,
                               qint64 totallngOverride)
{
    // Any headerlng other than 20 gets the 16-byte layout, but the field still records the value
    // that was passed.
    QByteArray p(headerlng == 20 ? 20 : 16, '\0');
    // By default the total is the header plus the body, for example 20 + 12 = 32 for a 12-byte
    // body.
    put32(p, 0, quint32(totallngOverride >= 0 ? totallngOverride : headerlng + body.size()));
    put16(p, 4, headerlng);
    put16(p, 6, 2);
    put32(p, 8, quint32(cmd));
    put32(p, 12, quint32(seq));
    p.append(body);
    return p;
}

quint32 WireBuilder::u32(const QByteArray& bytes, int offset)
{
    return qFromBigEndian<quint32>(bytes.constData() + offset);
}

quint16 WireBuilder::u16(const QByteArray& bytes, int offset)
{
    return qFromBigEndian<quint16>(bytes.constData() + offset);
}

QByteArray WireBuilder::requestBody(const QByteArray& frame, const QByteArray& key)
{
    // 100 is the 4-byte length field plus the 96-byte header.
    if (frame.size() < 100)
        return QByteArray();
    const QByteArray cipher = frame.mid(100);
    const QByteArray padded = aesDecryptRaw(cipher, key);
    if (padded.isEmpty())
        return QByteArray();
    // The last decrypted byte gives the pad length, so a final 0x03 drops three bytes.
    const int pad = quint8(padded.at(padded.size() - 1));
    const QByteArray stage = padded.left(padded.size() - pad);
    const quint16 flag = u16(frame, 4 + 76);
    // The raw length stored at header offset 40 sizes the inflate buffer.
    return flag == 1 ? zlibUncompress(stage, int(u32(frame, 4 + 40))) : stage;
}

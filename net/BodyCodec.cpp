#include "BodyCodec.h"

#include "CodecHeader.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/rsa.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <sys/random.h>

namespace {

// zlib's one-shot compress() allocates its ~270 KB state on every call, which costs
// more than the compression of a small body. One stream per thread, reset per body,
// gives the same bytes as compress() at the default level.
struct DeflateStream
{
    z_stream s{};
    bool ok = false;
    DeflateStream() { ok = deflateInit(&s, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~DeflateStream()
    {
        if (ok)
            deflateEnd(&s);
    }
};

struct InflateStream
{
    z_stream s{};
    bool ok = false;
    InflateStream() { ok = inflateInit(&s) == Z_OK; }
    ~InflateStream()
    {
        if (ok)
            inflateEnd(&s);
    }
};

// One cipher context per thread; the key changes with every body.
struct AesContext
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    ~AesContext()
    {
        EVP_CIPHER_free(cipher);
        EVP_CIPHER_CTX_free(ctx);
    }
    bool ok() const { return ctx && cipher; }
};

// Made at the thread's first body; released by releaseThread() before the thread ends.
thread_local std::unique_ptr<AesContext> t_aesContext;

AesContext& aesContext()
{
    if (!t_aesContext)
        t_aesContext = std::make_unique<AesContext>();
    return *t_aesContext;
}

// Key and IV are both the first 16 bytes of the key text, zero-filled.
void deriveKey(const char* key, int keyLength, unsigned char* out)
{
    std::memset(out, 0, BodyCodec::kAesBlock);
    std::memcpy(out, key, size_t(std::clamp(keyLength, 0, int(BodyCodec::kAesBlock))));
}

bool aesRun(bool encrypt, const unsigned char* keyIv, const unsigned char* in, int length, unsigned char* out,
            int* written)
{
    AesContext& aes = aesContext();
    if (!aes.ok())
        return false;
    if (EVP_CipherInit_ex(aes.ctx, aes.cipher, nullptr, keyIv, keyIv, encrypt ? 1 : 0) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(aes.ctx, 0);
    *written = 0;
    return length == 0 || EVP_CipherUpdate(aes.ctx, out, written, in, length) == 1;
}

class RsaPublicKey
{
public:
    RsaPublicKey()
    {
        mbedtls_mpi_init(&m_n);
        mbedtls_mpi_init(&m_e);
        mbedtls_rsa_init(&m_rsa, MBEDTLS_RSA_PKCS_V15, 0);
    }
    ~RsaPublicKey()
    {
        mbedtls_rsa_free(&m_rsa);
        mbedtls_mpi_free(&m_e);
        mbedtls_mpi_free(&m_n);
    }
    RsaPublicKey(const RsaPublicKey&) = delete;
    RsaPublicKey& operator=(const RsaPublicKey&) = delete;

    bool readModulus(const char* hex)
    {
        return *hex && mbedtls_mpi_read_string(&m_n, 16, hex) == 0 && mbedtls_mpi_cmp_int(&m_n, 0) > 0;
    }
    bool readExponent(const char* hex)
    {
        return *hex && mbedtls_mpi_read_string(&m_e, 16, hex) == 0 && mbedtls_mpi_cmp_int(&m_e, 0) > 0;
    }
    bool complete()
    {
        return mbedtls_rsa_import(&m_rsa, &m_n, nullptr, nullptr, nullptr, &m_e) == 0 &&
               mbedtls_rsa_complete(&m_rsa) == 0 && mbedtls_rsa_check_pubkey(&m_rsa) == 0;
    }
    int length() const { return int(mbedtls_rsa_get_len(&m_rsa)); }
    mbedtls_rsa_context* context() { return &m_rsa; }

private:
    mbedtls_mpi m_n;
    mbedtls_mpi m_e;
    mbedtls_rsa_context m_rsa;
};

// Seed material for the generator below: the kernel's random source.
int systemEntropy(void*, unsigned char* out, size_t length)
{
    while (length > 0) {
        const ssize_t n = getrandom(out, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
        out += n;
        length -= size_t(n);
    }
    return 0;
}

// The padding's random bytes: a CTR-DRBG seeded from the kernel, one per thread, set up
// at its first use (a failed seed is tried again next time). It reseeds itself at its
// interval. (mbed TLS's own entropy collector runs HAVEGE at every set-up, which costs
// more than the encryption.)
class SecureRandom
{
public:
    SecureRandom() { mbedtls_ctr_drbg_init(&m_drbg); }
    ~SecureRandom() { mbedtls_ctr_drbg_free(&m_drbg); }
    SecureRandom(const SecureRandom&) = delete;
    SecureRandom& operator=(const SecureRandom&) = delete;

    static SecureRandom& forThisThread()
    {
        thread_local SecureRandom random;
        return random;
    }

    bool ready()
    {
        if (!m_seeded) {
            static const char kPersonal[] = "vesk-rsa-padding";
            m_seeded = mbedtls_ctr_drbg_seed(&m_drbg, systemEntropy, nullptr,
                                             reinterpret_cast<const unsigned char*>(kPersonal),
                                             sizeof(kPersonal) - 1) == 0;
            if (!m_seeded) {
                mbedtls_ctr_drbg_free(&m_drbg);
                mbedtls_ctr_drbg_init(&m_drbg);
            }
        }
        return m_seeded;
    }
    mbedtls_ctr_drbg_context* drbg() { return &m_drbg; }

private:
    mbedtls_ctr_drbg_context m_drbg;
    bool m_seeded = false;
};

// The server's key as parsed from its text, kept per thread for the next body: parsing
// and checking it costs more than the encryption of a login. Another text parses again.
class RsaKeyCache
{
public:
    static RsaKeyCache& forThisThread()
    {
        thread_local RsaKeyCache cache;
        return cache;
    }

    // The key, or null with error set as rsaEncryptBody reports it.
    RsaPublicKey* key(const char* modulusHex, const char* exponentHex, int* error)
    {
        if (m_key && m_modulus == modulusHex && m_exponent == exponentHex)
            return m_key.get();
        m_key.reset();
        auto key = std::make_unique<RsaPublicKey>();
        if (!key->readModulus(modulusHex))
            *error = 1;
        else if (!key->readExponent(exponentHex))
            *error = 2;
        else if (!key->complete())
            *error = 3;
        else {
            m_modulus = modulusHex;
            m_exponent = exponentHex;
            m_key = std::move(key);
        }
        return m_key.get();
    }

private:
    std::string m_modulus;
    std::string m_exponent;
    std::unique_ptr<RsaPublicKey> m_key;
};

} // namespace

int BodyCodec::compressBody(const char* data, int length, QByteArray* out, quint16* compressFlag,
                            quint16* compressAlgo)
{
    if (!data || !out || !compressFlag || !compressAlgo || length < 0)
        return 2;
    if (*compressFlag == CodecHeader::kCompressFlagZlib && *compressAlgo == CodecHeader::kCompressAlgoZlib) {
        thread_local DeflateStream stream;
        if (stream.ok && deflateReset(&stream.s) == Z_OK) {
            const uLong bound = compressBound(uLong(length));
            QByteArray packed(int(bound), Qt::Uninitialized);
            stream.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            stream.s.avail_in = uInt(length);
            stream.s.next_out = reinterpret_cast<Bytef*>(packed.data());
            stream.s.avail_out = uInt(bound);
            const int rc = deflate(&stream.s, Z_FINISH);
            const uLong packedLength = stream.s.total_out;
            if (rc == Z_STREAM_END && packedLength < uLong(length)) {
                packed.resize(int(packedLength));
                *out = packed;
                return 0;
            }
        }
    }
    // Bodies that zlib does not shrink travel stored.
    *compressFlag = CodecHeader::kCompressFlagStored;
    *compressAlgo = CodecHeader::kCompressAlgoZlib;
    *out = QByteArray(data, length);
    return 8;
}

int BodyCodec::decompressBody(const char* data, int length, QByteArray* out, quint32 rawLength,
                              quint16 compressFlag, quint16 compressAlgo)
{
    if (!data || !out || length <= 0 || rawLength == 0)
        return 2;
    if (compressAlgo != CodecHeader::kCompressAlgoZlib)
        return 4;
    if (compressFlag == CodecHeader::kCompressFlagStored) {
        *out = QByteArray(data, length);
        return 0;
    }
    if (compressFlag != CodecHeader::kCompressFlagZlib)
        return 7;
    if (rawLength > kMaxRawLength)
        return 6;

    thread_local InflateStream stream;
    if (!stream.ok || inflateReset(&stream.s) != Z_OK)
        return 6;
    QByteArray plain(int(rawLength), Qt::Uninitialized);
    stream.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.s.avail_in = uInt(length);
    stream.s.next_out = reinterpret_cast<Bytef*>(plain.data());
    stream.s.avail_out = uInt(rawLength);
    // Like uncompress(): the stream must end within rawLength bytes.
    if (inflate(&stream.s, Z_FINISH) != Z_STREAM_END)
        return 6;
    plain.resize(int(stream.s.total_out));
    *out = plain;
    return 0;
}

int BodyCodec::aesEncryptBody(const char* data, int length, QByteArray* out, const char* key, int keyLength)
{
    if (!data || !key || !out || length < 0 || length > INT_MAX - kAesBlock)
        return 8;
    const int pad = kAesBlock - length % kAesBlock;
    const int whole = length - length % kAesBlock;
    unsigned char lastBlock[kAesBlock];
    std::memcpy(lastBlock, data + whole, size_t(length - whole));
    std::memset(lastBlock + (length - whole), pad, size_t(pad));

    unsigned char keyIv[kAesBlock];
    deriveKey(key, keyLength, keyIv);
    QByteArray cipher(length + pad, Qt::Uninitialized);
    auto* dst = reinterpret_cast<unsigned char*>(cipher.data());
    int first = 0;
    int last = 0;
    const bool ok = aesRun(true, keyIv, reinterpret_cast<const unsigned char*>(data), whole, dst, &first) &&
                    EVP_CipherUpdate(aesContext().ctx, dst + first, &last, lastBlock, kAesBlock) == 1 &&
                    first + last == cipher.size();
    OPENSSL_cleanse(keyIv, sizeof(keyIv));
    if (!ok)
        return 8;
    *out = cipher;
    return 0;
}

int BodyCodec::aesDecryptBody(const char* data, int length, QByteArray* out, const char* key, int keyLength)
{
    if (!data || !key || !out || length < kAesBlock || length % kAesBlock != 0)
        return 8;
    unsigned char keyIv[kAesBlock];
    deriveKey(key, keyLength, keyIv);
    QByteArray plain(length, Qt::Uninitialized);
    int written = 0;
    const bool ok = aesRun(false, keyIv, reinterpret_cast<const unsigned char*>(data), length,
                           reinterpret_cast<unsigned char*>(plain.data()), &written) &&
                    written == length;
    OPENSSL_cleanse(keyIv, sizeof(keyIv));
    if (!ok)
        return 8;
    // Only the last byte is checked: the server does not promise the other padding bytes.
    const int pad = quint8(plain.at(length - 1));
    if (pad < 1 || pad > kAesBlock)
        return 8;
    std::memset(plain.data() + length - pad, 0, size_t(pad));
    plain.resize(length - pad);
    *out = plain;
    return 0;
}

int BodyCodec::rsaEncryptBody(const char* data, int length, QByteArray* out, const char* modulusHex,
                              const char* exponentHex)
{
    if (!data || !out || !modulusHex || !exponentHex || length < 0)
        return 8;
    int keyError = 0;
    RsaPublicKey* const found = RsaKeyCache::forThisThread().key(modulusHex, exponentHex, &keyError);
    if (!found)
        return keyError;
    RsaPublicKey& key = *found;

    const int k = key.length();
    // One byte less per block than PKCS#1 v1.5 allows; the server expects this split.
    const int chunk = k - 12;
    if (chunk < 1)
        return 3;
    const qint64 blocks = std::max<qint64>(1, (qint64(length) + chunk - 1) / chunk);
    if (qint64(out->size()) + blocks * k > INT_MAX)
        return 5;

    SecureRandom& random = SecureRandom::forThisThread();
    if (!random.ready())
        return 3;
    const int start = out->size();
    out->resize(int(start + blocks * k));
    auto* dst = reinterpret_cast<unsigned char*>(out->data() + start);
    const auto* src = reinterpret_cast<const unsigned char*>(data);
    for (qint64 i = 0; i < blocks; ++i) {
        const int offset = int(i * chunk);
        const int m = std::min(chunk, length - offset);
        if (mbedtls_rsa_pkcs1_encrypt(key.context(), mbedtls_ctr_drbg_random, random.drbg(),
                                      MBEDTLS_RSA_PUBLIC, size_t(m), src + offset, dst + i * k) != 0) {
            out->resize(start);
            return 3;
        }
    }
    return 0;
}

void BodyCodec::releaseThread()
{
    t_aesContext.reset();
    OPENSSL_thread_stop();
}

void BodyCodec::prepareThread(const char* modulusHex, const char* exponentHex)
{
    // One small body through every step sets up this thread's zlib streams, cipher
    // context, key and random generator, and touches their memory.
    const QByteArray sample(64, 'v');
    QByteArray packed;
    quint16 flag = CodecHeader::kCompressFlagZlib;
    quint16 algo = CodecHeader::kCompressAlgoZlib;
    compressBody(sample.constData(), sample.size(), &packed, &flag, &algo);
    QByteArray unpacked;
    decompressBody(packed.constData(), packed.size(), &unpacked, quint32(sample.size()), flag, algo);
    QByteArray sealed;
    aesEncryptBody(sample.constData(), sample.size(), &sealed, sample.constData(), sample.size());
    QByteArray opened;
    aesDecryptBody(sealed.constData(), sealed.size(), &opened, sample.constData(), sample.size());
    rsaEncryptBody(sample.constData(), sample.size(), &sealed, modulusHex, exponentHex);
}

/*
 * Seals small values with AES-256-GCM for storage as text. protect reads or creates the key file,
 * draws a fresh nonce and stores a prefix followed by base64 of the nonce, ciphertext and tag.
 * unprotect checks the prefix and size, decodes, splits the blob the same way and decrypts only
 * with a key that already exists. The associated data is authenticated but not stored, so the same
 * bytes must be passed on both sides. Failures give an empty string or nullopt.
 */
#include "UserDataProtector.h"

#include <QDebug>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// Bounds what a tampered settings file can make us allocate and decrypt.
constexpr int kMaxStoredLength = 64 * 1024;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Callers check the context for null before using it; the deleter frees it on every return path.
CipherCtx newContext()
{
    return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

// Wipes the key when it goes out of scope.
class KeyGuard
{
public:
    explicit KeyGuard(QByteArray key) : m_key(std::move(key)) {}
    ~KeyGuard() { OPENSSL_cleanse(m_key.data(), m_key.size()); }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;
    bool isValid() const { return m_key.size() == UserKeyFile::kKeySize; }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(m_key.constData()); }

private:
    QByteArray m_key;
};

const unsigned char* bytesOf(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

bool encrypt(const KeyGuard& key, const QByteArray& nonce, const QByteArray& plain, const QByteArray& aad,
             QByteArray& cipher, QByteArray& tag)
{
    CipherCtx ctx = newContext();
    int len = 0;
    cipher.resize(plain.size());
    tag.resize(kTagSize);
    // The cipher is chosen first with no key or nonce, so the 12-byte IV length is set before the
    // nonce is given; the AAD update has no output buffer.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes(), bytesOf(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), aad.size()) != 1)
        return false;
    int total = 0;
    // Skipped for empty plaintext, which still yields a valid tag over the associated data.
    if (!plain.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                              bytesOf(plain), plain.size()) != 1)
            return false;
        total = len;
    }
    unsigned char tail[16];
    // GCM emits no bytes at Final, so any output length other than 0 counts as failure; the tag is
    // read only after Final.
    if (EVP_EncryptFinal_ex(ctx.get(), tail, &len) != 1 || len != 0)
        return false;
    cipher.resize(total);
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
}

// The tag is taken by value because the set-tag control call needs a writable pointer.
std::optional<QByteArray> decrypt(const KeyGuard& key, const QByteArray& nonce, const QByteArray& cipher,
                                  QByteArray tag, const QByteArray& aad)
{
    CipherCtx ctx = newContext();
    int len = 0;
    QByteArray plain(cipher.size(), '\0');
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes(), bytesOf(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), aad.size()) != 1)
        return std::nullopt;
    int total = 0;
    if (!cipher.isEmpty()) {
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              bytesOf(cipher), cipher.size()) != 1)
            return std::nullopt;
        total = len;
    }
    unsigned char tail[16];
    // The tag must be set before DecryptFinal, which checks it; on a mismatch the unverified
    // plaintext is wiped and nothing is returned.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    plain.resize(total);
    return plain;
}

} // namespace

UserDataProtector::UserDataProtector(QString keyFilePath) : m_keyFile(std::move(keyFilePath)) {}

bool UserDataProtector::looksProtected(const QString& stored)
{
    return stored.startsWith(QLatin1String(kPrefix));
}

QString UserDataProtector::protect(const QByteArray& plain, const QByteArray& associatedData) const
{
    const KeyGuard key(m_keyFile.readOrCreate());
    if (!key.isValid())
        return {};
    QByteArray nonce(kNonceSize, '\0');
    // A new random nonce is drawn on each call, so protecting the same value twice gives different
    // strings.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1)
        return {};
    QByteArray cipher;
    QByteArray tag;
    if (!encrypt(key, nonce, plain, associatedData, cipher, tag)) {
        qWarning() << "protecting a value failed";
        return {};
    }
    // For example, 5 plaintext bytes make a 12 + 5 + 16 = 33-byte blob, which is 44 base64
    // characters after the prefix.
    return QLatin1String(kPrefix) + QString::fromLatin1((nonce + cipher + tag).toBase64());
}

std::optional<QByteArray> UserDataProtector::unprotect(const QString& stored,
                                                       const QByteArray& associatedData) const
{
    // The length is checked on the stored text, before any decoding.
    if (!looksProtected(stored) || stored.size() > kMaxStoredLength)
        return std::nullopt;
    // Any invalid base64 character aborts decoding, and the result then converts to false.
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        stored.mid(int(qstrlen(kPrefix))).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // A 28-byte blob holds the nonce and tag around an empty ciphertext; anything shorter is
    // rejected.
    if (!decoded || decoded.decoded.size() < kNonceSize + kTagSize)
        return std::nullopt;
    const QByteArray& blob = decoded.decoded;
    // Never create a key here: a fresh key could not open an old value anyway.
    const KeyGuard key(m_keyFile.read());
    if (!key.isValid())
        return std::nullopt;
    // A 33-byte blob splits into bytes 0 to 11 as nonce, 33 − 28 = 5 bytes of ciphertext and the
    // last 16 as tag.
    return decrypt(key, blob.left(kNonceSize), blob.mid(kNonceSize, blob.size() - kNonceSize - kTagSize),
                   blob.right(kTagSize), associatedData);
}

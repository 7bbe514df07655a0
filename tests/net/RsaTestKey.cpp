/*
 * Generates RSA key pairs on first use and runs their private operation on single blocks. One
 * function-local Drbg, created on the first call to drbg(), feeds key generation and every private
 * operation. instance() and other() each hold their own static key, so the two moduli differ. The
 * constructor keeps the modulus as upper-case hex. Both decrypt paths refuse a block whose size is
 * not the key length.
 */
#include "RsaTestKey.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

namespace {

struct Drbg
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Drbg()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    }
    ~Drbg()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

Drbg& drbg()
{
    // Constructed on first use, so the generator is seeded before the first key is made from it.
    static Drbg d;
    return d;
}

} // namespace

RsaTestKey& RsaTestKey::instance()
{
    static RsaTestKey key;
    return key;
}

RsaTestKey& RsaTestKey::other()
{
    static RsaTestKey key;
    return key;
}

RsaTestKey::RsaTestKey()
{
    mbedtls_rsa_init(&m_rsa, MBEDTLS_RSA_PKCS_V15, 0);
    mbedtls_rsa_gen_key(&m_rsa, mbedtls_ctr_drbg_random, &drbg().drbg, 1024, 65537);
    mbedtls_mpi n;
    mbedtls_mpi_init(&n);
    mbedtls_rsa_export(&m_rsa, &n, nullptr, nullptr, nullptr, nullptr);
    // A 1024-bit modulus gives 256 hex digits plus the terminator, well inside 600 bytes.
    char buf[600] = {};
    size_t len = 0;
    mbedtls_mpi_write_string(&n, 16, buf, sizeof(buf), &len);
    m_modulusHex = QByteArray(buf).toUpper();
    mbedtls_mpi_free(&n);
}

RsaTestKey::~RsaTestKey()
{
    mbedtls_rsa_free(&m_rsa);
}

QByteArray RsaTestKey::rawDecrypt(const QByteArray& block)
{
    QByteArray out(length(), '\0');
    // The size check comes first, so the library never reads a block shorter than the key length.
    if (block.size() != length() ||
        mbedtls_rsa_private(&m_rsa, mbedtls_ctr_drbg_random, &drbg().drbg,
                            reinterpret_cast<const unsigned char*>(block.constData()),
                            reinterpret_cast<unsigned char*>(out.data())) != 0)
        return QByteArray();
    return out;
}

std::optional<QByteArray> RsaTestKey::decrypt(const QByteArray& block)
{
    QByteArray out(length(), '\0');
    size_t olen = 0;
    if (block.size() != length() ||
        mbedtls_rsa_pkcs1_decrypt(&m_rsa, mbedtls_ctr_drbg_random, &drbg().drbg, MBEDTLS_RSA_PRIVATE, &olen,
                                  reinterpret_cast<const unsigned char*>(block.constData()),
                                  reinterpret_cast<unsigned char*>(out.data()), size_t(out.size())) != 0)
        return std::nullopt;
    // olen is the message length once the padding is stripped, for example 16 bytes out of a
    // 128-byte block.
    out.resize(int(olen));
    return out;
}

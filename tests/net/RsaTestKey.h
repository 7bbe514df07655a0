#pragma once

#include <QByteArray>

#include <mbedtls/rsa.h>

#include <optional>

// A 1024-bit RSA key pair made once per test program, standing in for the server's.
class RsaTestKey
{
public:
    static RsaTestKey& instance();
    // A second pair, for a server whose key changes.
    static RsaTestKey& other();

    // The public modulus as 256 upper-case hexadecimal digits.
    QByteArray modulusHex() const { return m_modulusHex; }
    int length() const { return int(mbedtls_rsa_get_len(&m_rsa)); }
    // The raw private operation on one block (no padding removed); empty on failure.
    QByteArray rawDecrypt(const QByteArray& block);
    // PKCS#1 v1.5 decryption of one block; nothing on failure.
    std::optional<QByteArray> decrypt(const QByteArray& block);

private:
    RsaTestKey();
    ~RsaTestKey();

    mbedtls_rsa_context m_rsa;
    QByteArray m_modulusHex;
};

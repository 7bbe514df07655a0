#pragma once

#include "UserKeyFile.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Protects small secrets for the current user: AES-256-GCM under the key of a
// UserKeyFile, with caller-chosen associated data that binds a value to its place (a
// value copied to another place no longer opens). The text form is "dp1:" followed by
// base64 of nonce, ciphertext and tag; the colon keeps it apart from any plain
// hexadecimal value a caller may also accept.
class UserDataProtector
{
public:
    static constexpr const char* kPrefix = "dp1:";

    explicit UserDataProtector(QString keyFilePath);

    // The protected text form, or an empty string when no usable key can be had.
    // Creates the key file on first use.
    QString protect(const QByteArray& plain, const QByteArray& associatedData) const;
    // The plain bytes, or nothing when the text is not in the protected form, the key
    // is missing or not private, or the value was made under another key or place.
    std::optional<QByteArray> unprotect(const QString& stored, const QByteArray& associatedData) const;

    static bool looksProtected(const QString& stored);

private:
    UserKeyFile m_keyFile;
};

#pragma once

#include <QByteArray>
#include <QString>

// A 32-byte secret kept in a file that only the current user can read. The file is
// created exclusively with mode 0600; every read checks that it is a plain file (no
// link), owned by the effective user, with mode 0600 and exactly 32 bytes. A file that
// fails any check is never used: a key that someone else could have read or planted
// protects nothing.
class UserKeyFile
{
public:
    static constexpr int kKeySize = 32;

    explicit UserKeyFile(QString path);

    const QString& path() const { return m_path; }

    // The key, or an empty array when the file is missing or fails a check.
    QByteArray read() const;
    // The key, creating the file with a fresh random key when it does not exist yet.
    // Empty when the file fails a check or cannot be created.
    QByteArray readOrCreate() const;

private:
    bool create() const;

    QString m_path;
};

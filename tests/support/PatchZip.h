#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Builds update patches for tests, including ones no honest packer makes: names that
// climb out of the folder, absolute names, symbolic links, damaged data.
class PatchZip
{
public:
    struct Entry
    {
        QString name;         // folders end in "/"
        QByteArray data;      // a link's target for a symbolic link
        quint32 unixMode = 0; // type and permission bits; 0 = a plain file 0644 (0755 for folders)
    };

    static Entry file(const QString& name, const QByteArray& data, quint32 permissions = 0644);
    static Entry folder(const QString& name);
    static Entry symlink(const QString& name, const QByteArray& target);

    // Stored entries keep their bytes as they are, so a test can find and alter them.
    enum class Packing
    {
        Stored,
        Deflated
    };

    // The zip's bytes; empty when QuaZip could not write it.
    static QByteArray build(const QList<Entry>& entries, Packing packing = Packing::Stored);
    static bool write(const QString& path, const QList<Entry>& entries);
    // A patch at `path` (its folders made) whose one entry `name` is a file of `size`
    // zero bytes, deflated and written piece by piece: a large file without a large zip
    // or buffer.
    static bool writeLarge(const QString& path, const QString& name, qint64 size);
    // `zip` with the stored data of the entry holding `marker` altered, so its checksum fails.
    static QByteArray damaged(QByteArray zip, const QByteArray& marker);

    static QString md5(const QByteArray& bytes);
    // The file's md5 as hex digits; empty when it cannot be read.
    static QString fileMd5(const QString& path);
};

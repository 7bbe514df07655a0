/*
 * Builds zip archives in memory or on disk for the tests, with a Unix file type and permissions in
 * each entry's external attributes, and provides helpers to damage an archive and take MD5 sums.
 * file(), folder() and symlink() differ only in their mode word. build() writes the entries in
 * order and returns an empty array on any QuaZip error, which write() treats as failure.
 */
#include "PatchZip.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

PatchZip::Entry PatchZip::file(const QString& name, const QByteArray& data, quint32 permissions)
{
    // 0100000 is the regular-file type, so permissions of 0644 give the mode 0100644.
    return {name, data, 0100000 | permissions};
}

PatchZip::Entry PatchZip::folder(const QString& name)
{
    return {name, QByteArray(), 0040755};
}

PatchZip::Entry PatchZip::symlink(const QString& name, const QByteArray& target)
{
    // The link target is stored as the entry's content.
    return {name, target, 0120777};
}

QByteArray PatchZip::build(const QList<Entry>& entries, Packing packing)
{
    // Method 0 stores the data without compression.
    const int method = packing == Packing::Deflated ? Z_DEFLATED : 0;
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    {
        QuaZip zip(&buffer);
        zip.setUtf8Enabled(true);
        if (!zip.open(QuaZip::mdCreate))
            return QByteArray();
        for (const Entry& entry : entries) {
            QuaZipNewInfo info(entry.name);
            quint32 mode = entry.unixMode;
            if (mode == 0)
                mode = entry.name.endsWith(QLatin1Char('/')) ? 0040755 : 0100644;
            // The Unix mode goes in the high 16 bits: 0100644 becomes 0x81A40000.
            info.externalAttr = mode << 16;
            QuaZipFile out(&zip);
            if (!out.open(QIODevice::WriteOnly, info, nullptr, 0, method))
                return QByteArray();
            out.write(entry.data);
            out.close();
            if (out.getZipError() != 0)
                return QByteArray();
        }
        zip.close();
        if (zip.getZipError() != 0)
            return QByteArray();
    }
    // The QuaZip objects have ended with the scope before the buffer's bytes are taken.
    return buffer.data();
}

bool PatchZip::write(const QString& path, const QList<Entry>& entries)
{
    const QByteArray bytes = build(entries);
    QFile out(path);
    return !bytes.isEmpty() && out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           out.write(bytes) == bytes.size();
}

bool PatchZip::writeLarge(const QString& path, const QString& name, qint64 size)
{
    QuaZip zip(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !zip.open(QuaZip::mdCreate))
        return false;
    QuaZipNewInfo info(name);
    info.externalAttr = quint32(0100644) << 16;
    QuaZipFile out(&zip);
    // Deflate at level 1 keeps writing a large entry of zeros fast.
    if (!out.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, 1))
        return false;
    // Written in 1 MiB pieces: a size of 2.5 MiB becomes 1 MiB, 1 MiB and 0.5 MiB, and a size of 0
    // writes an empty entry.
    const QByteArray piece(1 << 20, '\0');
    for (qint64 left = size; left > 0; left -= piece.size()) {
        const qint64 n = qMin<qint64>(left, piece.size());
        if (out.write(piece.constData(), n) != n)
            return false;
    }
    out.close();
    zip.close();
    return out.getZipError() == 0 && zip.getZipError() == 0;
}

QByteArray PatchZip::damaged(QByteArray zip, const QByteArray& marker)
{
    const int at = zip.indexOf(marker);
    // Only the first occurrence changes, by flipping bit 0x20 of its first byte, so 'P' becomes
    // 'p'. With no match, the archive is returned unchanged.
    if (at >= 0)
        zip[at] = char(zip[at] ^ 0x20);
    return zip;
}

QString PatchZip::md5(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QString PatchZip::fileMd5(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    // An unreadable file gives an empty string instead of a sum.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

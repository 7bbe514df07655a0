#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class QIODevice;
class QuaZip;

// An update patch: a zip file that came from the network. Its entries are checked as a
// whole before anything is written, so no entry can land outside the folder it is
// unpacked into: names with "..", absolute names, drive names and backslashes are
// refused, and so are symbolic links. Sizes are bounded and checked while unpacking.
class PatchArchive
{
public:
    explicit PatchArchive(const QString& zipPath);
    ~PatchArchive();
    PatchArchive(const PatchArchive&) = delete;
    PatchArchive& operator=(const PatchArchive&) = delete;

    // Reads the archive's directory and checks every entry; false when the file is no
    // readable zip or any entry is unsafe (error() says why).
    bool open();
    QString error() const;
    // The last failure lay with this machine (the file could not be read, a destination
    // could not be created or written, a full disk), not with the archive: the same
    // archive may do another time.
    bool isLocalFailure() const;

    // Entry names in archive order (folders end in "/"); empty until open() succeeded.
    QStringList entryNames() const;

    // Writes the file entry `name` (a whole entry name, case-sensitive) into `out`, which
    // is open for writing. False when the entry is missing, damaged or larger than it says.
    bool extractEntry(const QString& name, QIODevice& out);

    // Unpacks every entry under `dir` and returns the absolute paths in archive order
    // (folders end in "/"). After a failure nothing it wrote stays and the list is empty.
    QStringList extractAll(const QString& dir);

    // Why a name cannot be unpacked safely; empty when it can.
    static QString unsafeNameReason(const QString& name);

    // Bounds for what one patch may unpack to; tests lower them.
    static qint64 maxTotalSize();
    static void setMaxTotalSize(qint64 bytes);
    static int maxEntries();

    // MD5 of the whole file as 32 lower-case hex digits; empty when it cannot be read.
    static QString md5Hex(const QString& path);
    // The file's MD5 equals `md5` without regard to case; an empty `md5` never matches.
    static bool matchesMd5(const QString& path, const QString& md5);

private:
    struct Entry
    {
        QString name;
        quint64 size = 0;
        quint32 unixMode = 0; // 0 when the archive recorded none
        bool isDir = false;
    };

    bool fail(const QString& reason);
    bool failLocal(const QString& reason);
    bool checkEntries();
    // Copies the archive's current entry into `out`, checking its size and checksum.
    bool copyCurrent(const Entry& entry, QIODevice& out);
    bool writeFile(const Entry& entry, const QString& dest);

    QString m_zipPath;
    QString m_error;
    bool m_localFailure = false;
    QVector<Entry> m_entries;
    std::unique_ptr<QuaZip> m_zip;
};

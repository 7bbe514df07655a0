/*
 * Reads a zip's central directory once in open(), where checkEntries refuses unsafe names, links,
 * devices, too many entries and too large a total, and keeps the survivors in m_entries in archive
 * order. extractEntry and extractAll then walk the zip's own file list in step with m_entries by
 * index. Both stream each file through copyCurrent, which stops at the size recorded in the
 * directory. Every failure goes through fail or failLocal, which set error() and isLocalFailure().
 * extractAll deletes what it wrote and the folders it created when any step fails. The MD5 helpers
 * stand apart from the archive.
 */
#include "PatchArchive.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>

#include <sys/stat.h>

namespace {

// Total unpacked size allowed for one patch, 1 << 30 = 1073741824 bytes by default; atomic so the
// setter and readers on other threads do not race.
std::atomic<qint64> g_maxTotalSize{qint64(1) << 30};
constexpr int kMaxEntries = 20000;
// Read buffer for copyCurrent, 65536 bytes.
constexpr qint64 kChunk = 64 * 1024;

// The type bits of the Unix mode in the upper half of the external attributes.
constexpr quint32 kTypeMask = 0170000;
// Type bits for a regular file and a folder; checkEntries also accepts type 0, a mode with no type
// recorded.
constexpr quint32 kTypeRegular = 0100000;
constexpr quint32 kTypeDir = 0040000;

// lstat looks at the path itself, not at what a link points to; a missing path gives false.
bool isLink(const QString& path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Creates root/relative one level at a time, refusing anything on the way that is not a
// plain folder (a link planted there would lead outside root). Records what it created.
bool makeDirs(const QString& root, const QString& relative, QStringList& created)
{
    QString path = root;
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        // The link test comes before QFileInfo because QFileInfo follows links: a link to a folder
        // would pass isDir().
        if (isLink(path))
            return false;
        const QFileInfo info(path);
        if (info.exists()) {
            if (!info.isDir())
                return false;
            continue;
        }
        // mkdir makes one level only; the level above exists from the previous pass.
        if (!QDir().mkdir(path))
            return false;
        // Recorded in creation order, so extractAll can remove them in reverse, deepest first.
        created.append(path);
    }
    return true;
}

} // namespace

PatchArchive::PatchArchive(const QString& zipPath) : m_zipPath(zipPath) {}

PatchArchive::~PatchArchive() = default;

QString PatchArchive::error() const
{
    return m_error;
}

bool PatchArchive::isLocalFailure() const
{
    return m_localFailure;
}

// Clears the local flag so an archive fault after an earlier local one is not reported as local.
bool PatchArchive::fail(const QString& reason)
{
    m_error = reason;
    m_localFailure = false;
    return false;
}

bool PatchArchive::failLocal(const QString& reason)
{
    // fail runs first because it clears m_localFailure; setting the flag before it would be
    // undone.
    fail(reason);
    m_localFailure = true;
    return false;
}

qint64 PatchArchive::maxTotalSize()
{
    return g_maxTotalSize.load();
}

void PatchArchive::setMaxTotalSize(qint64 bytes)
{
    g_maxTotalSize.store(bytes);
}

int PatchArchive::maxEntries()
{
    return kMaxEntries;
}

// The checks run in order and the first hit is the reason: "C:x" gives "drive name", and "a/../b"
// passes the earlier checks until the split finds "..". Parts such as "." or the empty part in
// "a//b" are not refused.
QString PatchArchive::unsafeNameReason(const QString& name)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (name.isEmpty())
        return QStringLiteral("empty name");
    if (name.contains(QLatin1Char('\\')))
        return QStringLiteral("backslash in name");
    if (name.contains(QChar(0)))
        return QStringLiteral("NUL in name");
    if (name.startsWith(QLatin1Char('/')))
        return QStringLiteral("absolute name");
    if (drive.match(name).hasMatch())
        return QStringLiteral("drive name");
    for (const QString& part : name.split(QLatin1Char('/'))) {
        if (part == QLatin1String(".."))
            return QStringLiteral("parent folder in name");
    }
    return QString();
}

bool PatchArchive::open()
{
    // Each call starts over, so a second open() rereads the archive.
    m_entries.clear();
    m_error.clear();
    m_localFailure = false;
    // A file we cannot read says nothing about the archive in it.
    if (!QFile(m_zipPath).open(QIODevice::ReadOnly))
        return failLocal(QStringLiteral("cannot read %1").arg(m_zipPath));
    // The zip stays open in m_zip for the extract methods.
    m_zip = std::make_unique<QuaZip>(m_zipPath);
    if (!m_zip->open(QuaZip::mdUnzip)) {
        m_zip.reset();
        return fail(QStringLiteral("not a readable zip archive"));
    }
    // On a refused entry nothing is kept: entryNames() is empty and the extract methods answer
    // "archive not open".
    if (!checkEntries()) {
        m_entries.clear();
        m_zip.reset();
        return false;
    }
    return true;
}

bool PatchArchive::checkEntries()
{
    qint64 total = 0;
    for (bool more = m_zip->goToFirstFile(); more; more = m_zip->goToNextFile()) {
        // Tested before reading the entry, so at most kMaxEntries are accepted; one more fails the
        // whole archive.
        if (m_entries.size() >= kMaxEntries)
            return fail(QStringLiteral("too many entries"));
        QuaZipFileInfo64 info;
        if (!m_zip->getCurrentFileInfo(&info))
            return fail(QStringLiteral("unreadable entry"));
        const QString reason = unsafeNameReason(info.name);
        if (!reason.isEmpty())
            return fail(QStringLiteral("unsafe entry %1: %2").arg(reason, info.name.left(200)));
        Entry entry;
        entry.name = info.name;
        entry.size = info.uncompressedSize;
        // Whether an entry is a folder comes from its trailing slash; a folder type without that
        // slash is refused above.
        entry.isDir = info.name.endsWith(QLatin1Char('/'));
        // The Unix mode sits in the upper 16 bits of the external attributes.
        const quint32 mode = info.externalAttr >> 16;
        const quint32 type = mode & kTypeMask;
        // Only plain files and folders: a link would point anywhere, a device or pipe is no content.
        if (type != 0 && type != kTypeRegular && !(type == kTypeDir && entry.isDir))
            return fail(QStringLiteral("entry is no plain file: %1").arg(info.name.left(200)));
        // Only the permission bits are kept; writeFile uses just the execute bits of them.
        entry.unixMode = mode & 07777;
        // The first test catches one huge entry whose size would turn negative as qint64 and slip
        // past the sum. Example with the 1024 MiB limit: entries of 600 MiB and 500 MiB sum to
        // 1100 MiB, and the second entry fails.
        if (entry.size > quint64(maxTotalSize()) || total + qint64(entry.size) > maxTotalSize())
            return fail(QStringLiteral("unpacked size above the limit"));
        total += qint64(entry.size);
        m_entries.append(entry);
    }
    // goToNextFile returns false both at the end and on error; the zip error tells the two apart.
    if (m_zip->getZipError() != UNZ_OK)
        return fail(QStringLiteral("damaged zip directory"));
    return true;
}

QStringList PatchArchive::entryNames() const
{
    QStringList names;
    for (const Entry& entry : m_entries)
        names.append(entry.name);
    return names;
}

// Reads whatever file m_zip is positioned on, so the caller must first move to the entry matching
// `entry`.
bool PatchArchive::copyCurrent(const Entry& entry, QIODevice& out)
{
    QuaZipFile in(m_zip.get());
    if (!in.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot open entry %1").arg(entry.name));
    QByteArray buffer(int(kChunk), Qt::Uninitialized);
    quint64 written = 0;
    bool ok = true;
    for (;;) {
        const qint64 n = in.read(buffer.data(), kChunk);
        if (n < 0) {
            ok = fail(QStringLiteral("cannot read entry %1").arg(entry.name));
            break;
        }
        if (n == 0)
            break;
        written += quint64(n);
        // The directory's size is what was checked against the limit: never write more.
        if (written > entry.size) {
            ok = fail(QStringLiteral("entry %1 is larger than recorded").arg(entry.name));
            break;
        }
        // A short write is this machine's fault, not the archive's, hence failLocal.
        if (out.write(buffer.constData(), n) != n) {
            ok = failLocal(QStringLiteral("cannot write entry %1").arg(entry.name));
            break;
        }
    }
    // The zip's error is read only after close, where the entry's CRC is compared.
    in.close();
    if (ok && in.getZipError() != UNZ_OK)
        ok = fail(QStringLiteral("entry %1 is damaged").arg(entry.name));
    // Example: a directory size of 100 bytes and only 80 bytes delivered fails here.
    if (ok && written != entry.size)
        ok = fail(QStringLiteral("entry %1 is shorter than recorded").arg(entry.name));
    return ok;
}

// Walks the zip and m_entries together by index; both the checked name and the zip's current name
// must equal `name`, so an entry is never read under another entry's checked size. Folders never
// match, and with duplicate names the first file entry wins.
bool PatchArchive::extractEntry(const QString& name, QIODevice& out)
{
    if (!m_zip)
        return fail(QStringLiteral("archive not open"));
    int index = 0;
    for (bool more = m_zip->goToFirstFile(); more; more = m_zip->goToNextFile(), ++index) {
        if (index >= m_entries.size())
            break;
        const Entry& entry = m_entries.at(index);
        if (entry.name == name && m_zip->getCurrentFileName() == name && !entry.isDir)
            return copyCurrent(entry, out);
    }
    return fail(QStringLiteral("no entry %1").arg(name));
}

bool PatchArchive::writeFile(const Entry& entry, const QString& dest)
{
    // An existing link or folder at dest is refused, so the write never goes through a link or
    // over a folder.
    if (isLink(dest) || QFileInfo(dest).isDir())
        return failLocal(QStringLiteral("cannot replace %1").arg(dest));
    QFile out(dest);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return failLocal(QStringLiteral("cannot create %1").arg(dest));
    bool ok = copyCurrent(entry, out);
    if (ok && !out.flush())
        ok = failLocal(QStringLiteral("cannot write %1").arg(dest));
    out.close();
    if (!ok) {
        // A partly written file is removed so no truncated content stays.
        QFile::remove(dest);
        return false;
    }
    // Executables stay executable; nothing gets more rights than the usual 0755 or 0644.
    const bool executable = (entry.unixMode & 0111) != 0;
    ::chmod(QFile::encodeName(dest).constData(), executable ? 0755 : 0644);
    return true;
}

QStringList PatchArchive::extractAll(const QString& dir)
{
    QStringList extracted;
    if (!m_zip) {
        fail(QStringLiteral("archive not open"));
        return extracted;
    }
    // The root must be a real folder, not a link; every entry path is joined onto it.
    const QString root = QDir(dir).absolutePath();
    QStringList createdDirs;
    QStringList writtenFiles;
    bool ok = QFileInfo(root).isDir() && !isLink(root);
    if (!ok)
        failLocal(QStringLiteral("no folder %1").arg(root));
    int index = 0;
    // The loop stops at the first failure because `ok` is part of both the start and the continue
    // condition; index counts the entries visited.
    for (bool more = ok && m_zip->goToFirstFile(); ok && more; more = m_zip->goToNextFile(), ++index) {
        // The zip is checked against the directory read by open() at every step, so a file
        // replaced in between is noticed.
        if (index >= m_entries.size() || m_zip->getCurrentFileName() != m_entries.at(index).name) {
            ok = failLocal(QStringLiteral("archive changed while unpacking"));
            break;
        }
        const Entry& entry = m_entries.at(index);
        // open() already refused absolute names, "..", drive names and backslashes, so dest lies
        // under root.
        const QString dest = root + QLatin1Char('/') + entry.name;
        if (entry.isDir) {
            ok = makeDirs(root, entry.name, createdDirs) ||
                 failLocal(QStringLiteral("cannot create %1").arg(dest));
            if (ok)
                extracted.append(dest);
            continue;
        }
        // For "bin/app" the slash is at 3 and "bin" is made; for "app" it is -1 and no folder is
        // needed.
        const int slash = entry.name.lastIndexOf(QLatin1Char('/'));
        if (slash > 0 && !makeDirs(root, entry.name.left(slash), createdDirs)) {
            ok = failLocal(QStringLiteral("cannot create the folder of %1").arg(dest));
            break;
        }
        ok = writeFile(entry, dest);
        if (ok) {
            // A name that appears twice is written twice but listed once for removal.
            if (!writtenFiles.contains(dest))
                writtenFiles.append(dest);
            extracted.append(dest);
        }
    }
    // A zip listing that ended before all checked entries leaves index below the count.
    if (ok && index != m_entries.size())
        ok = failLocal(QStringLiteral("archive changed while unpacking"));
    // Written files go first, then created folders deepest first; rmdir removes only empty
    // folders.
    if (!ok) {
        for (const QString& file : writtenFiles)
            QFile::remove(file);
        for (auto it = createdDirs.crbegin(); it != createdDirs.crend(); ++it)
            QDir().rmdir(*it);
        extracted.clear();
    }
    return extracted;
}

// hash.addData streams the file; toHex gives lower-case digits.
QString PatchArchive::md5Hex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool PatchArchive::matchesMd5(const QString& path, const QString& md5)
{
    // An empty md5 never matches, even for a file that cannot be read.
    if (md5.isEmpty())
        return false;
    const QString digest = md5Hex(path);
    return !digest.isEmpty() && digest.compare(md5, Qt::CaseInsensitive) == 0;
}

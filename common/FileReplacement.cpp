/*
 * Stages replacement files under a root and later renames them into place. stage() resolves the
 * target's folder below the root through NoFollowTree::openFolder, copies the source into a
 * uniquely named temporary in that folder, syncs it, sets its mode and records it in m_staged.
 * commit() renames the recorded temporaries in order, and discard(), which the destructor also
 * runs, unlinks whatever remains. Each failure stores its reason in m_error through fail(), which
 * returns false so a caller can return its result directly.
 */
#include "FileReplacement.h"

#include "NoFollowTree.h"
#include "UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kRandomLength = 6;

// Six letters drawn from the 52-letter table, giving temporaries such as ".app.new-QwErTy".
QByteArray randomLetters()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QByteArray text(kRandomLength, Qt::Uninitialized);
    for (char& c : text)
        c = letters[QRandomGenerator::global()->bounded(52)];
    return text;
}

} // namespace

FileReplacement::FileReplacement(const QString& root) : m_root(QDir(root).absolutePath()) {}

FileReplacement::~FileReplacement()
{
    discard();
}

QString FileReplacement::error() const
{
    return m_error;
}

int FileReplacement::stagedCount() const
{
    return m_staged.size();
}

bool FileReplacement::fail(const QString& reason)
{
    m_error = reason;
    return false;
}

bool FileReplacement::isStagedName(const QString& name)
{
    // Matches a leading dot, a non-empty name, ".new-" and exactly kRandomLength letters or
    // digits: ".app.new-abcDEF" matches, while "app.new-abcDEF" and ".app.new-abc" do not.
    static const QRegularExpression staged(
        QStringLiteral("\\A\\..+\\.new-[A-Za-z0-9]{%1}\\z").arg(kRandomLength));
    return staged.match(name).hasMatch();
}

int FileReplacement::removeLeftovers(const QString& root)
{
    return NoFollowTree::removeFiles(root, &FileReplacement::isStagedName);
}

bool FileReplacement::split(const QString& target, QString& folder, QString& name) const
{
    // Example: root /opt/app and target "lib/x.so" give folder "lib" and name "x.so"; "../etc/x"
    // cleans to /opt/etc/x, and the root itself lacks the trailing slash, so both are refused.
    const QString path = QDir::cleanPath(QDir(m_root).absoluteFilePath(target));
    if (!path.startsWith(m_root + QLatin1Char('/')))
        return false;
    const QString relative = path.mid(m_root.size() + 1);
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    folder = slash < 0 ? QString() : relative.left(slash);
    name = relative.mid(slash + 1);
    return !name.isEmpty();
}

bool FileReplacement::copyInto(const QString& source, int fd, const QString& temp)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1").arg(source));
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            return fail(QStringLiteral("cannot copy %1").arg(source));
        if (n == 0)
            break;
        // Loops until the whole chunk is written and retries a write that a signal interrupted; a
        // zero-byte write counts as a failure, so the loop cannot stall.
        for (qint64 done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer.constData() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return fail(QStringLiteral("cannot write %1").arg(temp));
            done += w;
        }
    }
    // On disk before it can be renamed over the old file.
    if (::fsync(fd) != 0)
        return fail(QStringLiteral("cannot write %1").arg(temp));
    return true;
}

bool FileReplacement::stage(const QString& source, const QString& target, mode_t mode)
{
    QString folderName;
    QString fileName;
    if (!split(target, folderName, fileName))
        return fail(QStringLiteral("%1 is not in %2").arg(target, m_root));
    const UniqueFd folder = NoFollowTree::openFolder(m_root, folderName, true);
    if (!folder.valid())
        return fail(QStringLiteral("no plain folder for %1 (a link or a file on the way)").arg(target));
    const QByteArray name = QFile::encodeName(fileName);
    struct stat old;
    // Looks at the current target without following a link: a folder is refused, a regular file
    // lends its permissions, and any other entry keeps the given mode.
    if (::fstatat(folder.get(), name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode))
            return fail(QStringLiteral("a folder stands at %1").arg(target));
        if (S_ISREG(old.st_mode))
            mode = old.st_mode;
    }

    QByteArray temp;
    UniqueFd file;
    // O_EXCL makes a name collision fail with EEXIST, which draws new letters, for at most 100
    // attempts; any other error stops the loop at once.
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        temp = '.' + name + ".new-" + randomLetters();
        // Created as 0600 and changed to its final mode only after the content is complete and
        // synced.
        file.reset(::openat(folder.get(), temp.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid() && errno != EEXIST)
            break;
    }
    if (!file.valid())
        return fail(QStringLiteral("cannot create a file beside %1").arg(target));
    // This path is used only in messages; the file itself is reached through the folder
    // descriptor.
    const QString tempPath = QFileInfo(target).absolutePath() + QLatin1Char('/') + QFile::decodeName(temp);
    bool ok = copyInto(source, file.get(), tempPath);
    // Only permission bits are applied: mode & 0777 drops the file type and the setuid, setgid and
    // sticky bits that an old file's st_mode carries.
    if (ok && ::fchmod(file.get(), mode & 0777) != 0)
        ok = fail(QStringLiteral("cannot set the mode of %1").arg(tempPath));
    // Closes the temporary before it is renamed or unlinked.
    file.reset();
    if (!ok) {
        ::unlinkat(folder.get(), temp.constData(), 0);
        return false;
    }
    // Records the folder, temporary and final names so commit() can reopen the folder and rename
    // within it.
    m_staged.append({folderName, temp, name, target});
    return true;
}

bool FileReplacement::commit()
{
    bool ok = true;
    int done = 0;
    for (; done < m_staged.size(); ++done) {
        const Staged& s = m_staged.at(done);
        // rename(2) swaps the name in one step: the old file or the new one, never neither.
        const UniqueFd folder = NoFollowTree::openFolder(m_root, s.folder, false);
        // The folder is reopened without following links, so a folder that has since been replaced
        // by a link makes the rename fail.
        if (!folder.valid() ||
            ::renameat(folder.get(), s.temp.constData(), folder.get(), s.name.constData()) != 0) {
            ok = fail(QStringLiteral("cannot replace %1").arg(s.target));
            break;
        }
    }
    // Drops the entries already renamed; discard() then unlinks the temporaries that were not
    // renamed, and their targets keep the old files.
    m_staged.remove(0, done);
    discard();
    return ok;
}

void FileReplacement::removeStaged(const Staged& staged)
{
    const UniqueFd folder = NoFollowTree::openFolder(m_root, staged.folder, false);
    if (folder.valid())
        ::unlinkat(folder.get(), staged.temp.constData(), 0);
}

void FileReplacement::discard()
{
    // A folder that cannot be reopened leaves its temporary in place, where removeLeftovers() can
    // find it later.
    for (const Staged& s : qAsConst(m_staged))
        removeStaged(s);
    m_staged.clear();
}

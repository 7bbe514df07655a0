#include "NoFollowTree.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the open folder `fd`, read whole before anything in it changes.
QStringList namesIn(int fd)
{
    QStringList names;
    UniqueFd copy(::dup(fd));
    if (!copy.valid())
        return names;
    DIR* dir = ::fdopendir(copy.get());
    if (!dir)
        return names;
    // The stream closes it from now on.
    copy.release();
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(QFile::decodeName(name));
    }
    ::closedir(dir);
    return names;
}

// Visits every entry below the open folder `fd`, children before their folder, without
// entering a link. `visit` gets the folder, the entry's name and its lstat data.
template <typename Visit> void walk(int fd, const Visit& visit)
{
    for (const QString& name : namesIn(fd)) {
        const QByteArray raw = QFile::encodeName(name);
        struct stat st;
        if (::fstatat(fd, raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd sub(::openat(fd, raw.constData(), kFolderFlags));
            if (sub.valid())
                walk(sub.get(), visit);
        }
        visit(fd, raw, st);
    }
}

} // namespace

UniqueFd NoFollowTree::openFolder(const QString& root, const QString& relative, bool create)
{
    UniqueFd fd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!fd.valid())
            break;
        if (part == QLatin1String("."))
            continue;
        const QByteArray raw = QFile::encodeName(part);
        UniqueFd next;
        if (part != QLatin1String("..")) {
            next.reset(::openat(fd.get(), raw.constData(), kFolderFlags));
            if (!next.valid() && errno == ENOENT && create &&
                (::mkdirat(fd.get(), raw.constData(), 0755) == 0 || errno == EEXIST))
                next.reset(::openat(fd.get(), raw.constData(), kFolderFlags));
        }
        fd = std::move(next);
    }
    return fd;
}

bool NoFollowTree::removeAll(const QString& path)
{
    const QByteArray raw = QFile::encodeName(path);
    struct stat st;
    if (::lstat(raw.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(raw.constData()) == 0;
    // Emptied through a descriptor that is closed again before the folder itself goes.
    {
        const UniqueFd fd(::open(raw.constData(), kFolderFlags));
        if (!fd.valid()) // turned into a link or a file since: that goes, not what it names
            return ::unlink(raw.constData()) == 0;
        walk(fd.get(), [](int folder, const QByteArray& name, const struct stat& entry) {
            ::unlinkat(folder, name.constData(), S_ISDIR(entry.st_mode) ? AT_REMOVEDIR : 0);
        });
    }
    return ::rmdir(raw.constData()) == 0 || errno == ENOENT;
}

int NoFollowTree::removeFiles(const QString& root, const std::function<bool(const QString& name)>& matches)
{
    const UniqueFd fd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return 0;
    int removed = 0;
    walk(fd.get(), [&](int folder, const QByteArray& name, const struct stat& entry) {
        if (S_ISREG(entry.st_mode) && matches(QFile::decodeName(name)) &&
            ::unlinkat(folder, name.constData(), 0) == 0)
            ++removed;
    });
    return removed;
}

#include "TempRoot.h"

#include "UniqueFd.h"

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString rootName()
{
    return QStringLiteral("vesk-%1").arg(static_cast<qulonglong>(geteuid()));
}

} // namespace

bool TempRoot::isPrivateDir(const QString& dir)
{
    struct stat st;
    if (lstat(QFile::encodeName(dir).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

// Creates the folder with mode 0700, or tightens one that is already ours.
bool TempRoot::makePrivate(const QString& dir)
{
    const QByteArray native = QFile::encodeName(dir);
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // Open without following links, then check what was opened.
    const UniqueFd fd(open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return false;
    struct stat st;
    bool ok = fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    if (ok && (st.st_mode & 0777) != 0700)
        ok = fchmod(fd.get(), 0700) == 0;
    return ok && isPrivateDir(dir);
}

QString TempRoot::ensureUnder(const QString& base)
{
    if (base.isEmpty())
        return QString();
    const QString preferred = QDir(base).filePath(rootName());
    if (makePrivate(preferred))
        return preferred;

    // Somebody else holds the usual name: fall back to a fresh folder that only we can
    // own, made once per process and base so every caller gets the same one.
    static QMutex mutex;
    static QHash<QString, QString> fallbacks;
    QMutexLocker lock(&mutex);
    const QString known = fallbacks.value(base);
    if (!known.isEmpty() && isPrivateDir(known))
        return known;
    QByteArray templ = QFile::encodeName(QDir(base).filePath(rootName() + QStringLiteral("-XXXXXX")));
    if (mkdtemp(templ.data()) == nullptr)
        return QString();
    const QString fresh = QFile::decodeName(templ);
    if (!isPrivateDir(fresh))
        return QString();
    fallbacks.insert(base, fresh);
    return fresh;
}

QString TempRoot::path()
{
    return ensureUnder(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
}

QString TempRoot::filePath(const QString& relative)
{
    const QString root = path();
    if (root.isEmpty())
        return QString();
    return QDir::toNativeSeparators(root + QLatin1Char('/') + relative);
}

/*
 * Makes a file owner-only: opens or creates it without following a link, checks it is a regular
 * file, and removes group and other rights when present.
 */
#include "PrivateFile.h"

#include "UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool PrivateFile::ensure(const QString& path)
{
    if (path.isEmpty())
        return false;
    // The result of mkpath is not checked; a missing folder makes the open below fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Read-only: a file its owner cannot write (0444, say) can still be made private.
    const UniqueFd fd(::open(QFile::encodeName(path).constData(),
                             O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd.valid())
        return false;
    struct stat st;
    // O_NONBLOCK keeps a FIFO at `path` from blocking the open, and S_ISREG refuses it. The owner
    // bits stay: 0644 becomes 0600 and 0444 becomes 0400.
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           ((st.st_mode & 0077) == 0 || ::fchmod(fd.get(), st.st_mode & 0700) == 0);
}

/*
 * Whole-file reading and writing with Qt, plus a bounded poll that waits for a file to appear.
 */
#include "TestFiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sys/stat.h>

namespace TestFiles {

QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool put(const QString& path, const QByteArray& bytes, mode_t mode)
{
    // A failure to make the folders shows up as the open below failing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    const bool ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    f.close();
    // The mode is set after the write, by path, so the umask does not decide the final
    // permissions.
    return ok && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool waitForFile(const QString& path, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!QFile::exists(path)) {
        if (deadline.hasExpired())
            return false;
        // Polls every 10 ms without running an event loop.
        QThread::msleep(10);
    }
    return true;
}

} // namespace TestFiles

/*
 * Tells whether a process runs by reading its /proc stat line, without being its parent, and polls
 * that every 20 ms until it ends or a deadline passes, calling the given function between looks.
 */
#include "ProcessWait.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

bool ProcessWait::isRunning(qint64 pid)
{
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) S ...": the state follows the last parenthesis, as the name may hold any.
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    // No state byte after ") ", as in a cut line: treated as not running.
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X' && state != 'x';
}

bool ProcessWait::untilEnded(qint64 pid, std::chrono::milliseconds limit,
                             const std::function<void()>& meanwhile)
{
    QDeadlineTimer deadline(limit.count());
    while (isRunning(pid)) {
        if (deadline.hasExpired())
            return false;
        if (meanwhile)
            meanwhile();
        QThread::msleep(20);
    }
    return true;
}

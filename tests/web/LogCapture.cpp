/*
 * Routes Qt's process-wide message handler into one live LogCapture. The constructor installs
 * handler and keeps the handler it replaced, and the destructor puts that one back. handler
 * appends each message, prefixed by its level letter and a space, to the capture's list. A global
 * mutex guards the global pointer, so a message that arrives after destruction finds it null and
 * is dropped.
 */
#include "LogCapture.h"

#include <QMutexLocker>

namespace {
LogCapture* g_capture = nullptr;
QMutex g_captureMutex;

QChar levelLetter(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QLatin1Char('D');
    case QtInfoMsg:
        return QLatin1Char('I');
    case QtWarningMsg:
        return QLatin1Char('W');
    // Critical and fatal messages both get E.
    default:
        return QLatin1Char('E');
    }
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_captureMutex);
    g_capture = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&g_captureMutex);
    qInstallMessageHandler(m_previous);
    g_capture = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    QMutexLocker lock(&g_captureMutex);
    if (!g_capture)
        return;
    // The global lock is taken first and then the capture's own; lines() takes only the capture's
    // lock, so readers never wait on the global one.
    QMutexLocker own(&g_capture->m_mutex);
    g_capture->m_lines.append(levelLetter(type) + QLatin1Char(' ') + message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString& text) const
{
    return indexOf(text) >= 0;
}

int LogCapture::indexOf(const QString& text, int from) const
{
    const QStringList all = lines();
    for (int i = qMax(0, from); i < all.size(); ++i) {
        if (all.at(i).contains(text))
            return i;
    }
    return -1;
}

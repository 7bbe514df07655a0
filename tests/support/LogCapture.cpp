/*
 * Routes Qt log messages into the newest live capture through one process-wide message handler.
 * Captures stack: each constructor remembers the capture and the handler it replaces, and its
 * destructor puts both back, so captures have to end in the reverse order of their creation.
 */
#include "LogCapture.h"

#include <QMutexLocker>
#include <QtTest/qtestsystem.h>

namespace {
LogCapture* g_capture = nullptr;
// Guards g_capture and the handler swap, so a message logged on another thread while a capture
// ends is never appended to an object being destroyed.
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
    default:
        // Critical and fatal messages both map to 'E'.
        return QLatin1Char('E');
    }
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_captureMutex);
    m_outer = g_capture;
    g_capture = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&g_captureMutex);
    qInstallMessageHandler(m_previous);
    g_capture = m_outer;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // The global lock is taken before the capture's own lock in every path, which keeps a single
    // lock order. Messages that arrive when no capture exists are dropped rather than passed on.
    QMutexLocker lock(&g_captureMutex);
    if (!g_capture)
        return;
    QMutexLocker own(&g_capture->m_mutex);
    g_capture->m_lines.append({type, message});
}

QVector<LogCapture::Line> LogCapture::all() const
{
    QMutexLocker lock(&m_mutex);
    // A copy taken under the lock, so callers can loop over it while the handler keeps appending.
    return m_lines;
}

QStringList LogCapture::lines() const
{
    QStringList out;
    for (const Line& line : all())
        out << line.message;
    return out;
}

QStringList LogCapture::lines(QtMsgType type) const
{
    QStringList out;
    for (const Line& line : all()) {
        if (line.type == type)
            out << line.message;
    }
    return out;
}

QStringList LogCapture::levelLines() const
{
    QStringList out;
    for (const Line& line : all())
        out << levelLetter(line.type) + QLatin1Char(' ') + line.message;
    return out;
}

bool LogCapture::contains(const QString& text) const
{
    for (const Line& line : all()) {
        if (line.message.contains(text))
            return true;
    }
    return false;
}

bool LogCapture::contains(QtMsgType type, const QString& text) const
{
    for (const Line& line : all()) {
        if (line.type == type && line.message.contains(text))
            return true;
    }
    return false;
}

bool LogCapture::waitFor(const QString& text, int timeoutMs) const
{
    // Each poll scans the whole list again, including messages that were logged before the wait
    // began.
    return QTest::qWaitFor([&] { return contains(text); }, timeoutMs);
}

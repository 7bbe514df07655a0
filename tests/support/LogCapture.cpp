#include "LogCapture.h"

#include <QMutexLocker>

namespace {
LogCapture* g_capture = nullptr;
QMutex g_captureMutex;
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

void LogCapture::handler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    QMutexLocker lock(&g_captureMutex);
    if (!g_capture)
        return;
    QMutexLocker own(&g_capture->m_mutex);
    g_capture->m_lines.append(message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString& text) const
{
    const QStringList all = lines();
    for (const QString& line : all) {
        if (line.contains(text))
            return true;
    }
    return false;
}

/*
 * Installs a Qt message handler for as long as a LogCapture lives and keeps, under a mutex, each
 * debug message that starts with one of the media prefixes. Lines come from any thread into one
 * list shared by all instances. The destructor puts back the handler that was there before.
 */
#include "LogCapture.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_mutex;
QStringList g_lines;

bool isMediaLine(const QString& line)
{
    // Prefixes are matched only at the start of the line after whitespace is collapsed.
    static const char* const kPrefixes[] = {"SDK Init",    "InitZegoSDK", "SDK uninit", "EnableMic",
                                            "audioDevice", "videoDevice", "deviceName"};
    for (const char* prefix : kPrefixes) {
        if (line.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_mutex);
    // Lines left over from an earlier capture are dropped here.
    g_lines.clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

// simplified() trims the ends and turns every run of whitespace, line breaks included, into one
// space. Messages are not passed on to the previous handler.
void LogCapture::handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const QString line = message.simplified();
    if (type != QtDebugMsg || !isMediaLine(line))
        return;
    QMutexLocker lock(&g_mutex);
    g_lines.append(line);
}

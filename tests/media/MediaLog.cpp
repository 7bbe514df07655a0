/*
 * Filters a capture down to the media code's debug lines. Each runs of two or more spaces becomes
 * one space, the ends are trimmed, and a line is kept only if it then starts with a media prefix.
 */
#include "MediaLog.h"

#include "LogCapture.h"

#include <QRegularExpression>

namespace {

bool isMediaLine(const QString& line)
{
    static const char* const kPrefixes[] = {"SDK Init",    "InitZegoSDK", "SDK uninit", "EnableMic",
                                            "audioDevice", "videoDevice", "deviceName"};
    for (const char* prefix : kPrefixes) {
        if (line.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

} // namespace

QStringList MediaLog::lines(const LogCapture& log)
{
    // Only spaces are collapsed; other whitespace such as line breaks stays in the line.
    static const QRegularExpression spaces(QStringLiteral(" {2,}"));
    QStringList out;
    for (const QString& message : log.lines(QtDebugMsg)) {
        const QString line = QString(message).replace(spaces, QStringLiteral(" ")).trimmed();
        if (isMediaLine(line))
            out << line;
    }
    return out;
}

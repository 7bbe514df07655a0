#include "MediaLog.h"

#include "LogCapture.h"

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
    QStringList out;
    for (const QString& message : log.lines(QtDebugMsg)) {
        const QString line = message.simplified();
        if (isMediaLine(line))
            out << line;
    }
    return out;
}

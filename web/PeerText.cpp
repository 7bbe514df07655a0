/*
 * Truncates peer text to kLimit characters, appending its full length, then escapes it onto one
 * line.
 */
#include "PeerText.h"

QString PeerText::forLog(const QString& text)
{
    QString line = text;
    if (line.size() > kLimit) {
        int keep = kLimit;
        // Never keep half of a surrogate pair.
        if (line.at(keep - 1).isHighSurrogate())
            --keep;
        line = line.left(keep) + QStringLiteral("... (%1 chars)").arg(text.size());
    }
    // Backslashes are escaped first; otherwise the backslashes added for \r and \n would be
    // doubled.
    return line.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('\r'), QLatin1String("\\r"))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

#include "DeviceId.h"

#include "FeedbackReport.h"
#include "PrivateFile.h"
#include "VersionNumbers.h"

#include <QDebug>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace {
const char kKey[] = "d";
}

QString DeviceId::settingsPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("d.ini"));
}

QString DeviceId::uuidDigits(const QUuid& uuid)
{
    QString text = uuid.toString();
    text.remove(QLatin1Char('{'));
    text.remove(QLatin1Char('}'));
    text.remove(QLatin1Char('-'));
    return text;
}

QByteArray DeviceId::fromDigits(const QString& digits)
{
    const QByteArray latin = digits.toLatin1();
    QByteArray id;
    id.reserve(latin.size() / 2);
    for (int i = 0; i + 1 < latin.size(); i += 2)
        id.append(static_cast<char>(hexDigitValue(latin[i]) << 4 | (hexDigitValue(latin[i + 1]) & 0xF)));
    return id;
}

QByteArray DeviceId::readOrCreate(QSettings& ini, const UuidSource& newUuid)
{
    // The id is this installation's alone: the file is its owner's only.
    if (ini.format() == QSettings::IniFormat)
        PrivateFile::ensure(ini.fileName());
    QByteArray id = ini.value(QLatin1String(kKey)).toByteArray();
    if (!id.isEmpty()) {
        // A longer value keeps its bytes in the file; only the first 16 are sent.
        id = id.left(kSize);
    } else {
        const QString digits = uuidDigits(newUuid());
        qDebug() << "uuid" << digits;
        id = fromDigits(digits);
        // The settings layer writes the file (and its folder) at the latest when closed.
        ini.setValue(QLatin1String(kKey), id);
    }
    // Hex, never the raw bytes: they are not text and would break the log line.
    qDebug() << "device id " << FeedbackReport::deviceIdHex(id);
    return id;
}

/*
 * Reads and writes the update marks in "update.ini" through QSettings. The variants taking an open
 * QSettings leave writing to the caller's sync; the install-folder variants open the file
 * themselves.
 */
#include "UpdateRecord.h"

#include "InstallFolder.h"
#include "VersionNumbers.h"

#include <QSettings>

const char* const UpdateRecord::kFailedKey = "failed";
const char* const UpdateRecord::kAppliedKey = "applied";

bool UpdateRecord::isPending(const QString& installDir, const QString& patch)
{
    const QSettings ini(InstallFolder::file(installDir, InstallFolder::kUpdateIni), QSettings::IniFormat);
    // Both must hold; "target" is compared as an exact string, with no path resolution.
    return ini.value(QStringLiteral("update"), false).toBool() &&
           ini.value(QStringLiteral("target")).toString() == patch;
}

int UpdateRecord::failedVersion(const QString& installDir)
{
    const QSettings ini(InstallFolder::file(installDir, InstallFolder::kUpdateIni), QSettings::IniFormat);
    // A missing key reads as an empty text, which versionToInt turns into 0.
    return versionToInt(ini.value(QLatin1String(kFailedKey)).toString());
}

void UpdateRecord::rememberFailed(QSettings& ini, const QString& version)
{
    ini.setValue(QLatin1String(kFailedKey), version);
}

void UpdateRecord::forgetFailed(QSettings& ini)
{
    ini.remove(QLatin1String(kFailedKey));
}

void UpdateRecord::rememberApplied(QSettings& ini, const QString& version)
{
    ini.setValue(QLatin1String(kAppliedKey), version);
}

void UpdateRecord::forgetApplied(QSettings& ini)
{
    ini.remove(QLatin1String(kAppliedKey));
}

QString UpdateRecord::takeApplied(QSettings& ini)
{
    // The contains test keeps an absent key from being removed, so nothing is written in that
    // case.
    if (!ini.contains(QLatin1String(kAppliedKey)))
        return QString();
    const QString version = ini.value(QLatin1String(kAppliedKey)).toString();
    ini.remove(QLatin1String(kAppliedKey));
    return version;
}

bool UpdateRecord::rememberFailed(const QString& installDir, const QString& version)
{
    QSettings ini(InstallFolder::file(installDir, InstallFolder::kUpdateIni), QSettings::IniFormat);
    rememberFailed(ini, version);
    // sync writes at once, and status then reports a failed write.
    ini.sync();
    return ini.status() == QSettings::NoError;
}

#include "PendingUpdate.h"

#include "DetachedProcess.h"
#include "InstallFolder.h"
#include "LogText.h"
#include "PatchArchive.h"
#include "PatchFolder.h"
#include "UpdateCheck.h"
#include "UpdateRecord.h"
#include "VersionNumbers.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool sameFile(const QByteArray& a, const QByteArray& b)
{
    struct stat sa;
    struct stat sb;
    return ::stat(a.constData(), &sa) == 0 && ::stat(b.constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void clearRecord(QSettings& ini)
{
    ini.setValue(QStringLiteral("update"), false);
    ini.setValue(QStringLiteral("target"), QString());
    ini.setValue(QStringLiteral("md5"), QString());
    ini.setValue(QStringLiteral("newest"), QString());
}

// The updater marks the version of a patch it applied, and the program it starts next is
// this one. Still below that version, the patch did not bring it: kept as it is, every
// login would fetch it again and every start hand it over again. It fails like a patch
// that cannot be installed.
void checkAppliedVersion(QSettings& ini)
{
    const QString applied = UpdateRecord::takeApplied(ini);
    if (applied.isEmpty())
        return;
    const QString running = QCoreApplication::applicationVersion();
    if (versionToInt(running) >= versionToInt(applied))
        return;
    qWarning().noquote() << QStringLiteral(
                                "update to %1 was applied but the program is still %2: %1 recorded "
                                "as failed, not fetched again until a newer version")
                                .arg(LogText::peerText(applied), running);
    UpdateRecord::rememberFailed(ini, applied);
}

} // namespace

bool checkPendingUpdate()
{
    return PendingUpdate::check(InstallFolder::defaultPath(), UpdateCheck::defaultPlaces().patchFolder);
}

bool PendingUpdate::check(const QString& installDir, const QString& patchFolder)
{
    QSettings ini(InstallFolder::file(installDir, InstallFolder::kUpdateIni), QSettings::IniFormat);
    checkAppliedVersion(ini);
    const bool pending = ini.value(QStringLiteral("update"), false).toBool();
    qDebug() << "hasUpdate" << pending;
    if (!pending)
        return false;

    const int current = versionToInt(QCoreApplication::applicationVersion());
    const int newest = versionToInt(ini.value(QStringLiteral("newest")).toString());
    qDebug() << "current_version_int" << current << "newest_version_int" << newest;
    const QString target = ini.value(QStringLiteral("target")).toString();

    if (current < newest) {
        // Only our own patch, there and whole, goes to the updater; anything else would
        // have the two programs start each other over and over.
        if (!PatchFolder::holds(patchFolder, target) || !QFileInfo(target).isFile() ||
            !PatchArchive::matchesMd5(target, ini.value(QStringLiteral("md5")).toString())) {
            qWarning() << "pending update patch missing or damaged, record cleared";
            PatchFolder::removeRecorded(patchFolder, target);
            clearRecord(ini);
            return false;
        }
        const QStringList arguments{QString::number(QCoreApplication::applicationPid())};
        if (DetachedProcess::start(InstallFolder::file(installDir, InstallFolder::kUpdater), arguments)) {
            qDebug() << "start updater. will self exit.";
            return true;
        }
        qDebug() << "recover updater";
        // rename(2) puts the backup in place in one step, over whatever stands there.
        const QByteArray backup =
            QFile::encodeName(InstallFolder::file(installDir, InstallFolder::kUpdaterBackup));
        const QByteArray updater =
            QFile::encodeName(InstallFolder::file(installDir, InstallFolder::kUpdater));
        // A backup that is a second name of the updater that just failed is no way back,
        // and rename(2) between two names of one file changes nothing: drop that name.
        if (sameFile(backup, updater))
            ::unlink(backup.constData());
        if (::rename(backup.constData(), updater.constData()) != 0) {
            // Nothing can apply the patch; kept, it would stop every later update check.
            qWarning() << "no updater to hand the update to; patch removed";
            ini.setValue(QStringLiteral("update"), false);
            PatchFolder::removeRecorded(patchFolder, target);
        }
        return false;
    }

    PatchFolder::removeRecorded(patchFolder, target);
    clearRecord(ini);
    return false;
}

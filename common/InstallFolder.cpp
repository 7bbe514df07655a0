/*
 * Names the install folder and the fixed file names in it, and builds absolute paths from them.
 */
#include "InstallFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

const char* const InstallFolder::kPublisher = "VeskPublisher";
const char* const InstallFolder::kUpdater = "VeskUpdater";
const char* const InstallFolder::kUpdaterBackup = "VeskUpdater.bak";
const char* const InstallFolder::kUpdateIni = "update.ini";

QString InstallFolder::defaultPath()
{
    // Uses the application's folder once a QCoreApplication exists; before that, the resolved
    // folder of /proc/self/exe.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

QString InstallFolder::file(const QString& dir, const char* name)
{
    return QDir(dir).absoluteFilePath(QString::fromLatin1(name));
}

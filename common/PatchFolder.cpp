/*
 * Locates the downloaded-patch folder and guards deletions of a recorded patch path:
 * removeRecorded deletes only what holds() places directly in that folder, comparing paths with
 * links resolved.
 */
#include "PatchFolder.h"

#include "InstallFolder.h"
#include "LogText.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

QString PatchFolder::defaultPath()
{
    // The application-data location as Qt builds it, with the main program's name.
    QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString organization = QCoreApplication::organizationName();
    // The organization level is added only when the application sets one.
    if (!organization.isEmpty())
        path += QLatin1Char('/') + organization;
    return path + QLatin1Char('/') + QLatin1String(InstallFolder::kPublisher) + QStringLiteral("/update");
}

bool PatchFolder::holds(const QString& folder, const QString& file)
{
    if (file.isEmpty())
        return false;
    // canonicalFilePath is empty for a missing folder, so a missing folder holds nothing.
    const QString own = QFileInfo(folder).canonicalFilePath();
    const QString parent = QFileInfo(QFileInfo(file).absolutePath()).canonicalFilePath();
    // Only the direct parent counts: with folder /a/update, /a/update/p.zip is held but
    // /a/update/sub/p.zip is not.
    return !own.isEmpty() && parent == own;
}

bool PatchFolder::removeRecorded(const QString& folder, const QString& file)
{
    if (file.isEmpty())
        return false;
    if (!holds(folder, file)) {
        qWarning() << "recorded patch is not in the patch folder, not deleted:" << LogText::peerText(file);
        return false;
    }
    return QFile::remove(file);
}

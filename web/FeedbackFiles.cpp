/*
 * Builds the feedback run's folder paths under the temporary root, lists the log, engine log and
 * crash dump files to send, and names the zip after the run's start time.
 */
#include "FeedbackFiles.h"

#include "TempRoot.h"

#include <QDir>
#include <QFileInfo>

namespace {
// The folders the log handler, the crash handler and the media engine write to.
const QString kLogFolder = QStringLiteral("veskpublishlogs");
const QString kSdkLogFolder = QStringLiteral("veskpublishlogs/ZegoLog");
const QString kDumpFolder = QStringLiteral("veskpublishlogs/dump/%1");
const QString kZipFolder = QStringLiteral("veskpublishtemp");
} // namespace

QString FeedbackFiles::logFolder()
{
    return TempRoot::filePath(kLogFolder);
}

QString FeedbackFiles::sdkLogFolder()
{
    return TempRoot::filePath(kSdkLogFolder);
}

QString FeedbackFiles::dumpFolder(const QDate& day)
{
    // The day becomes the folder name: dump/ followed by its yyyyMMdd form.
    return TempRoot::filePath(kDumpFolder.arg(day.toString(QStringLiteral("yyyyMMdd"))));
}

QString FeedbackFiles::zipFolder()
{
    return TempRoot::filePath(kZipFolder);
}

QStringList FeedbackFiles::logPatterns(const QDate& today)
{
    const QString format = QStringLiteral("yyyyMMdd*.log");
    // Only the date part of each pattern is fixed; the * takes whatever follows it in the file
    // name.
    return {today.toString(format), today.addDays(-1).toString(format), today.addDays(-2).toString(format)};
}

QStringList FeedbackFiles::matching(const QString& folder, const QString& pattern)
{
    QStringList paths;
    // QDir with an empty path is the current directory, so an empty folder must give no paths
    // rather than list that.
    if (folder.isEmpty())
        return paths;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QStringList{pattern}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries)
        paths.append(entry.absoluteFilePath());
    return paths;
}

QStringList FeedbackFiles::collect(const QDate& today)
{
    QStringList files;
    const QString logs = logFolder();
    for (const QString& pattern : logPatterns(today))
        files += matching(logs, pattern);
    files += matching(sdkLogFolder(), QStringLiteral("zegoavlog*.txt"));
    files += matching(dumpFolder(today), QStringLiteral("*.dmp"));
    return files;
}

QString FeedbackFiles::zipPath(const QDateTime& now)
{
    const QString folder = zipFolder();
    if (folder.isEmpty())
        return QString();
    // The name has second precision, so two runs started in the same second share one path;
    // toNativeSeparators turns the slash into the platform's separator.
    return QDir::toNativeSeparators(
        QStringLiteral("%1/%2.zip").arg(folder, now.toString(QStringLiteral("yyyyMMddhhmmss"))));
}

#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

// The files a feedback run sends and the zip they go into, all under the per-user
// temporary root: the main program's hourly logs of the last three days, the media
// engine's logs and the day's crash dumps.
class FeedbackFiles
{
public:
    static QString logFolder();
    static QString sdkLogFolder();
    static QString dumpFolder(const QDate& day);
    static QString zipFolder();

    // "yyyyMMdd*.log" for today, yesterday and the day before, in that order.
    static QStringList logPatterns(const QDate& today);
    // Absolute paths: logs, then engine logs, then dumps; by name, ignoring case, within
    // each folder.
    static QStringList collect(const QDate& today);
    // The zip of a run started at now; empty without a temporary root.
    static QString zipPath(const QDateTime& now);

private:
    static QStringList matching(const QString& folder, const QString& pattern);
};

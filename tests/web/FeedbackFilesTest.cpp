/*
 * Checks which files a feedback report gathers for a given day, the day patterns, the zip and dump
 * paths built from a date or time, and the hex form of a device id.
 */
#include "FeedbackFiles.h"

#include "FeedbackReport.h"
#include "TempRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

const QDate kToday(2024, 1, 5);

QString makeFile(const QString& relative)
{
    const QString path = TempRoot::filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(relative.toUtf8());
    return path;
}

TEST(FeedbackFilesTest, CollectsTheLastThreeDaysOfLogsEngineLogsAndTodaysDumps)
{
    // With today 2024-01-05, the hour logs of the 5th, 4th and 3rd are wanted, today's first, then
    // the engine logs, then today's dumps; collect must return them in this order.
    const QStringList wanted = {
        makeFile("veskpublishlogs/2024010509.log"),
        makeFile("veskpublishlogs/2024010510.log"),
        makeFile("veskpublishlogs/2024010421.log"),
        makeFile("veskpublishlogs/2024010300.log"),
        makeFile("veskpublishlogs/ZegoLog/zegoavlog1.txt"),
        makeFile("veskpublishlogs/ZegoLog/ZEGOAVLOG2.txt"),
        makeFile("veskpublishlogs/dump/20240105/a.dmp"),
    };
    // Each of these must be left out: a four-day-old log, a name with a prefix before the date, a
    // wrong extension, an unmatched ZegoLog file, yesterday's dump and a non-dump file.
    makeFile("veskpublishlogs/2024010110.log");
    makeFile("veskpublishlogs/updater2024010509.log");
    makeFile("veskpublishlogs/2024010509.txt");
    makeFile("veskpublishlogs/ZegoLog/other.txt");
    makeFile("veskpublishlogs/dump/20240104/b.dmp");
    makeFile("veskpublishlogs/dump/20240105/notes.txt");
    // A folder that matches a pattern is not a log file.
    QDir().mkpath(TempRoot::filePath("veskpublishlogs/2024010511.log"));

    EXPECT_EQ(FeedbackFiles::collect(kToday), wanted);
}

TEST(FeedbackFilesTest, PatternsAndZipNameFollowTheLocalDateAndTime)
{
    // Counting back from 1 March 2024 crosses into a leap-year February, giving the 29th and then
    // the 28th.
    EXPECT_EQ(FeedbackFiles::logPatterns(QDate(2024, 3, 1)),
              QStringList({"20240301*.log", "20240229*.log", "20240228*.log"}));
    // This is empty only if the files made by the test above are gone, so each test needs a fresh
    // temporary root.
    EXPECT_EQ(FeedbackFiles::collect(kToday), QStringList());
    EXPECT_EQ(FeedbackFiles::zipPath(QDateTime(kToday, QTime(21, 5, 3))),
              TempRoot::filePath("veskpublishtemp/20240105210503.zip"));
    EXPECT_EQ(FeedbackFiles::dumpFolder(kToday), TempRoot::filePath("veskpublishlogs/dump/20240105"));
}

TEST(FeedbackReportTest, DeviceIdIsUpperCaseHexHighHalfFirst)
{
    QByteArray id(16, '\0');
    id[1] = '\x1f';
    id[2] = '\xa0';
    id[15] = '\xff';
    const QString hex = FeedbackReport::deviceIdHex(id);
    EXPECT_EQ(hex.size(), 32);
    EXPECT_TRUE(hex.startsWith("001FA0"));
    EXPECT_TRUE(hex.endsWith("FF"));
}

} // namespace

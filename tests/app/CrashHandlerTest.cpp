/*
 * Runs the crash helper as a child process for each crash kind and checks what it leaves behind:
 * one complete dump named after its own id in the start-day folder, carrying the program name,
 * version and a backtrace through the crashing function, plus a matching dump line as the last log
 * line, also copied to standard error. The CrashHandlerRun fixture makes the folders, runs the
 * helper under a fixed time zone and reads the single log file back. Further tests cover a second
 * install, a missing dump folder, and the signal handler an in-process CrashHandler sets and
 * restores.
 */
#include "CrashHandler.h"
#include "ChildProcess.h"
#include "CrashDumpFile.h"
#include "LogCapture.h"
#include "LogHandler.h"
#include "TempRoot.h"
#include "TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

namespace {

// Path of the helper program, fixed at build time; each crash runs it with a crash kind and a dump
// folder.
const QString kHelper = QStringLiteral(CRASHHANDLER_TEST_HELPER);
// The local timestamp the log handler writes: date and time joined by a dot, milliseconds last,
// the same layout as the format parsed at the end of the parameterized test.
const QString kTimePattern = QStringLiteral("\\d{4}-\\d\\d-\\d\\d\\.\\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
// Far from UTC, so a line stamped in UTC instead of local time shows.
const QString kZone = QStringLiteral("CST-8");

// A program run that starts like VeskPublisher and crashes; its dump folder is the one
// main gives for a start day.
class CrashHandlerRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The helper's log file is looked for directly in this folder; the dump folder is a
        // start-day subfolder below it.
        m_logFolder = TempRoot::path() + QStringLiteral("/veskpublishlogs");
        m_folder = m_logFolder + QStringLiteral("/dump/20240305");
        ASSERT_TRUE(QDir().mkpath(m_folder));
    }

    // Runs the helper with the kind, the dump folder and any extra arguments, with TZ set so log
    // times are local times in kZone.
    ChildResult crash(const QString& kind, const QStringList& more = {})
    {
        return ChildProcess::run(kHelper, QStringList{kind, m_folder} + more,
                                 {{QStringLiteral("TZ"), kZone}});
    }

    // The lines of the run's one log file, without their CR LF.
    QStringList logLines()
    {
        const QStringList files = QDir(m_logFolder).entryList({QStringLiteral("*.log")}, QDir::Files);
        EXPECT_EQ(files.size(), 1);
        // Reported but not fatal: the empty list then makes the caller's count checks fail rather
        // than reading some other file.
        if (files.size() != 1)
            return {};
        QFile file(m_logFolder + QLatin1Char('/') + files.first());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QStringList lines;
        // Splitting on LF leaves an empty piece after the final newline, which is skipped; every
        // other line must end in CR, which chopped(1) removes.
        for (const QByteArray& raw : file.readAll().split('\n')) {
            if (raw.isEmpty())
                continue;
            EXPECT_TRUE(raw.endsWith('\r')) << raw.constData();
            lines << QString::fromUtf8(raw.chopped(1));
        }
        return lines;
    }

    static QStringList matching(const QStringList& lines, const QString& pattern)
    {
        return lines.filter(QRegularExpression(pattern));
    }

    QStringList dumpsIn(const QString& folder) const
    {
        return QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
    }

    QString m_logFolder;
    QString m_folder;
};

// One crash kind: the test name suffix, the argument the helper gets, the signal that must end it,
// a function the backtrace must show, and whether it crashes on the main thread.
struct AppCrash
{
    const char* name;
    const char* kind;
    int signal;
    const char* function;
    bool mainThread;
};

// Lets gtest print a parameter by its name.
void PrintTo(const AppCrash& c, std::ostream* os)
{
    *os << c.name;
}

class AppCrashes : public CrashHandlerRun, public ::testing::WithParamInterface<AppCrash>
{
};

TEST_P(AppCrashes, DumpInTheStartDaysFolderAndTheDumpLineInTheLog)
{
    const AppCrash& c = GetParam();
    const ChildResult result = crash(QString::fromLatin1(c.kind));
    ASSERT_TRUE(result.finished);
    // The handler must let the signal go on to end the process, so the parent sees it end by that
    // very signal.
    EXPECT_TRUE(result.signaled) << result.output.constData();
    EXPECT_EQ(result.signal, c.signal) << result.output.constData();

    const QStringList dumps = dumpsIn(m_folder);
    ASSERT_EQ(dumps.size(), 1);
    const QString path = m_folder + QLatin1Char('/') + dumps.first();
    CrashDumpFile dump;
    ASSERT_TRUE(dump.load(path));
    EXPECT_TRUE(dump.isComplete());
    EXPECT_EQ(dump.entry(QStringLiteral("prod")), QStringLiteral("VeskPublisher"));
    EXPECT_EQ(dump.entry(QStringLiteral("ver")), QStringLiteral("1.1.11"));
    const QString id = dump.field(QStringLiteral("id"));
    // The dump file is named after the id recorded inside it.
    EXPECT_EQ(dumps.first(), id + QStringLiteral(".dmp"));
    const QString printed = CrashDumpFile::printed(path);
    // Only the text after the first Backtrace: marker is searched, so the function name has to
    // appear in the stack itself.
    EXPECT_TRUE(printed.section(QStringLiteral("Backtrace:"), 1).contains(QString::fromLatin1(c.function)))
        << printed.toStdString();

    const QStringList lines = logLines();
    const QStringList installed =
        matching(lines, QStringLiteral("^\\[Debug\\] \\[_MAIN_\\] (%1) breakpad ExceptionHandler installed!$")
                            .arg(kTimePattern));
    ASSERT_EQ(installed.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();

    // The crashing thread's label, as the log handler writes it.
    const QString label = c.mainThread ? QStringLiteral("_MAIN_")
                                       : QStringLiteral("%1").arg(dump.field(QStringLiteral("tid")), 6, '#');
    // For a worker thread the label is its thread id right-aligned in six characters padded with
    // '#', so tid 4321 gives ##4321.
    const QString message = QStringLiteral("dump \"%1\" true at \"%2\"").arg(id, m_folder);
    // Label and message are escaped so their quotes, dots and slashes match literally; the
    // timestamp is the only captured group, read again below.
    const QRegularExpression dumpLine(
        QStringLiteral("^\\[Debug\\] \\[%1\\] (%2) %3$")
            .arg(QRegularExpression::escape(label), kTimePattern, QRegularExpression::escape(message)));
    const QStringList dumpLines = lines.filter(dumpLine);
    ASSERT_EQ(dumpLines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    // Nothing may be logged after the dump line.
    EXPECT_EQ(lines.last(), dumpLines.first());
    // The same line on standard error, as the handler writes every line.
    EXPECT_TRUE(result.output.contains((dumpLines.first() + QStringLiteral(" \n")).toUtf8()));

    // The crash line's local time follows the installation line's, in the same zone.
    const QString format = QStringLiteral("yyyy-MM-dd.hh:mm:ss.zzz");
    // section(' ', 2, 2) takes the third space-separated field: after [Debug] and [_MAIN_] comes
    // the timestamp.
    const QDateTime installedAt =
        QDateTime::fromString(installed.first().section(QLatin1Char(' '), 2, 2), format);
    const QDateTime crashedAt = QDateTime::fromString(dumpLine.match(dumpLines.first()).captured(1), format);
    ASSERT_TRUE(installedAt.isValid());
    ASSERT_TRUE(crashedAt.isValid());
    EXPECT_GE(crashedAt, installedAt);
    // The gap must stay under 600 seconds, so a line stamped in another zone, hours off, fails
    // here.
    EXPECT_LT(installedAt.secsTo(crashedAt), 600);
}

// An uncaught exception and a pure virtual call both end in abort, hence SIGABRT; the last
// argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AppCrashes,
    ::testing::Values(AppCrash{"NullWrite", "segv", SIGSEGV, "crashByNullWrite", true},
                      AppCrash{"Abort", "abrt", SIGABRT, "crashByAbort", true},
                      AppCrash{"UncaughtException", "terminate", SIGABRT, "crashByUncaughtException", true},
                      AppCrash{"PureVirtualCall", "purevirtual", SIGABRT, "Shape::describe", true},
                      AppCrash{"WorkerThread", "worker", SIGSEGV, "crashByNullWrite", false}),
    [](const ::testing::TestParamInfo<AppCrash>& info) { return std::string(info.param.name); });

// The helper installs a second time into another start-day folder before crashing; that install
// must change nothing: one installed line, and the dump only in the first folder.
TEST_F(CrashHandlerRun, SecondInstallLogsNothingAndKeepsTheFirstFolder)
{
    const QString other = m_logFolder + QStringLiteral("/dump/20240306");
    ASSERT_TRUE(QDir().mkpath(other));
    const ChildResult result = crash(QStringLiteral("segv"), {QStringLiteral("--install-again"), other});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_EQ(dumpsIn(m_folder).size(), 1);
    EXPECT_TRUE(dumpsIn(other).isEmpty());
    const QStringList lines = logLines();
    EXPECT_EQ(matching(lines, QStringLiteral("breakpad ExceptionHandler installed!$")).size(), 1);
    EXPECT_EQ(matching(lines, QStringLiteral(" dump \".*\" true at \"%1\"$").arg(m_folder)).size(), 1);
}

TEST_F(CrashHandlerRun, MissingFolderLogsTheFailureAndTheSignalStillEndsTheProcess)
{
    // With the dump folder gone, no dump can be written: the log shows false with a 36-character
    // id, the folder is not made again, and SIGSEGV still ends the process.
    ASSERT_TRUE(QDir(m_folder).removeRecursively());
    const ChildResult result = crash(QStringLiteral("segv"));
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_FALSE(QFileInfo::exists(m_folder));
    const QStringList lines = logLines();
    EXPECT_EQ(
        matching(lines, QStringLiteral("^\\[Debug\\] \\[_MAIN_\\] %1 dump \"[0-9a-f-]{36}\" false at \"%2\"$")
                            .arg(kTimePattern, QRegularExpression::escape(m_folder)))
            .size(),
        1)
        << lines.join(QLatin1Char('\n')).toStdString();
}

// A null new action makes sigaction only read the current one.
struct sigaction currentAction(int signal)
{
    struct sigaction action = {};
    sigaction(signal, nullptr, &action);
    return action;
}

// In process: constructing a handler leaves SIGSEGV alone, install replaces it, a second install
// keeps the same one, destruction restores the earlier one, and only one installed line is logged.
TEST(CrashHandlerRecord, InstallsOnceAndRemovesTheHandlerWhenDestroyed)
{
    LogCapture log;
    const struct sigaction before = currentAction(SIGSEGV);
    {
        CrashHandler handler;
        EXPECT_EQ(currentAction(SIGSEGV).sa_handler, before.sa_handler);
        handler.install(TestEnvironment::home());
        const struct sigaction installed = currentAction(SIGSEGV);
        EXPECT_NE(installed.sa_handler, before.sa_handler);
        handler.install(TestEnvironment::home() + QStringLiteral("/other"));
        EXPECT_EQ(currentAction(SIGSEGV).sa_sigaction, installed.sa_sigaction);
    }
    EXPECT_EQ(currentAction(SIGSEGV).sa_handler, before.sa_handler);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("breakpad ExceptionHandler installed!")});
}

} // namespace

#include "LogHandler.h"
#include "StderrCapture.h"

#include "TempRoot.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <time.h>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QDateTime kTime(QDate(2024, 3, 5), QTime(14, 7, 9, 42));

struct LineCase
{
    const char* name;
    QtMsgType type;
    qint64 threadId;
    const char* message;
    const char* expected;
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogLineFormat : public ::testing::TestWithParam<LineCase>
{
protected:
    void SetUp() override { g_mainThreadId = 4242; }
    void TearDown() override { g_mainThreadId = 0; }
};

TEST_P(LogLineFormat, MatchesTheFixedLayout)
{
    const LineCase& c = GetParam();
    EXPECT_EQ(LogHandler::formatLine(c.type, c.threadId, kTime, QString::fromUtf8(c.message)).toStdString(),
              std::string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineFormat,
    ::testing::Values(
        LineCase{"DebugFromMain", QtDebugMsg, 4242, "abc", "[Debug] [_MAIN_] 2024-03-05.14:07:09.042 abc"},
        LineCase{"ShortThreadIdIsPadded", QtDebugMsg, 8044, "abc",
                 "[Debug] [##8044] 2024-03-05.14:07:09.042 abc"},
        LineCase{"LongThreadIdIsNotCut", QtDebugMsg, 1234567, "abc",
                 "[Debug] [1234567] 2024-03-05.14:07:09.042 abc"},
        LineCase{"Warning", QtWarningMsg, 4242, "w", "[Warn] [_MAIN_] 2024-03-05.14:07:09.042 w"},
        LineCase{"Critical", QtCriticalMsg, 4242, "c", "[Error] [_MAIN_] 2024-03-05.14:07:09.042 c"},
        LineCase{"Fatal", QtFatalMsg, 4242, "f", "[Fatal] [_MAIN_] 2024-03-05.14:07:09.042 f"},
        LineCase{"Info", QtInfoMsg, 4242, "i", "[Info] [_MAIN_] 2024-03-05.14:07:09.042 i"},
        // 5 has no name but lies inside the values the type can hold (0 to 7).
        LineCase{"UnknownTypeHasNoTag", static_cast<QtMsgType>(5), 4242, "x",
                 " [_MAIN_] 2024-03-05.14:07:09.042 x"},
        LineCase{"PlaceholdersStay", QtDebugMsg, 4242, "%1 and %2 %3",
                 "[Debug] [_MAIN_] 2024-03-05.14:07:09.042 %1 and %2 %3"},
        LineCase{"EmptyMessageEndsWithSpace", QtDebugMsg, 4242, "",
                 "[Debug] [_MAIN_] 2024-03-05.14:07:09.042 "},
        LineCase{"LineBreaksCannotForgeLines", QtDebugMsg, 4242, "nick\r\n[Error] [_MAIN_] fake",
                 "[Debug] [_MAIN_] 2024-03-05.14:07:09.042 nick\\r\\n[Error] [_MAIN_] fake"},
        LineCase{"EveryLineSeparatorIsEscaped", QtDebugMsg, 4242, "a\vb\fc\u0085d\u2028e\u2029f",
                 "[Debug] [_MAIN_] 2024-03-05.14:07:09.042 a\\vb\\fc\\u0085d\\u2028e\\u2029f"},
        LineCase{"BackslashIsEscapedSoEscapesStayReadable", QtDebugMsg, 4242, "nick\\n",
                 "[Debug] [_MAIN_] 2024-03-05.14:07:09.042 nick\\\\n"},
        LineCase{"Utf8Text", QtDebugMsg, 4242, "进入房间",
                 "[Debug] [_MAIN_] 2024-03-05.14:07:09.042 进入房间"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

class LogFileTest : public ::testing::Test
{
protected:
    void SetUp() override { LogHandler::storeMainThread(); }
    void TearDown() override
    {
        LogHandler::tearDown();
        g_mainThreadId = 0;
    }

    static QByteArray readAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(LogFileTest, FileNameFollowsTheHourOfStart)
{
    const QDate day(2024, 3, 5);
    const QString a = LogHandler::logFilePath(LogHandler::kPublisherPattern, QDateTime(day, QTime(14, 59)));
    const QString b = LogHandler::logFilePath(LogHandler::kPublisherPattern, QDateTime(day, QTime(15, 0)));
    const QString u = LogHandler::logFilePath(LogHandler::kUpdaterPattern, QDateTime(day, QTime(15, 0)));
    EXPECT_EQ(a, TempRoot::path() + "/veskpublishlogs/2024030514.log");
    EXPECT_EQ(b, TempRoot::path() + "/veskpublishlogs/2024030515.log");
    EXPECT_EQ(u, TempRoot::path() + "/veskpublishlogs/updater2024030515.log");
}

TEST_F(LogFileTest, StartsWithinOneHourAppendToOneFileWithCrLf)
{
    const QDateTime start(QDate(2024, 3, 5), QTime(14, 10));
    StderrCapture err;

    LogHandler::setUp(LogHandler::kPublisherPattern, start);
    qDebug().noquote() << "first run";
    LogHandler::tearDown();
    LogHandler::setUp(LogHandler::kPublisherPattern, start.addSecs(40 * 60));
    qWarning().noquote() << "second run";
    LogHandler::tearDown();

    EXPECT_TRUE(QDir(TempRoot::path()).exists("veskpublishtemp"));
    const QByteArray file = readAll(LogHandler::logFilePath(LogHandler::kPublisherPattern, start));
    const QList<QByteArray> lines = file.split('\n');
    ASSERT_EQ(lines.size(), 3) << file.constData();
    EXPECT_TRUE(lines[0].startsWith("[Debug] [_MAIN_] "));
    EXPECT_TRUE(lines[0].endsWith(" first run\r"));
    EXPECT_TRUE(lines[1].startsWith("[Warn] [_MAIN_] "));
    EXPECT_TRUE(lines[1].endsWith(" second run\r"));
    EXPECT_TRUE(lines[2].isEmpty());
    EXPECT_FALSE(file.startsWith("\xEF\xBB\xBF"));

    // Standard error gets the same lines, each with one space and a line feed.
    const QByteArray errText = err.text();
    EXPECT_TRUE(errText.contains(" first run \n"));
    EXPECT_TRUE(errText.contains(" second run \n"));
}

TEST_F(LogFileTest, UnopenableFileStillLogsToStandardError)
{
    // A file where the log folder should be makes the open fail.
    QFile blocker(TempRoot::path() + "/veskpublishlogs");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    StderrCapture err;
    LogHandler::setUp(LogHandler::kPublisherPattern, kTime);
    qInfo().noquote() << "still visible";
    LogHandler::tearDown();

    EXPECT_TRUE(err.text().contains("[Info] [_MAIN_] "));
    EXPECT_TRUE(err.text().contains(" still visible \n"));
    EXPECT_EQ(QFileInfo(blocker.fileName()).size(), 0);
}

// The file's shape: every line whole, each of the given kinds.
const QRegularExpression kWorkerLine(
    QStringLiteral("^\\[Debug\\] \\[(#*\\d+|_MAIN_)\\] \\d{4}-\\d\\d-\\d\\d\\.\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                   "(worker (\\d+) line (\\d+) x{100}|main done)\\r$"));

TEST_F(LogFileTest, ConcurrentLinesNeverInterleave)
{
    StderrCapture err;
    // One start time for the set-up and the read-back, so an hour that turns meanwhile
    // does not change the file name.
    const QDateTime start = QDateTime::currentDateTime();
    LogHandler::setUp(LogHandler::kPublisherPattern, start);
    const int threads = 8;
    const int perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                qDebug().noquote() << QStringLiteral("worker %1 line %2 ").arg(t).arg(i) + QString(100, 'x');
        });
    }
    for (auto& w : workers)
        w.join();
    qDebug().noquote() << "main done";
    LogHandler::tearDown();

    const QByteArray file = readAll(LogHandler::logFilePath(LogHandler::kPublisherPattern, start));
    QSet<QString> seen;
    QSet<QString> labels;
    for (const QByteArray& raw : file.split('\n')) {
        if (raw.isEmpty())
            continue;
        const auto m = kWorkerLine.match(QString::fromUtf8(raw));
        ASSERT_TRUE(m.hasMatch()) << raw.constData();
        EXPECT_EQ(m.captured(1).size() >= 6, true) << "label is padded to six places";
        if (!m.captured(3).isEmpty()) {
            seen.insert(m.captured(3) + ":" + m.captured(4));
            labels.insert(m.captured(1));
        }
    }
    EXPECT_EQ(seen.size(), threads * perThread);
    EXPECT_FALSE(labels.contains("_MAIN_"));
    EXPECT_EQ(labels.size(), threads);
}

// The crashing thread's way of logging: no lock, no allocation, the same line.
TEST_F(LogFileTest, UnlockedLinesMatchTheHandlersFormat)
{
    const QDateTime start(QDate(2024, 3, 5), QTime(14, 10));
    const QString timeFormat = QStringLiteral("yyyy-MM-dd.hh:mm:ss.zzz");
    StderrCapture err;
    LogHandler::setUp(LogHandler::kPublisherPattern, start);
    const QString before = QDateTime::currentDateTime().toString(timeFormat);
    LogHandler::writeLineUnlocked(QtDebugMsg, "from main", 9);
    std::thread([] { LogHandler::writeLineUnlocked(QtWarningMsg, "from a thread", 13); }).join();
    const QString after = QDateTime::currentDateTime().toString(timeFormat);
    qDebug().noquote() << "locked";
    LogHandler::tearDown();
    LogHandler::writeLineUnlocked(QtDebugMsg, "after tear-down", 15);

    const QList<QByteArray> lines =
        readAll(LogHandler::logFilePath(LogHandler::kPublisherPattern, start)).split('\n');
    ASSERT_EQ(lines.size(), 4);
    const QString time = QStringLiteral("(\\d{4}-\\d\\d-\\d\\d\\.\\d\\d:\\d\\d:\\d\\d\\.\\d{3})");
    const auto mainLine =
        QRegularExpression(QStringLiteral("^\\[Debug\\] \\[_MAIN_\\] %1 from main\\r$").arg(time))
            .match(QString::fromUtf8(lines[0]));
    ASSERT_TRUE(mainLine.hasMatch()) << lines[0].constData();
    // Local time, the same clock as Qt's.
    EXPECT_GE(mainLine.captured(1), before);
    EXPECT_LE(mainLine.captured(1), after);
    const auto threadLine =
        QRegularExpression(QStringLiteral("^\\[Warn\\] \\[(#*\\d+)\\] %1 from a thread\\r$").arg(time))
            .match(QString::fromUtf8(lines[1]));
    ASSERT_TRUE(threadLine.hasMatch()) << lines[1].constData();
    EXPECT_GE(threadLine.captured(1).size(), 6);
    EXPECT_TRUE(lines[2].endsWith(" locked\r"));

    // After the tear-down only standard error gets the line, as with Qt's default output.
    const QByteArray errText = err.text();
    EXPECT_TRUE(errText.contains(" from main \n"));
    EXPECT_TRUE(errText.contains(" after tear-down \n"));
}

// The local time's offset changes during a run (daylight saving); a crash line must
// not stay on the offset of the start.
TEST_F(LogFileTest, UnlockedLinesFollowTheOffsetOfTheLatestLine)
{
    const QByteArray savedZone = qgetenv("TZ");
    qputenv("TZ", "UTC0");
    tzset();
    const QDateTime start(QDate(2024, 3, 5), QTime(14, 10));
    LogHandler::setUp(LogHandler::kPublisherPattern, start);
    qputenv("TZ", "CST-8");
    tzset();
    qDebug().noquote() << "locked";
    LogHandler::writeLineUnlocked(QtDebugMsg, "unlocked", 8);
    LogHandler::tearDown();
    if (savedZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedZone);
    tzset();

    const QList<QByteArray> lines =
        readAll(LogHandler::logFilePath(LogHandler::kPublisherPattern, start)).split('\n');
    ASSERT_EQ(lines.size(), 3);
    const QString format = QStringLiteral("yyyy-MM-dd.hh:mm:ss.zzz");
    const QDateTime locked = QDateTime::fromString(QString::fromUtf8(lines[0].split(' ').value(2)), format);
    const QDateTime unlocked = QDateTime::fromString(QString::fromUtf8(lines[1].split(' ').value(2)), format);
    ASSERT_TRUE(locked.isValid()) << lines[0].constData();
    ASSERT_TRUE(unlocked.isValid()) << lines[1].constData();
    EXPECT_LT(std::abs(locked.secsTo(unlocked)), 60) << lines[0].constData() << lines[1].constData();
}

// A crashing thread reads the descriptor, and the program tears the log down before the
// thread writes. Whatever the program opens next must not receive that line.
TEST_F(LogFileTest, LateUnlockedLineNeverReachesAnotherFile)
{
    StderrCapture err;
    LogHandler::setUp(LogHandler::kPublisherPattern, kTime);
    const int fd = LogHandler::unlockedFileDescriptor();
    ASSERT_GE(fd, 0);
    LogHandler::tearDown();
    EXPECT_EQ(LogHandler::unlockedFileDescriptor(), -1);

    // A new file takes the lowest free number.
    QFile other(TempRoot::path() + "/other.txt");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    const char late[] = "late line\r\n";
    const ssize_t written = ::write(fd, late, sizeof late - 1);
    other.close();

    EXPECT_EQ(readAll(other.fileName()), QByteArray());
    // It still lands where a log line belongs.
    EXPECT_EQ(written, ssize_t(sizeof late - 1));
    EXPECT_TRUE(readAll(LogHandler::logFilePath(LogHandler::kPublisherPattern, kTime)).endsWith(late));
}

// Standard error on a pipe that nobody reads until release(): once the pipe is full, a
// write to standard error blocks, and so a handler call stays inside the handler.
class BlockedStderr
{
public:
    BlockedStderr()
    {
        fflush(stderr);
        if (::pipe2(m_pipe, O_CLOEXEC) != 0)
            return;
        m_saved = ::dup(2);
        ::dup2(m_pipe[1], 2);
        // Fill it: large writes first, then single bytes until not one more fits.
        ::fcntl(m_pipe[1], F_SETFL, ::fcntl(m_pipe[1], F_GETFL) | O_NONBLOCK);
        const std::vector<char> chunk(4096, 'f');
        while (::write(m_pipe[1], chunk.data(), chunk.size()) > 0) {
        }
        while (::write(m_pipe[1], chunk.data(), 1) > 0) {
        }
        m_full = errno == EAGAIN;
        ::fcntl(m_pipe[1], F_SETFL, ::fcntl(m_pipe[1], F_GETFL) & ~O_NONBLOCK);
    }
    ~BlockedStderr()
    {
        release();
        if (m_drain.joinable())
            m_drain.join();
        ::close(m_pipe[0]);
    }
    bool isFull() const { return m_full; }
    // Puts the old standard error back and empties the pipe until its last writer is gone.
    void release()
    {
        if (m_saved < 0)
            return;
        m_drain = std::thread([fd = m_pipe[0]] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
        ::dup2(m_saved, 2);
        ::close(m_saved);
        ::close(m_pipe[1]);
        m_saved = -1;
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
    bool m_full = false;
    std::thread m_drain;
};

// A thread inside the handler when the program tears the log down: the tear-down waits
// for its line instead of deleting the stream under it.
TEST_F(LogFileTest, TearDownWaitsForTheLineBeingWritten)
{
    const QString path = LogHandler::logFilePath(LogHandler::kPublisherPattern, kTime);
    LogHandler::setUp(LogHandler::kPublisherPattern, kTime);
    BlockedStderr blocked;
    ASSERT_TRUE(blocked.isFull());

    std::thread writer([] { qDebug().noquote() << "written during tear-down"; });
    // The file gets the line before standard error does: from then on the writer is
    // stuck on the full pipe, inside the handler.
    if (!QTest::qWaitFor([&] { return readAll(path).contains("written during tear-down"); }, 10000)) {
        blocked.release();
        writer.join();
        FAIL() << "the line never reached the file";
    }

    std::atomic<bool> tornDown{false};
    std::thread closer([&] {
        LogHandler::tearDown();
        tornDown = true;
    });
    QTest::qWait(300);
    EXPECT_FALSE(tornDown) << "the tear-down must wait for the handler";

    blocked.release();
    writer.join();
    closer.join();
    EXPECT_TRUE(tornDown);
    EXPECT_TRUE(readAll(path).endsWith(" written during tear-down\r\n"));

    // A call that comes later still (a thread that fetched the handler before it was
    // removed) writes to standard error only.
    StderrCapture err;
    logMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("after tear-down"));
    EXPECT_TRUE(err.text().contains(" after tear-down \n"));
    EXPECT_FALSE(readAll(path).contains("after tear-down"));
}

// Threads that never stop logging while the program sets the log up and tears it down
// again and again: no line is lost halfway or written into a released stream.
TEST_F(LogFileTest, ThreadsLoggingThroughRepeatedTearDowns)
{
    StderrCapture err;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([t, &stop] {
            for (int i = 0; !stop; ++i)
                qDebug().noquote() << QStringLiteral("worker %1 line %2 ").arg(t).arg(i) + QString(100, 'x');
        });
    }
    for (int round = 0; round < 100; ++round) {
        LogHandler::setUp(LogHandler::kPublisherPattern, kTime);
        std::this_thread::yield();
        LogHandler::tearDown();
    }
    stop = true;
    for (auto& w : workers)
        w.join();

    const QByteArray file = readAll(LogHandler::logFilePath(LogHandler::kPublisherPattern, kTime));
    for (const QByteArray& raw : file.split('\n')) {
        if (!raw.isEmpty()) {
            ASSERT_TRUE(kWorkerLine.match(QString::fromUtf8(raw)).hasMatch()) << raw.constData();
        }
    }
    EXPECT_TRUE(file.isEmpty() || file.endsWith("\r\n"));
}

} // namespace

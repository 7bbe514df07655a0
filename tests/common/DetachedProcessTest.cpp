#include "DetachedProcess.h"

#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

using TestFiles::put;
using TestFiles::read;
using TestFiles::waitForFile;

// A stand-in program that writes into "started-<first argument>" its arguments one a line,
// its working folder, its session, and its blocked and ignored signals.
QByteArray recorderScript()
{
    return "#!/bin/sh\n"
           "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
           "out=\"$PWD/started-$1\"\n"
           "{ printf '%s\\n' \"$#\" \"$@\" \"$PWD\" \"$sid\"; grep -E '^Sig(Blk|Ign):' /proc/$$/status; } "
           "> \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
}

class DetachedProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_cwd = QDir::currentPath();
        // Where users put programs: spaces and letters beyond ASCII.
        m_dir = TestEnvironment::home() + QStringLiteral("/Vesk Publisher \u00fc");
        ASSERT_TRUE(put(program(QStringLiteral("recorder")), recorderScript(), 0755));
    }

    void TearDown() override { QDir::setCurrent(m_cwd); }

    QString program(const QString& name) const { return m_dir + QLatin1Char('/') + name; }
    QString started(const QString& tag) const { return m_dir + QStringLiteral("/started-") + tag; }

    QString m_cwd;
    QString m_dir;
};

// Whatever the caller does with its signals and wherever it stands, the program gets its
// arguments as given, works in its own folder and outlives our session.
TEST_F(DetachedProcessTest, RunsTheProgramInItsFolderOutsideOurSessionWithPlainSignals)
{
    ASSERT_TRUE(QDir::setCurrent(TestEnvironment::home()));
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction hupBefore = {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &hupBefore), 0);

    const bool ok = DetachedProcess::start(program(QStringLiteral("recorder")),
                                           {QStringLiteral("one"), QStringLiteral("two words")});
    ::sigaction(SIGHUP, &hupBefore, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(ok);

    ASSERT_TRUE(waitForFile(started(QStringLiteral("one"))));
    const QList<QByteArray> lines = read(started(QStringLiteral("one"))).split('\n');
    ASSERT_GE(lines.size(), 7) << read(started(QStringLiteral("one"))).constData();
    EXPECT_EQ(lines[0], QByteArray("2"));
    EXPECT_EQ(lines[1], QByteArray("one"));
    EXPECT_EQ(lines[2], QByteArray("two words"));
    EXPECT_EQ(QFile::decodeName(lines[3]), QDir(m_dir).canonicalPath());
    EXPECT_NE(lines[4].toLongLong(), static_cast<qint64>(::getsid(0)));
    // The standard signals, 1 to 31; the C library keeps a few above for itself.
    const auto standard = [](const QByteArray& line) {
        return line.mid(line.indexOf(':') + 1).trimmed().toULongLong(nullptr, 16) & 0x7fffffffu;
    };
    EXPECT_TRUE(lines[5].startsWith("SigBlk:"));
    EXPECT_EQ(standard(lines[5]), 0u) << "blocked: " << lines[5].constData();
    EXPECT_TRUE(lines[6].startsWith("SigIgn:"));
    EXPECT_EQ(standard(lines[6]), 0u) << "ignored: " << lines[6].constData();
}

TEST_F(DetachedProcessTest, FailsForWhatCannotRun)
{
    const QString text = program(QStringLiteral("text"));
    ASSERT_TRUE(put(text, "not a program", 0644));
    EXPECT_FALSE(DetachedProcess::start(text));
    ASSERT_TRUE(put(text, "not a program", 0755));
    EXPECT_FALSE(DetachedProcess::start(text));
    const QString other = program(QStringLiteral("other"));
    EXPECT_FALSE(DetachedProcess::start(other)) << "missing";
    ASSERT_TRUE(QDir().mkpath(other));
    EXPECT_FALSE(DetachedProcess::start(other)) << "a folder";
}

// Allocates along ever new call paths, so that the allocator's own locks are taken all
// the time: what a busy program's other threads do while it starts another program.
int allocateAlong(unsigned path, int depth)
{
    if (depth == 0) {
        auto block = std::make_unique<char[]>(16 + path % 512);
        block[0] = static_cast<char>(path);
        return block[0];
    }
    // Two frames that differ make every value of `path` a call path of its own.
    if (path & 1u)
        return allocateAlong(path >> 1, depth - 1) + 1;
    return allocateAlong(path >> 1, depth - 1) + 2;
}

// A process whose other threads hold locks at the moment it starts a program must not
// depend on those locks on its way to the program: the start has to return, every time.
TEST_F(DetachedProcessTest, StartsWhileOtherThreadsAllocate)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (unsigned t = 0; t < 4; ++t) {
        busy.emplace_back([&stop, t] {
            volatile int sink = 0;
            for (unsigned path = t; !stop.load(std::memory_order_relaxed); path += 4)
                sink = sink + allocateAlong(path * 2654435761u, 24);
        });
    }

    constexpr int kStarts = 30;
    auto starts = std::make_shared<std::promise<int>>();
    std::future<int> done = starts->get_future();
    const QString recorder = program(QStringLiteral("recorder"));
    // Should a start never return, the thread stays behind and the case fails in bounded time.
    std::thread([starts, recorder] {
        int ok = 0;
        for (int i = 0; i < kStarts; ++i)
            ok += DetachedProcess::start(recorder, {QString::number(i)}) ? 1 : 0;
        starts->set_value(ok);
    }).detach();

    const bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stop = true;
    for (std::thread& thread : busy)
        thread.join();
    ASSERT_TRUE(returned) << "a start never returned";
    EXPECT_EQ(done.get(), kStarts);
    for (int i = 0; i < kStarts; ++i)
        EXPECT_TRUE(waitForFile(started(QString::number(i)))) << i;
}

} // namespace

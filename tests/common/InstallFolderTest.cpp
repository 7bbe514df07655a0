#include "InstallFolder.h"

#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using TestFiles::put;
using TestFiles::read;

bool waitForFile(const QString& path, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!QFile::exists(path)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

// A stand-in program that writes its arguments, its working folder and its session into
// "started-<first argument>".
QByteArray recorderScript()
{
    return "#!/bin/sh\n"
           "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
           "out=\"$PWD/started-$1\"\n"
           "echo \"$* | $PWD | $sid\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
}

class InstallFolderStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = TestEnvironment::home() + QStringLiteral("/install");
        ASSERT_TRUE(put(m_dir + QStringLiteral("/VeskUpdater"), recorderScript(), 0755));
    }

    QString started(const QString& tag) const { return m_dir + QStringLiteral("/started-") + tag; }

    QString m_dir;
};

// Started from elsewhere, the program works in the install folder, and outlives our session.
TEST_F(InstallFolderStart, RunsTheProgramInItsFolderOutsideOurSession)
{
    ASSERT_TRUE(QDir::setCurrent(TestEnvironment::home()));
    ASSERT_TRUE(InstallFolder::startDetached(m_dir, InstallFolder::kUpdater,
                                             {QStringLiteral("one"), QStringLiteral("two words")}));
    ASSERT_TRUE(waitForFile(started(QStringLiteral("one"))));
    const QList<QByteArray> fields = read(started(QStringLiteral("one"))).trimmed().split('|');
    ASSERT_EQ(fields.size(), 3);
    EXPECT_EQ(fields[0].trimmed(), QByteArray("one two words"));
    EXPECT_EQ(QString::fromUtf8(fields[1].trimmed()), QDir(m_dir).canonicalPath());
    EXPECT_NE(fields[2].trimmed().toLongLong(), static_cast<qint64>(::getsid(0)));
}

TEST_F(InstallFolderStart, FailsForWhatCannotRun)
{
    ASSERT_TRUE(put(m_dir + QStringLiteral("/VeskPublisher"), "not a program", 0644));
    EXPECT_FALSE(InstallFolder::startDetached(m_dir, InstallFolder::kPublisher));
    ASSERT_TRUE(put(m_dir + QStringLiteral("/VeskPublisher"), "not a program", 0755));
    EXPECT_FALSE(InstallFolder::startDetached(m_dir, InstallFolder::kPublisher));
    EXPECT_FALSE(InstallFolder::startDetached(m_dir, InstallFolder::kUpdaterBackup)) << "missing";
    ASSERT_TRUE(QDir().mkpath(m_dir + QStringLiteral("/VeskUpdater.bak")));
    EXPECT_FALSE(InstallFolder::startDetached(m_dir, InstallFolder::kUpdaterBackup)) << "a folder";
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
TEST_F(InstallFolderStart, StartsWhileOtherThreadsAllocate)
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
    const QString dir = m_dir;
    // Should a start never return, the thread stays behind and the case fails in bounded time.
    std::thread([starts, dir] {
        int ok = 0;
        for (int i = 0; i < kStarts; ++i)
            ok += InstallFolder::startDetached(dir, InstallFolder::kUpdater, {QString::number(i)}) ? 1 : 0;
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

#include "FileReplacement.h"
#include "QtTestPrinters.h"
#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using TestFiles::put;
using TestFiles::read;

class FileReplacementTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_src = TestEnvironment::home() + "/src";
        m_dst = TestEnvironment::home() + "/install";
        QDir().mkpath(m_src);
        QDir().mkpath(m_dst);
    }

    static mode_t modeOf(const QString& path)
    {
        struct stat st;
        return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
    }

    // Names in the install folder besides the expected ones: left-over temporaries.
    QStringList strays(const QStringList& expected) const
    {
        QStringList names = QDir(m_dst).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : expected)
            names.removeAll(name);
        return names;
    }

    QString m_src;
    QString m_dst;
};

TEST_F(FileReplacementTest, ReplacesAllStagedFilesAndLeavesNoTemporaries)
{
    ASSERT_TRUE(put(m_src + "/a", "new a"));
    ASSERT_TRUE(put(m_src + "/b", "new b"));
    ASSERT_TRUE(put(m_dst + "/a", "old a"));

    FileReplacement replacement;
    ASSERT_TRUE(replacement.stage(m_src + "/a", m_dst + "/a"));
    ASSERT_TRUE(replacement.stage(m_src + "/b", m_dst + "/sub/b"));
    EXPECT_EQ(read(m_dst + "/a"), QByteArray("old a")) << "nothing changes before the commit";
    ASSERT_TRUE(replacement.commit());
    EXPECT_EQ(read(m_dst + "/a"), QByteArray("new a"));
    EXPECT_EQ(read(m_dst + "/sub/b"), QByteArray("new b"));
    EXPECT_EQ(strays({"a", "sub"}), QStringList());
    EXPECT_EQ(QDir(m_dst + "/sub").entryList(QDir::Files | QDir::Hidden), QStringList({"b"}));
}

TEST_F(FileReplacementTest, AProgramKeepsItsRunBit)
{
    ASSERT_TRUE(put(m_src + "/VeskPublisher", "new program", 0644));
    ASSERT_TRUE(put(m_dst + "/VeskPublisher", "old program", 0755));
    ASSERT_TRUE(put(m_src + "/tool", "new tool", 0755));
    ASSERT_TRUE(put(m_src + "/VeskUpdater", "updater", 0644));

    FileReplacement replacement;
    ASSERT_TRUE(replacement.stage(m_src + "/VeskPublisher", m_dst + "/VeskPublisher"));
    ASSERT_TRUE(replacement.stage(m_src + "/tool", m_dst + "/tool"));
    ASSERT_TRUE(replacement.stage(m_src + "/VeskUpdater", m_dst + "/VeskUpdater", true));
    ASSERT_TRUE(replacement.commit());
    EXPECT_EQ(modeOf(m_dst + "/VeskPublisher"), 0755u);
    EXPECT_EQ(modeOf(m_dst + "/tool"), 0755u);
    EXPECT_EQ(modeOf(m_dst + "/VeskUpdater"), 0755u);
}

TEST_F(FileReplacementTest, AFailedStageLeavesEveryTargetAsItWas)
{
    ASSERT_TRUE(put(m_src + "/a", "new a"));
    ASSERT_TRUE(put(m_src + "/b", "new b"));
    ASSERT_TRUE(put(m_dst + "/a", "old a"));
    ASSERT_TRUE(put(m_dst + "/Resources", "a file where a folder is needed"));
    QDir().mkpath(m_dst + "/folder/inside");

    FileReplacement replacement;
    ASSERT_TRUE(replacement.stage(m_src + "/a", m_dst + "/a"));
    EXPECT_FALSE(replacement.stage(m_src + "/b", m_dst + "/Resources/b"));
    EXPECT_FALSE(replacement.stage(m_src + "/b", m_dst + "/folder"));
    EXPECT_FALSE(replacement.stage(m_src + "/missing", m_dst + "/c"));
    EXPECT_FALSE(replacement.error().isEmpty());
    replacement.discard();
    EXPECT_EQ(read(m_dst + "/a"), QByteArray("old a"));
    EXPECT_EQ(strays({"a", "Resources", "folder"}), QStringList());
}

TEST_F(FileReplacementTest, UncommittedStagesAreRemoved)
{
    ASSERT_TRUE(put(m_src + "/a", "new a"));
    {
        FileReplacement replacement;
        ASSERT_TRUE(replacement.stage(m_src + "/a", m_dst + "/a"));
    }
    EXPECT_EQ(strays({}), QStringList());
}

// A running program is replaced under it: it keeps running from the old file, and the
// name holds the whole new one.
TEST_F(FileReplacementTest, AFileInUseIsReplacedWhole)
{
    ASSERT_TRUE(QFile::copy("/bin/sleep", m_dst + "/prog"));
    QProcess running;
    running.start(m_dst + "/prog", {"30"});
    ASSERT_TRUE(running.waitForStarted(10000));

    const QByteArray fresh(200000, 'n');
    ASSERT_TRUE(put(m_src + "/prog", fresh, 0755));
    FileReplacement replacement;
    ASSERT_TRUE(replacement.stage(m_src + "/prog", m_dst + "/prog"));
    ASSERT_TRUE(replacement.commit()) << replacement.error().toStdString();
    EXPECT_EQ(read(m_dst + "/prog"), fresh);
    EXPECT_EQ(running.state(), QProcess::Running);
    running.kill();
    running.waitForFinished(10000);
}

} // namespace

/*
 * Checks FileReplacement, which copies source files into an install folder as staged temporaries,
 * puts them all in place on commit, and removes them on discard or when destroyed without a
 * commit. Each case builds a source folder and an install folder under the test home, constructs
 * the object for the install folder, stages pairs, then commits or discards, reading error() after
 * a refusal. strays() spots temporaries that stay behind. The last case checks the static
 * removeLeftovers, which clears temporaries a killed run left at any depth without following
 * links.
 */
#include "FileReplacement.h"
#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
        // A failed stat gives 0, which matches no expected mode; the mask keeps only the
        // permission bits.
        return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
    }

    // Names in the install folder besides the expected ones: left-over temporaries.
    QStringList strays(const QStringList& expected) const
    {
        // Hidden is included because temporaries start with a dot, as the names in the last case
        // show.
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

    FileReplacement replacement(m_dst);
    ASSERT_TRUE(replacement.stage(m_src + "/a", m_dst + "/a", 0644));
    // The target folder "sub" does not exist yet; the expectations below show that committing
    // creates it.
    ASSERT_TRUE(replacement.stage(m_src + "/b", m_dst + "/sub/b", 0644));
    EXPECT_EQ(read(m_dst + "/a"), QByteArray("old a")) << "nothing changes before the commit";
    ASSERT_TRUE(replacement.commit());
    EXPECT_EQ(read(m_dst + "/a"), QByteArray("new a"));
    EXPECT_EQ(read(m_dst + "/sub/b"), QByteArray("new b"));
    // "sub" is expected, since the commit creates it; the next line checks that no temporary
    // remains inside it.
    EXPECT_EQ(strays({"a", "sub"}), QStringList());
    EXPECT_EQ(QDir(m_dst + "/sub").entryList(QDir::Files | QDir::Hidden), QStringList({"b"}));
}

// A replaced file keeps its mode whatever the temporary it came from had; a new file gets
// the mode it is given (the patch's).
TEST_F(FileReplacementTest, AReplacedFileKeepsItsModeAndANewOneGetsTheGivenOne)
{
    ASSERT_TRUE(put(m_src + "/VeskPublisher", "new program", 0644));
    ASSERT_TRUE(put(m_dst + "/VeskPublisher", "old program", 0755));
    ASSERT_TRUE(put(m_src + "/tool", "new tool", 0600));
    ASSERT_TRUE(put(m_src + "/VeskUpdater", "updater", 0600));
    ASSERT_TRUE(put(m_dst + "/VeskUpdater", "old updater", 0750));
    ASSERT_TRUE(put(m_src + "/notes.txt", "notes", 0600));

    FileReplacement replacement(m_dst);
    ASSERT_TRUE(replacement.stage(m_src + "/VeskPublisher", m_dst + "/VeskPublisher", 0644));
    ASSERT_TRUE(replacement.stage(m_src + "/tool", m_dst + "/tool", 0755));
    ASSERT_TRUE(replacement.stage(m_src + "/VeskUpdater", m_dst + "/VeskUpdater", 0755));
    ASSERT_TRUE(replacement.stage(m_src + "/notes.txt", m_dst + "/notes.txt", 0644));
    ASSERT_TRUE(replacement.commit());
    // Traced: VeskPublisher existed at 0755 and keeps it, although the source was 0644 and 0644
    // was given. tool is new and gets the given 0755, not its source's 0600. VeskUpdater keeps its
    // 0750 over the given 0755. notes.txt, also new, gets 0644.
    EXPECT_EQ(modeOf(m_dst + "/VeskPublisher"), 0755u);
    EXPECT_EQ(modeOf(m_dst + "/tool"), 0755u);
    EXPECT_EQ(modeOf(m_dst + "/VeskUpdater"), 0750u);
    EXPECT_EQ(modeOf(m_dst + "/notes.txt"), 0644u);
}

TEST_F(FileReplacementTest, AFailedStageLeavesEveryTargetAsItWas)
{
    ASSERT_TRUE(put(m_src + "/a", "new a"));
    ASSERT_TRUE(put(m_src + "/b", "new b"));
    ASSERT_TRUE(put(m_dst + "/a", "old a"));
    ASSERT_TRUE(put(m_dst + "/Resources", "a file where a folder is needed"));
    QDir().mkpath(m_dst + "/folder/inside");

    FileReplacement replacement(m_dst);
    ASSERT_TRUE(replacement.stage(m_src + "/a", m_dst + "/a", 0644));
    // Each of these is refused: "Resources" is a file, not a folder; the target is a folder; the
    // source is missing; ".." leaves the install folder; and the last target lies outside it.
    EXPECT_FALSE(replacement.stage(m_src + "/b", m_dst + "/Resources/b", 0644));
    EXPECT_FALSE(replacement.stage(m_src + "/b", m_dst + "/folder", 0644));
    EXPECT_FALSE(replacement.stage(m_src + "/missing", m_dst + "/c", 0644));
    EXPECT_FALSE(replacement.stage(m_src + "/b", m_dst + "/../b", 0644));
    EXPECT_FALSE(replacement.stage(m_src + "/b", m_src + "/b2", 0644));
    EXPECT_FALSE(replacement.error().isEmpty());
    // "a" was staged before the refusals; discard must undo it too.
    replacement.discard();
    EXPECT_EQ(read(m_dst + "/a"), QByteArray("old a"));
    EXPECT_EQ(strays({"a", "Resources", "folder"}), QStringList());
    // The sources stay where they were, including "a", whose stage succeeded.
    EXPECT_EQ(QDir(m_src).entryList(QDir::Files | QDir::Hidden), QStringList({"a", "b"}));
}

TEST_F(FileReplacementTest, UncommittedStagesAreRemoved)
{
    ASSERT_TRUE(put(m_src + "/a", "new a"));
    {
        // Destroyed without commit or discard.
        FileReplacement replacement(m_dst);
        ASSERT_TRUE(replacement.stage(m_src + "/a", m_dst + "/a", 0644));
    }
    EXPECT_EQ(strays({}), QStringList());
}

// A running program is replaced under it: it keeps running from the old file, and the
// name holds the whole new one.
TEST_F(FileReplacementTest, AFileInUseIsReplacedWhole)
{
    // A copy of sleep is run from the install folder. Writing into a file that is being executed
    // fails on Linux, so a commit that succeeds here must put a new file under the name.
    ASSERT_TRUE(QFile::copy("/bin/sleep", m_dst + "/prog"));
    QProcess running;
    running.start(m_dst + "/prog", {"30"});
    ASSERT_TRUE(running.waitForStarted(10000));

    const QByteArray fresh(200000, 'n');
    ASSERT_TRUE(put(m_src + "/prog", fresh, 0755));
    FileReplacement replacement(m_dst);
    ASSERT_TRUE(replacement.stage(m_src + "/prog", m_dst + "/prog", 0755));
    ASSERT_TRUE(replacement.commit()) << replacement.error().toStdString();
    EXPECT_EQ(read(m_dst + "/prog"), fresh);
    EXPECT_EQ(running.state(), QProcess::Running);
    // Kill and wait, so the program does not outlive the case.
    running.kill();
    running.waitForFinished(10000);
}

struct LinkedFolderCase
{
    const char* label;
    const char* link;   // a link in the install folder to the outside folder
    const char* target; // the file staged through it
};

// gtest uses this to name the parameter in its output instead of dumping the struct's bytes.
void PrintTo(const LinkedFolderCase& c, std::ostream* os)
{
    *os << c.label;
}

class LinkedFolder : public FileReplacementTest, public ::testing::WithParamInterface<LinkedFolderCase>
{
};

// A target reached through a linked folder would be written wherever the link points:
// refused before anything is written there, and the staged files go.
TEST_P(LinkedFolder, IsRefusedWithNothingWrittenOutside)
{
    const QString outside = TestEnvironment::home() + "/outside";
    ASSERT_TRUE(put(outside + "/a.png", "outside file"));
    ASSERT_TRUE(put(m_src + "/new", "new"));
    const QString link = m_dst + "/" + GetParam().link;
    // The link may be nested, as in "lib/plugins", so its parent folder is made first.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(link).absolutePath()));
    ASSERT_TRUE(QFile::link(outside, link));

    FileReplacement replacement(m_dst);
    // One good stage comes first, so the case also checks that the refusal and discard remove an
    // earlier stage.
    ASSERT_TRUE(replacement.stage(m_src + "/new", m_dst + "/first", 0644));
    EXPECT_FALSE(replacement.stage(m_src + "/new", m_dst + "/" + GetParam().target, 0644));
    EXPECT_TRUE(replacement.error().contains("link")) << replacement.error().toStdString();
    replacement.discard();
    // In "FolderOnTheWay" the folder "sub" does not exist beyond the link, so the refusal must
    // come before any folder is made there.
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"a.png"}));
    EXPECT_EQ(read(outside + "/a.png"), QByteArray("outside file"));
    EXPECT_FALSE(QFile::exists(m_dst + "/first"));
}

// The test name comes from each case's label.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkedFolder,
    ::testing::Values(LinkedFolderCase{"TopFolder", "Resources", "Resources/a.png"},
                      LinkedFolderCase{"NestedFolder", "lib/plugins", "lib/plugins/a.png"},
                      LinkedFolderCase{"FolderOnTheWay", "lib/plugins", "lib/plugins/sub/a.png"}),
    [](const ::testing::TestParamInfo<LinkedFolderCase>& info) { return std::string(info.param.label); });

// A run killed after staging leaves its temporaries; the next one finds them by name, at
// any depth, and leaves everything else alone, links and what they point to included.
TEST_F(FileReplacementTest, LeftoversOfAKilledRunAreFoundAndRemoved)
{
    const QString outside = TestEnvironment::home() + "/outside";
    // A name shaped like a leftover, reachable only through the link "linked"; it must survive, so
    // the search does not follow links.
    ASSERT_TRUE(put(outside + "/.a.png.new-AbCdEf", "not ours"));
    ASSERT_TRUE(QFile::link(outside, m_dst + "/linked"));
    ASSERT_TRUE(put(m_dst + "/keep.txt", "keep"));
    // These two differ from a temporary's name, by a suffix of eight characters instead of six and
    // by having nothing before ".new-"; both are expected to stay.
    ASSERT_TRUE(put(m_dst + "/.keep.new-toolong1", "keep"));
    ASSERT_TRUE(put(m_dst + "/.new-AbCdEf", "keep"));
    ASSERT_TRUE(put(m_src + "/a", "new a"));
    ASSERT_TRUE(put(m_src + "/b", "new b"));

    // A child that stages and is killed before it commits or discards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // SIGKILL skips destructors, so the child's temporaries stay. If staging fails, _exit(1)
    // leaves without running the test framework in the child, and the parent fails on the exit
    // status.
    if (child == 0) {
        FileReplacement replacement(m_dst);
        const bool staged = replacement.stage(m_src + "/a", m_dst + "/a", 0644) &&
                            replacement.stage(m_src + "/b", m_dst + "/deep/er/b", 0644);
        if (staged)
            ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not stage";
    // One stray at the top: the temporary for "a"; the one for "b" sits inside "deep/er".
    EXPECT_EQ(strays({"keep.txt", ".keep.new-toolong1", ".new-AbCdEf", "linked", "deep"}).size(), 1);

    // Two removed: the temporary at the top and the one in "deep/er".
    EXPECT_EQ(FileReplacement::removeLeftovers(m_dst), 2);
    EXPECT_EQ(strays({"keep.txt", ".keep.new-toolong1", ".new-AbCdEf", "linked", "deep"}), QStringList());
    EXPECT_EQ(QDir(m_dst + "/deep/er").entryList(QDir::Files | QDir::Hidden), QStringList());
    EXPECT_TRUE(QFile::exists(outside + "/.a.png.new-AbCdEf"));
}

} // namespace

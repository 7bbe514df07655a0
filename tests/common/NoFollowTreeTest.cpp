/*
 * Tests NoFollowTree's removal of whole trees, opening of folders and removal of matching files,
 * none of which may pass through a symbolic link. Each case builds a tree under home/tree that
 * holds links into home/outside. After the call, expectOutsideWhole checks that the link targets
 * still hold their content.
 */
#include "NoFollowTree.h"

#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using TestFiles::put;
using TestFiles::read;

// A folder to clear and, outside it, a folder and a file that links in it point to.
class NoFollowTreeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both folders lie under the test home, so each case starts from its own fresh location.
        m_tree = TestEnvironment::home() + "/tree";
        m_outside = TestEnvironment::home() + "/outside";
        ASSERT_TRUE(put(m_outside + "/keep/deep.txt", "deep"));
        ASSERT_TRUE(put(m_outside + "/keep.txt", "keep"));
    }

    void expectOutsideWhole() const
    {
        EXPECT_EQ(read(m_outside + "/keep/deep.txt"), QByteArray("deep"));
        EXPECT_EQ(read(m_outside + "/keep.txt"), QByteArray("keep"));
    }

    static bool exists(const QString& path)
    {
        // QFileInfo::exists follows a link and gives false for one whose target is missing, so
        // isSymLink is checked too; a dangling link counts as present.
        return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
    }

    QString m_tree;
    QString m_outside;
};

TEST_F(NoFollowTreeTest, RemovesATreeWithItsLinksButNotWhatTheyPointTo)
{
    ASSERT_TRUE(put(m_tree + "/a/b/c.txt", "c"));
    ASSERT_TRUE(put(m_tree + "/.hidden", "h"));
    // One link points to a folder and one to a file outside. A third dangles, since removal must
    // delete a link whatever its target.
    ASSERT_TRUE(QFile::link(m_outside, m_tree + "/a/folder-link"));
    ASSERT_TRUE(QFile::link(m_outside + "/keep.txt", m_tree + "/file-link"));
    ASSERT_TRUE(QFile::link(m_tree + "/missing", m_tree + "/dangling"));
    EXPECT_TRUE(NoFollowTree::removeAll(m_tree));
    EXPECT_FALSE(exists(m_tree));
    expectOutsideWhole();
}

// The folder itself replaced by a link: the link goes, the folder it names stays whole.
TEST_F(NoFollowTreeTest, AFolderThatIsALinkIsRemovedAsALink)
{
    // The tree path itself is made a link, so removeAll meets a link before any folder.
    ASSERT_TRUE(QFile::link(m_outside, m_tree));
    EXPECT_TRUE(NoFollowTree::removeAll(m_tree));
    EXPECT_FALSE(exists(m_tree));
    expectOutsideWhole();
}

TEST_F(NoFollowTreeTest, NothingThereIsNothingToRemove)
{
    // A missing path counts as success: there is nothing left to remove.
    EXPECT_TRUE(NoFollowTree::removeAll(m_tree));
    // A plain file at the path is removed as well, so removeAll does not demand a folder.
    ASSERT_TRUE(put(m_tree, "a file"));
    EXPECT_TRUE(NoFollowTree::removeAll(m_tree));
    EXPECT_FALSE(exists(m_tree));
}

TEST_F(NoFollowTreeTest, OpensFoldersOnlyWithoutALinkOnTheWay)
{
    ASSERT_TRUE(QDir().mkpath(m_tree + "/real/sub"));
    ASSERT_TRUE(QFile::link(m_outside, m_tree + "/real/link"));
    ASSERT_TRUE(put(m_tree + "/file", "f"));
    // Tests only whether openFolder gives a usable handle; create asks it to make missing folders.
    const auto opens = [this](const QString& relative, bool create) {
        return NoFollowTree::openFolder(m_tree, relative, create).valid();
    };
    EXPECT_TRUE(opens("real/sub", false));
    EXPECT_TRUE(opens("", false));
    // A link as the last component is refused, even though it names a real folder.
    EXPECT_FALSE(opens("real/link", false));
    // Even with create set, no folder is made through a link part way along the path.
    EXPECT_FALSE(opens("real/link/keep", true));
    // A ".." component is refused although the path resolves back inside the tree.
    EXPECT_FALSE(opens("real/../real", false));
    // A file where a folder is expected fails even with create.
    EXPECT_FALSE(opens("file", true));
    EXPECT_FALSE(opens("new/folder", false));
    // Without create, a missing folder fails and nothing is made on the way.
    EXPECT_FALSE(exists(m_tree + "/new"));
    EXPECT_TRUE(opens("new/folder", true));
    EXPECT_TRUE(QFileInfo(m_tree + "/new/folder").isDir());
    // The outside folder holds only its two entries, so nothing was created through the link.
    EXPECT_EQ(QDir(m_outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"keep", "keep.txt"}));
}

TEST_F(NoFollowTreeTest, RemovesMatchingFilesWithoutEnteringLinkedFolders)
{
    ASSERT_TRUE(put(m_tree + "/x.tmp", "x"));
    ASSERT_TRUE(put(m_tree + "/a/b/y.tmp", "y"));
    ASSERT_TRUE(put(m_tree + "/a/keep.txt", "k"));
    ASSERT_TRUE(put(m_outside + "/z.tmp", "z"));
    ASSERT_TRUE(QFile::link(m_outside, m_tree + "/a/link"));
    ASSERT_TRUE(QFile::link(m_outside + "/z.tmp", m_tree + "/l.tmp"));
    const int removed =
        NoFollowTree::removeFiles(m_tree, [](const QString& name) { return name.endsWith(".tmp"); });
    // Two plain files match: x.tmp and a/b/y.tmp. l.tmp is a link and is not counted, and z.tmp
    // lies behind a/link, which is not entered.
    EXPECT_EQ(removed, 2);
    EXPECT_FALSE(exists(m_tree + "/x.tmp"));
    EXPECT_FALSE(exists(m_tree + "/a/b/y.tmp"));
    EXPECT_TRUE(exists(m_tree + "/a/keep.txt"));
    EXPECT_TRUE(exists(m_tree + "/l.tmp")) << "a link is no plain file";
    EXPECT_EQ(read(m_outside + "/z.tmp"), QByteArray("z"));
}

} // namespace

/*
 * Tests TempRoot, which gives a per-user private folder under the temporary location, normally
 * named vesk- followed by the effective user id, created with mode 0700. A folder of the user's
 * own that is too open is tightened. When a link, a file or another user's folder holds the usual
 * name, a different private folder is used instead, without touching what sits at that name. The
 * same path is returned again within the process.
 */
#include "TempRoot.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString base()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}

QString usualName()
{
    // The effective user id makes the name differ per user.
    return QDir(base()).filePath(QStringLiteral("vesk-%1").arg(geteuid()));
}

mode_t modeOf(const QString& path)
{
    struct stat st;
    // A failed lstat fails the test here instead of passing silently.
    EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &st), 0);
    return st.st_mode & 0777;
}

TEST(TempRootTest, CreatesAPrivateFolderUnderTheTemporaryLocation)
{
    const QString root = TempRoot::path();
    EXPECT_EQ(root, usualName());
    EXPECT_EQ(modeOf(root), 0700u);
    // isPrivateDir is checked on the folder that path() returned.
    EXPECT_TRUE(TempRoot::isPrivateDir(root));
    // A second call finds the same folder.
    EXPECT_EQ(TempRoot::path(), root);
    EXPECT_EQ(TempRoot::filePath("veskpublishlogs/x.log"), root + "/veskpublishlogs/x.log");
}

TEST(TempRootTest, TightensAnOwnFolderThatOthersCouldEnter)
{
    ASSERT_TRUE(QDir().mkpath(usualName()));
    // The folder starts open to others (0755), so the 0700 after path() shows it was tightened.
    chmod(QFile::encodeName(usualName()).constData(), 0755);
    EXPECT_EQ(TempRoot::path(), usualName());
    EXPECT_EQ(modeOf(usualName()), 0700u);
}

TEST(TempRootTest, NeverFollowsALinkPlantedAtTheUsualName)
{
    const QString target = QDir(base()).filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(target));
    // The target is made 0755 so that any tightening through the link would show on it.
    chmod(QFile::encodeName(target).constData(), 0755);
    ASSERT_TRUE(QFile::link(target, usualName()));

    const QString root = TempRoot::path();
    ASSERT_FALSE(root.isEmpty());
    EXPECT_NE(root, usualName());
    EXPECT_TRUE(TempRoot::isPrivateDir(root));
    EXPECT_EQ(modeOf(target), 0755u) << "the link's target must stay untouched";
    // The fallback is stable within the process.
    EXPECT_EQ(TempRoot::path(), root);
}

TEST(TempRootTest, AFileAtTheUsualNameLeadsToAFreshFolder)
{
    QFile f(usualName());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // ensureUnder is given the base directly, so the plain file at the usual name is met.
    const QString root = TempRoot::ensureUnder(base());
    ASSERT_FALSE(root.isEmpty());
    EXPECT_NE(root, usualName());
    EXPECT_TRUE(TempRoot::isPrivateDir(root));
}

TEST(TempRootTest, AFolderOfAnotherUserIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    ASSERT_TRUE(QDir().mkpath(usualName()));
    // chown to another id needs root, which is why the case is skipped otherwise.
    ASSERT_EQ(chown(QFile::encodeName(usualName()).constData(), 65534, 65534), 0);
    chmod(QFile::encodeName(usualName()).constData(), 0700);
    const QString root = TempRoot::ensureUnder(base());
    ASSERT_FALSE(root.isEmpty());
    EXPECT_NE(root, usualName());
}

TEST(TempRootTest, NoBaseGivesNoRoot)
{
    EXPECT_TRUE(TempRoot::ensureUnder(QString()).isEmpty());
    // An empty base or one that does not exist gives an empty path rather than creating the base.
    EXPECT_TRUE(TempRoot::ensureUnder(base() + "/does/not/exist").isEmpty());
}

} // namespace

/*
 * Tests PatchFolder, which names where the patch is kept and removes a recorded patch file. Cases
 * rename the program, so the fixture saves and restores its name and organization and creates
 * home/data/update as the patch folder. removeRecorded may delete only a file that sits directly
 * in that folder, even when the path to it runs through a link to the folder. Missing input
 * deletes nothing.
 */
#include "PatchFolder.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Creates missing parent folders and writes one byte, so the file exists for the test.
bool put(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
}

// Restores the program's identity after a case that takes another one.
class PatchFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_name = QCoreApplication::applicationName();
        m_organization = QCoreApplication::organizationName();
        m_folder = TestEnvironment::home() + "/data/update";
        ASSERT_TRUE(QDir().mkpath(m_folder));
    }

    void TearDown() override
    {
        QCoreApplication::setApplicationName(m_name);
        QCoreApplication::setOrganizationName(m_organization);
    }

    QString m_name;
    QString m_organization;
    QString m_folder;
};

// The updater deletes the patch where the main program keeps it, though its own
// application-data location differs by its name.
TEST_F(PatchFolderTest, IsTheMainProgramsFolderForBothPrograms)
{
    // Runs with an organization and without one, since both are part of the application-data
    // location.
    for (const char* organization : {"Vesk", ""}) {
        QCoreApplication::setOrganizationName(QString::fromLatin1(organization));
        QCoreApplication::setApplicationName("VeskPublisher");
        // The expected folder is taken under the main program's name, then asked of both programs.
        const QString mainProgram =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/update");
        EXPECT_EQ(PatchFolder::defaultPath(), mainProgram);
        QCoreApplication::setApplicationName("VeskUpdater");
        EXPECT_EQ(PatchFolder::defaultPath(), mainProgram);
    }
}

struct RecordedCase
{
    const char* label;
    const char* file; // relative to the home folder
    bool removed;
};

void PrintTo(const RecordedCase& c, std::ostream* os)
{
    *os << c.label;
}

class RecordedPatch : public PatchFolderTest, public ::testing::WithParamInterface<RecordedCase>
{
};

TEST_P(RecordedPatch, IsDeletedOnlyInThePatchFolder)
{
    const QString home = TestEnvironment::home();
    ASSERT_TRUE(put(home + "/data/update/patch.zip"));
    ASSERT_TRUE(put(home + "/data/patch.zip"));
    ASSERT_TRUE(put(home + "/data/update/sub/patch.zip"));
    ASSERT_TRUE(put(home + "/notes.txt"));
    // via is a link to the patch folder, so via/patch.zip reaches the real file through it.
    ASSERT_EQ(
        ::symlink(QFile::encodeName(m_folder).constData(), QFile::encodeName(home + "/via").constData()), 0);

    const QString file = home + QLatin1Char('/') + QString::fromLatin1(GetParam().file);
    // The real path is taken before removal, because canonicalFilePath gives an empty string once
    // the file is gone; checking it afterwards tells whether the file at its true place was
    // deleted.
    const QString real = QFileInfo(file).canonicalFilePath();
    EXPECT_EQ(PatchFolder::removeRecorded(m_folder, file), GetParam().removed);
    EXPECT_EQ(QFile::exists(real), !GetParam().removed);
}

// Only a direct child of the folder is removed, including through the link. Climbing out with
// "..", a subfolder, the parent folder and a user file are all refused.
INSTANTIATE_TEST_SUITE_P(Paths, RecordedPatch,
                         ::testing::Values(RecordedCase{"InTheFolder", "data/update/patch.zip", true},
                                           RecordedCase{"ThroughALinkToTheFolder", "via/patch.zip", true},
                                           RecordedCase{"BesideTheFolder", "data/patch.zip", false},
                                           RecordedCase{"ClimbingOut", "data/update/../patch.zip", false},
                                           RecordedCase{"InASubfolder", "data/update/sub/patch.zip", false},
                                           RecordedCase{"AUserFile", "notes.txt", false}),
                         [](const ::testing::TestParamInfo<RecordedCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(PatchFolderTest, NoFolderOrNoFileDeletesNothing)
{
    const QString file = TestEnvironment::home() + "/notes.txt";
    ASSERT_TRUE(put(file));
    // An empty folder, a folder that does not exist and an empty file path each delete nothing,
    // and the user file survives all three.
    EXPECT_FALSE(PatchFolder::removeRecorded(QString(), file));
    EXPECT_FALSE(PatchFolder::removeRecorded(TestEnvironment::home() + "/missing", file));
    EXPECT_FALSE(PatchFolder::removeRecorded(m_folder, QString()));
    EXPECT_TRUE(QFile::exists(file));
}

} // namespace

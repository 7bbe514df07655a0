#include "UpdateApplier.h"

#include "LogCapture.h"
#include "PatchZip.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "UpdaterFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

using TestFiles::put;
using TestFiles::read;

// The updater's work driven in-process over a temporary install folder with a stand-in
// VeskPublisher that records that it was started.
class UpdateApplierTest : public UpdaterFixture
{
protected:
    void apply() { UpdateApplier(m_install, m_unzip, m_patchFolder).applyPendingUpdate(); }
};

TEST_F(UpdateApplierTest, AppliesThePatchClearsTheRecordAndStartsTheProgram)
{
    LogCapture log;
    const QByteArray zip = PatchZip::build({
        PatchZip::folder("Resources/"),
        PatchZip::file("Resources/a.png", "new png"),
        PatchZip::file("VeskPublisher", publisherScript("new"), 0755),
        PatchZip::file("VeskUpdater", "updater from the patch", 0755),
        PatchZip::folder("sub/"),
        PatchZip::file("sub/VeskUpdater", "nested updater"),
        PatchZip::file("lib/libnew.so", "library"),
    });
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    QSettings(m_ini, QSettings::IniFormat).setValue("failed", "1.1.12");
    apply();

    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("new png"));
    EXPECT_EQ(read(m_install + "/Resources/old.png"), QByteArray("old png")) << "files not in the patch stay";
    EXPECT_FALSE(QSettings(m_ini, QSettings::IniFormat).contains("failed")) << "an older failure is past";
    EXPECT_EQ(read(m_install + "/lib/libnew.so"), QByteArray("library"));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("new"));
    EXPECT_EQ(modeOf(m_install + "/VeskPublisher"), 0755u);
    EXPECT_EQ(read(m_install + "/VeskUpdater"), QByteArray("running updater")) << "never replaced";
    EXPECT_FALSE(QFile::exists(m_install + "/sub/VeskUpdater"));
    EXPECT_TRUE(log.contains("skip updater"));
    EXPECT_EQ(strays(), QStringList());

    expectRecordCleared();
    // The program started next checks that it is the version the patch was for.
    EXPECT_EQ(value("applied"), QStringLiteral("1.2.0"));
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_FALSE(QFile::exists(m_unzip));
    EXPECT_TRUE(waitForStart("new"));
}

TEST_F(UpdateApplierTest, AnUpperCaseDigestMatchesToo)
{
    const QByteArray zip = PatchZip::build({PatchZip::file("VeskPublisher", publisherScript("new"), 0755)});
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip).toUpper());
    apply();
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("new"));
    EXPECT_TRUE(waitForStart("new"));
}

struct NothingPendingCase
{
    const char* label;
    int kind; // 0 no update.ini, 1 flag false, 2 flag true without the patch
};

void PrintTo(const NothingPendingCase& c, std::ostream* os)
{
    *os << c.label;
}

class NothingPending : public UpdateApplierTest, public ::testing::WithParamInterface<NothingPendingCase>
{
};

TEST_P(NothingPending, OnlyClearsTheFlagAndStartsTheProgram)
{
    const QByteArray zip = PatchZip::build({PatchZip::file("VeskPublisher", publisherScript("new"), 0755)});
    const int kind = GetParam().kind;
    if (kind != 2) {
        ASSERT_TRUE(writePatch(zip));
    }
    if (kind == 1) {
        QSettings ini(m_ini, QSettings::IniFormat);
        ini.setValue("update", false);
        ini.setValue("target", m_patch);
        ini.setValue("md5", PatchZip::md5(zip));
    }
    if (kind == 2)
        recordPending(PatchZip::md5(zip));
    apply();
    EXPECT_TRUE(read(m_ini).contains("update=false"));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("old"));
    if (kind == 1) {
        EXPECT_TRUE(QFile::exists(m_patch));
        EXPECT_EQ(value("target"), m_patch) << "nothing else is touched";
    }
    EXPECT_TRUE(waitForStart("old"));
}

INSTANTIATE_TEST_SUITE_P(States, NothingPending,
                         ::testing::Values(NothingPendingCase{"NoUpdateIni", 0},
                                           NothingPendingCase{"FlagFalse", 1},
                                           NothingPendingCase{"PatchMissing", 2}),
                         [](const ::testing::TestParamInfo<NothingPendingCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(UpdateApplierTest, APatchThatDoesNotMatchItsDigestIsDeletedUnapplied)
{
    for (const QString& md5 : {PatchZip::md5("other"), QString()}) {
        const QByteArray zip =
            PatchZip::build({PatchZip::file("VeskPublisher", publisherScript("new"), 0755)});
        ASSERT_TRUE(writePatch(zip));
        recordPending(md5);
        apply();
        EXPECT_FALSE(QFile::exists(m_patch));
        EXPECT_TRUE(read(m_ini).contains("update=false"));
        EXPECT_EQ(value("newest"), QStringLiteral("1.2.0")) << "the other keys keep their values";
        EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("old"));
        EXPECT_FALSE(QFile::exists(m_unzip));
        EXPECT_TRUE(waitForStart("old"));
        QFile::remove(m_started);
    }
}

// "update.ini" may have been edited or come from another installation: a patch it names
// outside the main program's patch folder is neither applied nor deleted, even when its
// digest matches.
TEST_F(UpdateApplierTest, APatchOutsideThePatchFolderIsLeftAlone)
{
    const QString elsewhere = TestEnvironment::home() + "/documents/patch.zip";
    const QByteArray zip = PatchZip::build({PatchZip::file("Resources/a.png", "new png")});
    ASSERT_TRUE(put(elsewhere, zip));
    recordPending(PatchZip::md5(zip));
    QSettings(m_ini, QSettings::IniFormat).setValue("target", elsewhere);
    apply();
    EXPECT_EQ(read(elsewhere), zip);
    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("old png"));
    EXPECT_TRUE(read(m_ini).contains("update=false"));
    EXPECT_TRUE(waitForStart("old"));
}

struct UnusableCase
{
    const char* label;
    int kind; // 0 damaged data, 1 not a zip, 2 zip-slip, 3 symbolic link, 4 absolute name
};

void PrintTo(const UnusableCase& c, std::ostream* os)
{
    *os << c.label;
}

class UnusablePatch : public UpdateApplierTest, public ::testing::WithParamInterface<UnusableCase>
{
};

// The install folder stays as it was and nothing lands anywhere else; the record is
// cleared and the patch removed, so the next start runs normally.
TEST_P(UnusablePatch, LeavesTheInstallFolderAsItWas)
{
    LogCapture log;
    QList<PatchZip::Entry> entries{PatchZip::file("VeskPublisher", publisherScript("new"), 0755),
                                   PatchZip::file("Resources/a.png", "new-png-bytes")};
    switch (GetParam().kind) {
    case 2:
        entries << PatchZip::file("../../escaped.txt", "x");
        break;
    case 3:
        entries.prepend(PatchZip::symlink("Resources", m_install.toUtf8() + "/.."));
        break;
    case 4:
        entries << PatchZip::file(TestEnvironment::home() + "/escaped.txt", "x");
        break;
    }
    QByteArray zip = PatchZip::build(entries);
    if (GetParam().kind == 0)
        zip = PatchZip::damaged(zip, "new-png-bytes");
    if (GetParam().kind == 1)
        zip = "PK\x03\x04 not really";
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    apply();

    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("old"));
    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("old png"));
    EXPECT_FALSE(QFile::exists(TestEnvironment::home() + "/escaped.txt"));
    EXPECT_FALSE(QFile::exists(TestEnvironment::home() + "/a.png"));
    EXPECT_EQ(strays(), QStringList());
    EXPECT_TRUE(log.contains("patch not unpacked:"));
    expectRecordCleared();
    EXPECT_EQ(value("failed"), QStringLiteral("1.2.0"));
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_FALSE(QFile::exists(m_unzip));
    EXPECT_TRUE(waitForStart("old"));
}

INSTANTIATE_TEST_SUITE_P(Patches, UnusablePatch,
                         ::testing::Values(UnusableCase{"DamagedData", 0}, UnusableCase{"NotAZip", 1},
                                           UnusableCase{"ZipSlip", 2}, UnusableCase{"SymbolicLink", 3},
                                           UnusableCase{"AbsoluteName", 4}),
                         [](const ::testing::TestParamInfo<UnusableCase>& info) {
                             return std::string(info.param.label);
                         });

// A file that cannot take its new version stops the whole patch before any file changes:
// never half old, half new.
TEST_F(UpdateApplierTest, AFileThatCannotBeReplacedLeavesEveryFileOld)
{
    LogCapture log;
    ASSERT_TRUE(put(m_install + "/data", "a file where the patch has a folder"));
    const QByteArray zip =
        PatchZip::build({PatchZip::file("VeskPublisher", publisherScript("new"), 0755),
                         PatchZip::file("Resources/a.png", "new png"), PatchZip::file("data/x.txt", "x")});
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    // A mark of an earlier patch that no program has checked yet is no longer true.
    QSettings(m_ini, QSettings::IniFormat).setValue("applied", "1.1.12");
    apply();
    EXPECT_TRUE(log.contains("install folder left as it was:"));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("old"));
    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("old png"));
    EXPECT_EQ(read(m_install + "/data"), QByteArray("a file where the patch has a folder"));
    EXPECT_EQ(strays(), QStringList());
    expectRecordCleared();
    // The same patch would fail the same way: the update check does not fetch it again.
    EXPECT_EQ(value("failed"), QStringLiteral("1.2.0"));
    EXPECT_FALSE(QSettings(m_ini, QSettings::IniFormat).contains("applied"));
    EXPECT_TRUE(log.contains("update to \"1.2.0\" failed, not fetched again until a newer version"));
    EXPECT_TRUE(waitForStart("old"));
}

// A replacement cut short (here a folder takes a file's place between staging and
// renaming; in life a crash or a power loss) leaves the old main program, which finds the
// record still pending at its next start and hands the patch over again.
TEST_F(UpdateApplierTest, TheMainProgramIsPutInPlaceLast)
{
    ASSERT_TRUE(put(m_unzip + "/VeskPublisher", publisherScript("new"), 0755));
    ASSERT_TRUE(put(m_unzip + "/data", "new data"));
    const QStringList unpacked{m_unzip + "/VeskPublisher", m_unzip + "/data", m_unzip + "/data/"};
    EXPECT_FALSE(UpdateApplier(m_install, m_unzip, m_patchFolder).replaceInstalledFiles(unpacked, m_unzip));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("old"));
    EXPECT_EQ(strays(), QStringList());
}

TEST_F(UpdateApplierTest, LeftoversOfAnEarlierRunAreNotInstalled)
{
    ASSERT_TRUE(put(m_unzip + "/stale.txt", "stale"));
    const QByteArray zip = PatchZip::build({PatchZip::file("Resources/a.png", "new png")});
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    apply();
    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("new png"));
    EXPECT_FALSE(QFile::exists(m_install + "/stale.txt"));
    EXPECT_TRUE(waitForStart("old"));
}

// What a run killed while staging left beside its targets, at any depth, goes with the
// next run; files that only look alike stay.
TEST_F(UpdateApplierTest, FilesStagedByAKilledRunAreRemoved)
{
    LogCapture log;
    ASSERT_TRUE(put(m_install + "/.VeskPublisher.new-QwErTy", "staged program", 0600));
    ASSERT_TRUE(put(m_install + "/Resources/.a.png.new-AbCdEf", "staged png", 0600));
    ASSERT_TRUE(put(m_install + "/Resources/deep/.x.so.new-ZzZzZz", "staged library", 0600));
    ASSERT_TRUE(put(m_install + "/notes.new-AbCdEf", "a file of the user's"));
    const QByteArray zip = PatchZip::build({PatchZip::file("Resources/a.png", "new png")});
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    apply();
    EXPECT_TRUE(log.contains("removed 3 files staged by an earlier run"));
    EXPECT_EQ(strays(), QStringList({m_install + "/notes.new-AbCdEf"}));
    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("new png"));
    EXPECT_TRUE(waitForStart("old"));
}

// The unzip folder replaced by a link: clearing it removes the link, never what it points
// to, and the patch is unpacked into a folder of its own.
TEST_F(UpdateApplierTest, AnUnzipFolderThatIsALinkIsNeverFollowed)
{
    const QString victim = TestEnvironment::home() + "/documents";
    ASSERT_TRUE(put(victim + "/letter.txt", "my letter"));
    ASSERT_TRUE(put(victim + "/sub/photo.jpg", "my photo"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(m_unzip).absolutePath()));
    ASSERT_TRUE(QFile::link(victim, m_unzip));
    const QByteArray zip = PatchZip::build({PatchZip::file("Resources/a.png", "new png")});
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    apply();
    EXPECT_EQ(read(victim + "/letter.txt"), QByteArray("my letter"));
    EXPECT_EQ(read(victim + "/sub/photo.jpg"), QByteArray("my photo"));
    EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"letter.txt", "sub"}));
    EXPECT_FALSE(QFileInfo(m_unzip).exists() || QFileInfo(m_unzip).isSymLink());
    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("new png"));
    EXPECT_TRUE(waitForStart("old"));
}

struct LinkedInstallCase
{
    const char* label;
    const char* link;  // a folder of the install folder that is a link to the outside
    const char* entry; // what the patch writes through it
    bool folderEntry;  // the archive lists the linked folder itself first
};

void PrintTo(const LinkedInstallCase& c, std::ostream* os)
{
    *os << c.label;
}

class LinkedInstallFolder : public UpdateApplierTest, public ::testing::WithParamInterface<LinkedInstallCase>
{
};

// A patch that would write through a linked folder of the install folder is refused
// whole: nothing lands outside, nothing inside changes, and the failure is remembered.
TEST_P(LinkedInstallFolder, RefusesThePatch)
{
    LogCapture log;
    const LinkedInstallCase& c = GetParam();
    const QString outside = TestEnvironment::home() + "/outside";
    ASSERT_TRUE(put(outside + "/a.png", "outside file"));
    const QString link = m_install + "/" + c.link;
    QDir(link).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(link).absolutePath()));
    ASSERT_TRUE(QFile::link(outside, link));

    QList<PatchZip::Entry> entries{PatchZip::file("VeskPublisher", publisherScript("new"), 0755)};
    if (c.folderEntry)
        entries << PatchZip::folder(QString::fromLatin1(c.link) + "/");
    entries << PatchZip::file(QString::fromLatin1(c.entry), "new png") << PatchZip::file("z.txt", "z");
    const QByteArray zip = PatchZip::build(entries);
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    apply();

    EXPECT_TRUE(log.contains("install folder left as it was:"));
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"a.png"}));
    EXPECT_EQ(read(outside + "/a.png"), QByteArray("outside file"));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("old"));
    EXPECT_FALSE(QFile::exists(m_install + "/z.txt"));
    EXPECT_EQ(strays(), QStringList());
    expectRecordCleared();
    EXPECT_EQ(value("failed"), QStringLiteral("1.2.0"));
    EXPECT_TRUE(waitForStart("old"));
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedInstallFolder,
    ::testing::Values(LinkedInstallCase{"FileInLinkedFolder", "Resources", "Resources/a.png", false},
                      LinkedInstallCase{"FolderEntryOfALink", "Resources", "Resources/b.png", true},
                      LinkedInstallCase{"NewFolderBelowALink", "Resources", "Resources/new/b.png", false},
                      LinkedInstallCase{"NestedLink", "lib/plugins", "lib/plugins/a.png", false}),
    [](const ::testing::TestParamInfo<LinkedInstallCase>& info) { return std::string(info.param.label); });

} // namespace

/*
 * Tests the start-up check that hands a recorded, verified patch to the updater. Each case writes
 * update.ini in a fresh install folder under the test home, places patch.zip in the patch folder
 * and installs an executable shell script as the updater. It then calls PendingUpdate::check and
 * inspects the record, the patch, the log and the file the script writes. check returns true only
 * in the cases where the updater was started; a stale, foreign, damaged or unhandled record is
 * cleared or narrowed, so that the next start runs normally.
 */
#include "PendingUpdate.h"

#include "LogCapture.h"
#include "PatchArchive.h"
#include "PatchZip.h"
#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using TestFiles::put;
using TestFiles::read;
using TestFiles::waitForFile;

// The start-up hand-over with a stand-in updater that records its arguments. The
// running version is 1.1.11.
class PendingUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QCoreApplication::setApplicationVersion(QStringLiteral("1.1.11"));
        const QString home = TestEnvironment::home();
        m_install = home + "/install";
        m_ini = m_install + "/update.ini";
        m_updater = m_install + "/VeskUpdater";
        m_backup = m_install + "/VeskUpdater.bak";
        m_patchFolder = home + "/data/update";
        m_patch = m_patchFolder + "/patch.zip";
        m_ran = home + "/updater-ran.txt";
        // Before every case a one-file zip is written as the patch and the current updater script
        // is installed.
        m_zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
        ASSERT_TRUE(put(m_patch, m_zip));
        ASSERT_TRUE(put(m_updater, updaterScript("current")));
    }

    QByteArray updaterScript(const char* which) const
    {
        // The script writes its tag and arguments to a .tmp file and then renames it, so
        // waitForFile never sees a half-written result.
        return QStringLiteral("#!/bin/sh\necho %1 \"$@\" > '%2.tmp' && mv '%2.tmp' '%2'\n")
            .arg(QString::fromLatin1(which), m_ran)
            .toUtf8();
    }

    // Files put through the fixture get mode 0755 so that scripts can run; the global ::put is
    // called where another mode or plain data is wanted.
    bool put(const QString& path, const QByteArray& bytes) { return ::put(path, bytes, 0755); }

    bool check() { return PendingUpdate::check(m_install, m_patchFolder); }

    // Writes the four keys a pending update needs; QSettings writes them to the file when ini goes
    // out of scope at the end of the method.
    void record(const QString& newest, const QString& md5)
    {
        QSettings ini(m_ini, QSettings::IniFormat);
        ini.setValue("target", m_patch);
        ini.setValue("update", true);
        ini.setValue("newest", newest);
        ini.setValue("md5", md5);
    }

    // A version above 1.1.11 with the md5 of the exact zip in place: a record that passes every
    // check.
    void recordNewer() { record("1.2.0", PatchZip::md5(m_zip)); }

    QString value(const char* key) const
    {
        return QSettings(m_ini, QSettings::IniFormat).value(key).toString();
    }

    void expectCleared()
    {
        // update=false must be written as such, while the three other keys only need to read back
        // empty, whether removed or blanked.
        EXPECT_TRUE(read(m_ini).contains("update=false")) << read(m_ini).toStdString();
        EXPECT_EQ(value("target"), QString());
        EXPECT_EQ(value("newest"), QString());
        EXPECT_EQ(value("md5"), QString());
    }

    QString m_install;
    QString m_ini;
    QString m_updater;
    QString m_backup;
    QString m_patchFolder;
    QString m_patch;
    QString m_ran;
    QByteArray m_zip;
};

TEST_F(PendingUpdateTest, WithoutARecordNothingIsWritten)
{
    EXPECT_FALSE(check());
    EXPECT_FALSE(QFile::exists(m_ini)) << "a missing file is not created";

    // A record that is not pending is left byte for byte, and the patch it does not name stays
    // too.
    ASSERT_TRUE(::put(m_ini, "[General]\nupdate=false\ntarget=/x\n"));
    EXPECT_FALSE(check());
    EXPECT_EQ(read(m_ini), QByteArray("[General]\nupdate=false\ntarget=/x\n"));
    EXPECT_TRUE(QFile::exists(m_patch));
}

struct StaleCase
{
    const char* label;
    const char* newest;
};

// Gives gtest the case label as the parameter's name in failure output.
void PrintTo(const StaleCase& c, std::ostream* os)
{
    *os << c.label;
}

class StaleRecord : public PendingUpdateTest, public ::testing::WithParamInterface<StaleCase>
{
};

TEST_P(StaleRecord, DeletesThePatchAndClearsTheRecord)
{
    LogCapture log;
    // Equal, lower by number (1.1.9 is below 1.1.11 though above it as text), empty and malformed
    // versions all count as not newer. The patch and the record go, and nothing is started.
    record(QString::fromLatin1(GetParam().newest), PatchZip::md5(m_zip));
    EXPECT_FALSE(check());
    EXPECT_FALSE(QFile::exists(m_patch));
    expectCleared();
    EXPECT_TRUE(log.contains("hasUpdate true"));
    EXPECT_TRUE(log.contains("current_version_int 16842763 newest_version_int"));
    EXPECT_FALSE(log.contains("start updater"));
}

INSTANTIATE_TEST_SUITE_P(Versions, StaleRecord,
                         ::testing::Values(StaleCase{"Equal", "1.1.11"}, StaleCase{"OlderByNumber", "1.1.9"},
                                           StaleCase{"Empty", ""}, StaleCase{"Malformed", "v2"}),
                         [](const ::testing::TestParamInfo<StaleCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(PendingUpdateTest, ANewerVerifiedPatchStartsTheUpdaterWithOurProcessId)
{
    LogCapture log;
    recordNewer();
    // The record is read before check, to show that check leaves it unchanged when it hands over.
    const QByteArray before = read(m_ini);
    EXPECT_TRUE(check());
    EXPECT_TRUE(log.contains("start updater. will self exit."));
    EXPECT_EQ(read(m_ini), before) << "the updater reads and clears the record";
    EXPECT_TRUE(QFile::exists(m_patch));
    ASSERT_TRUE(waitForFile(m_ran));
    // The script's first word is its tag and the rest are its arguments: the updater gets only
    // this process's id.
    EXPECT_EQ(read(m_ran), QStringLiteral("current %1\n").arg(QCoreApplication::applicationPid()).toUtf8());
}

// The updater is found in the install folder by its absolute path, never on the search path.
TEST_F(PendingUpdateTest, TheUpdaterIsNeverLookedUpOnTheSearchPath)
{
    const QString elsewhere = TestEnvironment::home() + "/bin";
    ASSERT_TRUE(put(elsewhere + "/VeskUpdater", updaterScript("impostor")));
    QFile::remove(m_updater);
    const QByteArray path = qgetenv("PATH");
    // The folder holding the planted script goes first on PATH, so a lookup by name would find it.
    qputenv("PATH", QFile::encodeName(elsewhere) + ":" + path);
    recordNewer();
    EXPECT_FALSE(check());
    qputenv("PATH", path);
    EXPECT_FALSE(QFile::exists(m_ran));
}

struct BadPatchCase
{
    const char* label;
    bool remove;
    bool wrongMd5;
};

void PrintTo(const BadPatchCase& c, std::ostream* os)
{
    *os << c.label;
}

class MissingOrDamagedPatch : public PendingUpdateTest, public ::testing::WithParamInterface<BadPatchCase>
{
};

// The updater would find nothing to apply and start the program again, which would start
// the updater again: the record goes instead.
TEST_P(MissingOrDamagedPatch, IsNotHandedOverAndTheRecordIsCleared)
{
    LogCapture log;
    recordNewer();
    // Missing removes the patch; DigestDiffers overwrites it, so its md5 no longer matches the
    // record.
    if (GetParam().remove)
        QFile::remove(m_patch);
    if (GetParam().wrongMd5) {
        ASSERT_TRUE(::put(m_patch, "tampered"));
    }
    EXPECT_FALSE(check());
    EXPECT_FALSE(log.contains("start updater"));
    EXPECT_FALSE(QFile::exists(m_patch));
    expectCleared();
    EXPECT_FALSE(check()) << "and the next start runs normally";
}

INSTANTIATE_TEST_SUITE_P(Patches, MissingOrDamagedPatch,
                         ::testing::Values(BadPatchCase{"Missing", true, false},
                                           BadPatchCase{"DigestDiffers", false, true}),
                         [](const ::testing::TestParamInfo<BadPatchCase>& info) {
                             return std::string(info.param.label);
                         });

struct ForeignTargetCase
{
    const char* label;
    const char* newest;
};

void PrintTo(const ForeignTargetCase& c, std::ostream* os)
{
    *os << c.label;
}

class ForeignTarget : public PendingUpdateTest, public ::testing::WithParamInterface<ForeignTargetCase>
{
};

// "update.ini" may have been edited or come from another installation: the record goes,
// but a file it names outside the patch folder is neither handed over nor deleted, even
// when its digest matches.
TEST_P(ForeignTarget, IsLeftWhereItIs)
{
    const QString document = TestEnvironment::home() + "/documents/notes.txt";
    ASSERT_TRUE(::put(document, "my notes"));
    // This resolves to home/data/patch.zip, outside the patch folder though reached through it,
    // and holds the real zip.
    const QString beside = m_patchFolder + "/../patch.zip";
    ASSERT_TRUE(::put(beside, m_zip));
    for (const QString& target : {document, beside}) {
        // The digest is computed from the target itself, so only its place can make check refuse
        // it. record first names the real patch, and the target key is then overwritten with the
        // foreign path.
        record(QString::fromLatin1(GetParam().newest), PatchArchive::md5Hex(target));
        QSettings(m_ini, QSettings::IniFormat).setValue("target", target);
        EXPECT_FALSE(check());
        expectCleared();
    }
    EXPECT_EQ(read(document), QByteArray("my notes"));
    EXPECT_EQ(read(beside), m_zip);
    // The real patch in the patch folder is not touched by a record that names another file.
    EXPECT_TRUE(QFile::exists(m_patch));
    EXPECT_FALSE(QFile::exists(m_ran));
}

INSTANTIATE_TEST_SUITE_P(Records, ForeignTarget,
                         ::testing::Values(ForeignTargetCase{"Stale", "1.1.11"},
                                           ForeignTargetCase{"Newer", "1.2.0"}),
                         [](const ::testing::TestParamInfo<ForeignTargetCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(PendingUpdateTest, AMissingUpdaterIsRestoredFromItsBackup)
{
    LogCapture log;
    recordNewer();
    QFile::remove(m_updater);
    ASSERT_TRUE(put(m_backup, updaterScript("backup")));
    // The restored updater is not started in the same call: check returns false and leaves
    // update=true, so only the next start hands over.
    EXPECT_FALSE(check());
    EXPECT_TRUE(log.contains("recover updater"));
    EXPECT_EQ(read(m_updater), updaterScript("backup"));
    EXPECT_FALSE(QFile::exists(m_backup));
    EXPECT_EQ(value("update"), QStringLiteral("true")) << "the next start tries again";
    EXPECT_EQ(value("newest"), QStringLiteral("1.2.0"));

    // And so it does, with the restored updater.
    EXPECT_TRUE(check());
    ASSERT_TRUE(waitForFile(m_ran));
    EXPECT_TRUE(read(m_ran).startsWith("backup "));
}

TEST_F(PendingUpdateTest, AnUpdaterThatCannotStartIsReplacedByItsBackup)
{
    recordNewer();
    // Text with mode 0644 cannot be run, so starting it fails and the backup takes its place.
    ASSERT_TRUE(::put(m_updater, "not a program", 0644));
    ASSERT_TRUE(put(m_backup, updaterScript("backup")));
    EXPECT_FALSE(check());
    EXPECT_EQ(read(m_updater), updaterScript("backup"));
    EXPECT_EQ(value("update"), QStringLiteral("true"));
}

struct NoBackupCase
{
    const char* label;
    int updater; // 0 missing, 1 not runnable, 2 a folder, 3 not runnable with its backup a second name of it
};

void PrintTo(const NoBackupCase& c, std::ostream* os)
{
    *os << c.label;
}

class UpdaterWithoutBackup : public PendingUpdateTest, public ::testing::WithParamInterface<NoBackupCase>
{
};

// Later starts stop trying; the rest of the record stays. The patch goes: nothing could
// apply it, and kept it would stop every later update check.
TEST_P(UpdaterWithoutBackup, ClearsThePendingFlagAndDropsThePatch)
{
    LogCapture log;
    recordNewer();
    QFile::remove(m_updater);
    if (GetParam().updater == 1) {
        ASSERT_TRUE(::put(m_updater, "not a program", 0644));
    }
    if (GetParam().updater == 2) {
        ASSERT_TRUE(QDir().mkpath(m_updater));
    }
    // What an updater swap that stopped before its last rename leaves: the backup is the
    // very file that cannot start, so there is nothing to go back to.
    if (GetParam().updater == 3) {
        ASSERT_TRUE(::put(m_updater, "not a program", 0644));
        // A hard link makes the backup the very same file as the broken updater.
        ASSERT_EQ(::link(QFile::encodeName(m_updater).constData(), QFile::encodeName(m_backup).constData()),
                  0);
    }
    EXPECT_FALSE(check());
    EXPECT_TRUE(read(m_ini).contains("update=false"));
    EXPECT_EQ(value("target"), m_patch);
    EXPECT_EQ(value("newest"), QStringLiteral("1.2.0"));
    EXPECT_EQ(value("md5"), PatchZip::md5(m_zip));
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_TRUE(log.contains("no updater to hand the update to; patch removed"));
    // A second check is also false, so nothing is retried.
    EXPECT_FALSE(check());
}

INSTANTIATE_TEST_SUITE_P(Updaters, UpdaterWithoutBackup,
                         ::testing::Values(NoBackupCase{"Missing", 0}, NoBackupCase{"NotRunnable", 1},
                                           NoBackupCase{"AFolder", 2},
                                           NoBackupCase{"BackupIsTheSameFile", 3}),
                         [](const ::testing::TestParamInfo<NoBackupCase>& info) {
                             return std::string(info.param.label);
                         });

struct AppliedCase
{
    const char* label;
    const char* applied; // the version the updater applied a patch for
    bool failed;         // the running 1.1.11 is below it
};

void PrintTo(const AppliedCase& c, std::ostream* os)
{
    *os << c.label;
}

class AppliedPatch : public PendingUpdateTest, public ::testing::WithParamInterface<AppliedCase>
{
};

// The first start after the updater applied a patch: a program still below the version the
// patch was for records that version as failed, so no later login fetches it again and no
// later start hands it over again. The mark goes either way, and nothing is handed over.
TEST_P(AppliedPatch, IsCheckedAgainstTheRunningVersionOnce)
{
    const AppliedCase& c = GetParam();
    LogCapture log;
    // No patch remains, as after a real application.
    QFile::remove(m_patch);
    {
        // What the updater leaves after applying a patch.
        QSettings ini(m_ini, QSettings::IniFormat);
        ini.setValue("update", false);
        ini.setValue("md5", QString());
        ini.setValue("target", QString());
        ini.setValue("newest", QString());
        ini.setValue("applied", QString::fromLatin1(c.applied));
    }
    EXPECT_FALSE(check());
    const QString line =
        QStringLiteral("update to %1 was applied but the program is still 1.1.11: %1 recorded "
                       "as failed, not fetched again until a newer version")
            .arg(QString::fromLatin1(c.applied));
    // The warning is expected only when the applied version is above 1.1.11 part by part: 1.1.12
    // and 1.1.100 are, 1.1.11, 1.1.9 and the malformed v2 are not.
    EXPECT_EQ(log.contains(QtWarningMsg, line), c.failed) << log.levelLines().join('\n').toStdString();
    QSettings ini(m_ini, QSettings::IniFormat);
    EXPECT_FALSE(ini.contains("applied"));
    // failed holds the applied version in the failed cases only; otherwise it reads back empty.
    EXPECT_EQ(ini.value("failed").toString(), c.failed ? QString::fromLatin1(c.applied) : QString());
    EXPECT_TRUE(read(m_ini).contains("update=false"));

    // A second check must leave update.ini byte for byte as it was, which shows the applied mark
    // was used up by the first one.
    const QByteArray after = read(m_ini);
    EXPECT_FALSE(check());
    EXPECT_EQ(read(m_ini), after) << "checked once";
    EXPECT_FALSE(QFile::exists(m_ran));
}

INSTANTIATE_TEST_SUITE_P(Versions, AppliedPatch,
                         ::testing::Values(AppliedCase{"StillBelow", "1.1.12", true},
                                           AppliedCase{"StillBelowByNumber", "1.1.100", true},
                                           AppliedCase{"Brought", "1.1.11", false},
                                           AppliedCase{"OlderByNumber", "1.1.9", false},
                                           AppliedCase{"Malformed", "v2", false}),
                         [](const ::testing::TestParamInfo<AppliedCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace

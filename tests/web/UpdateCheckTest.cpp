/*
 * Tests the update check at sign-in end to end against the local HTTPS web server. The check
 * fetches the update configuration, compares its version with the running 1.1.11, downloads the
 * patch to a partial file and verifies its md5. It then installs an updater found at the patch's
 * top with a backup and records the pending update in update.ini. Each case gets a fresh install
 * folder holding an old updater, starts a check with runCheck and waits for the whole chain
 * through WebTasks. It then reads the server's request log, the files and a LogCapture. Refused or
 * failed versions are kept in a failed key, so later checks skip them. TearDown waits for stray
 * tasks and restores the timeout, the patch size limit and the delay settings that cases change.
 */
#include "UpdateCheck.h"

#include "ChildProcess.h"
#include "DelaySettings.h"
#include "DeploySettings.h"
#include "HttpsClientConfig.h"
#include "LogCapture.h"
#include "LogHandler.h"
#include "PatchZip.h"
#include "PendingUpdate.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "VeskManager.h"
#include "WebServer.h"
#include "WebTasks.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

const QString kConfigPath = QStringLiteral("/static/pcupdate.json");
const QString kPatchPath = QStringLiteral("/static/patch.zip");
// UPDATE_CHECK_HELPER is the path of the helper program, given at build time, that runs one check
// as a second instance.
const QString kCheckHelper = QStringLiteral(UPDATE_CHECK_HELPER);

using TestFiles::put;
using TestFiles::read;

mode_t modeOf(const QString& path)
{
    struct stat st;
    // Gives only the permission bits, or 0 when the path cannot be stat'ed.
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

QJsonObject fault(const char* kind, const QJsonObject& more = {})
{
    QJsonObject f = more;
    // kind is inserted last, so it wins over any kind already in more.
    f.insert(QStringLiteral("kind"), QString::fromLatin1(kind));
    return f;
}

// The update check against the local HTTPS services, with a fresh install folder and
// patch folder per case. The running version is 1.1.11.
class UpdateCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QCoreApplication::setApplicationVersion(QStringLiteral("1.1.11"));
        ASSERT_TRUE(m_server.start()) << m_server.errorString().toStdString();
        m_places.installDir = TestEnvironment::home() + QStringLiteral("/install");
        m_places.patchFolder = TestEnvironment::home() + QStringLiteral("/data/update");
        QDir().mkpath(m_places.installDir);
        m_patch = m_places.patchFolder + QStringLiteral("/patch.zip");
        m_ini = m_places.installDir + QStringLiteral("/update.ini");
        m_updater = m_places.installDir + QStringLiteral("/VeskUpdater");
        ASSERT_TRUE(put(m_updater, "old updater", 0755));
        // The global timeout and patch limit are saved here, so TearDown can put back whatever a
        // case changes.
        m_timeout = HttpsClientConfig::timeout();
        m_patchLimit = UpdateCheck::maxPatchSize();
    }

    void TearDown() override
    {
        // Waiting first means no request of this case still runs while the settings are restored
        // or the next case starts.
        EXPECT_TRUE(WebTasks::waitForAll(60s));
        HttpsClientConfig::setTimeout(m_timeout);
        UpdateCheck::setMaxPatchSize(m_patchLimit);
        qunsetenv("VESK_DELAYS");
        DelaySettings::reload();
    }

    // Every request of this case ends at this deadline.
    static void setDeadline(int ms)
    {
        // The variable takes the form name=milliseconds, and the reload is what makes the new
        // value apply.
        qputenv("VESK_DELAYS", QByteArray(DelaySettings::kWebDeadline) + '=' + QByteArray::number(ms));
        DelaySettings::reload();
    }

    // The service's deploy.ini with the API base replaced.
    void useApiBase(const QString& base)
    {
        const QString ini = TestEnvironment::home() + QStringLiteral("/deploy-api.ini");
        QFile::remove(ini);
        // The current deploy.ini is copied rather than edited, and only api/base_url changes in
        // the copy. QSettings writes it when the block ends, before the variable is switched to
        // the copy.
        ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(qgetenv("VESK_DEPLOY_INI")), ini));
        {
            QSettings settings(ini, QSettings::IniFormat);
            settings.setValue(QStringLiteral("api/base_url"), base);
        }
        qputenv("VESK_DEPLOY_INI", QFile::encodeName(ini));
        DeploySettings::instance().reload();
    }

    // Starts a check and waits, bounded, until its chain has ended.
    void runCheck(bool expectStarted = true)
    {
        // checkUpdate only reports whether the chain started; the work goes on in the background,
        // so the wait is what lets the checks see its result.
        EXPECT_EQ(UpdateCheck::checkUpdate(m_places), expectStarted);
        ASSERT_TRUE(WebTasks::waitForAll(60s));
    }

    int patchRequests() { return m_server.requests(kPatchPath).size(); }

    // Nothing downloaded, kept or recorded.
    void expectNothingWritten()
    {
        EXPECT_FALSE(QFile::exists(m_patch));
        EXPECT_FALSE(QFile::exists(UpdateCheck::partialPath(m_patch)));
        // A failed check must not even create update.ini.
        EXPECT_FALSE(QFile::exists(m_ini));
        EXPECT_EQ(read(m_updater), QByteArray("old updater"));
        EXPECT_FALSE(QFile::exists(m_places.installDir + QStringLiteral("/VeskUpdater.bak")));
    }

    void expectRecorded(const QByteArray& zip, const QString& md5)
    {
        EXPECT_EQ(read(m_patch), zip);
        EXPECT_FALSE(QFile::exists(UpdateCheck::partialPath(m_patch)));
        const QString text = QString::fromUtf8(read(m_ini));
        EXPECT_TRUE(text.contains(QStringLiteral("update=true"))) << text.toStdString();
        QSettings ini(m_ini, QSettings::IniFormat);
        EXPECT_EQ(ini.value("target").toString(), m_patch);
        EXPECT_EQ(ini.value("newest").toString(), QStringLiteral("1.2.0"));
        EXPECT_EQ(ini.value("md5").toString(), md5);
    }

    WebServer m_server;
    UpdateCheck::Places m_places;
    QString m_patch;
    QString m_ini;
    QString m_updater;
    std::chrono::milliseconds m_timeout{};
    std::int64_t m_patchLimit = 0;
};

TEST_F(UpdateCheckTest, ANewerVersionIsDownloadedVerifiedAndRecorded)
{
    LogCapture log;
    const QByteArray zip =
        PatchZip::build({PatchZip::file("readme.txt", "hello"), PatchZip::folder("Resources/")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck();
    expectRecorded(zip, PatchZip::md5(zip));
    EXPECT_EQ(read(m_updater), QByteArray("old updater")) << "no updater in the patch";
    EXPECT_FALSE(QFile::exists(m_places.installDir + QStringLiteral("/VeskUpdater.bak")));
    EXPECT_TRUE(log.contains("content of update patch:"));
    EXPECT_TRUE(log.contains("update config - latestVersion - \"1.2.0\""));

    const QJsonArray config = m_server.requests(kConfigPath);
    // Exactly one configuration request, a GET with a JSON content type, and exactly one patch
    // download.
    ASSERT_EQ(config.size(), 1);
    EXPECT_EQ(config.at(0).toObject().value("method").toString(), QStringLiteral("GET"));
    EXPECT_EQ(config.at(0).toObject().value("headers").toObject().value("content-type").toString(),
              QStringLiteral("application/json"));
    EXPECT_EQ(patchRequests(), 1);
}

TEST_F(UpdateCheckTest, AWaitingPatchSkipsTheCheck)
{
    LogCapture log;
    // A patch that update.ini names as its pending target means the updater has not run yet: no
    // check starts and no request is sent.
    ASSERT_TRUE(put(m_patch, "waiting"));
    {
        QSettings ini(m_ini, QSettings::IniFormat);
        ini.setValue("target", m_patch);
        ini.setValue("update", true);
    }
    runCheck(false);
    EXPECT_TRUE(log.contains("patch.zip exists, skip check"));
    EXPECT_EQ(m_server.requests(kConfigPath).size(), 0);
    EXPECT_EQ(read(m_patch), QByteArray("waiting"));
}

struct NoUpdateCase
{
    const char* label;
    const char* newest; // set as the configuration's "newest" unless body is given
    const char* body;   // raw configuration body
    int status;         // a status fault on the configuration, 0 for none
    const char* logLine;
};

void PrintTo(const NoUpdateCase& c, std::ostream* os)
{
    *os << c.label;
}

class NoUpdate : public UpdateCheckTest, public ::testing::WithParamInterface<NoUpdateCase>
{
};

// No download starts and nothing is written; the log says why.
TEST_P(NoUpdate, DownloadsNothing)
{
    const NoUpdateCase& c = GetParam();
    LogCapture log;
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
    // Without newest, 9.9.9 is published, so a case that ignored its body or status would find an
    // update and the test would fail.
    ASSERT_TRUE(m_server.publishPatch(QString::fromLatin1(c.newest ? c.newest : "9.9.9"), zip));
    if (c.body) {
        ASSERT_TRUE(m_server.setUpdateConfigBody(QByteArray(c.body)));
    }
    if (c.status) {
        // The fault's body still names 9.9.9, so only the status can be what stops the download.
        ASSERT_TRUE(m_server.failNext(
            kConfigPath, fault("status", {{"status", c.status}, {"body", "{\"newest\":\"9.9.9\"}"}})));
    }
    runCheck();
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine))) << log.lines().join('\n').toStdString();
    EXPECT_EQ(patchRequests(), 0);
    expectNothingWritten();
}

// 1.1.9 is below 1.1.11 by number though above it as text. Broken JSON, a non-object and a
// non-string newest all count as no update, while HTTP errors log their status.
INSTANTIATE_TEST_SUITE_P(
    Configurations, NoUpdate,
    ::testing::Values(
        NoUpdateCase{"EqualVersion", "1.1.11", nullptr, 0, "no newer version update"},
        NoUpdateCase{"OlderVersionComparedByNumber", "1.1.9", nullptr, 0, "no newer version update"},
        NoUpdateCase{"MalformedVersion", "one.two.three", nullptr, 0, "no newer version update"},
        NoUpdateCase{"BrokenJson", nullptr, "{\"newest\": \"9.9.9\", \"url\": ", 0,
                     "no newer version update"},
        NoUpdateCase{"NotAnObject", nullptr, "[\"9.9.9\"]", 0, "no newer version update"},
        NoUpdateCase{"NewestNotAString", nullptr, "{\"newest\": 9}", 0, "no newer version update"},
        NoUpdateCase{"NotFound", nullptr, nullptr, 404, "CheckUpdateConfig err, 404"},
        NoUpdateCase{"ServerError", nullptr, nullptr, 500, "CheckUpdateConfig err, 500"}),
    [](const ::testing::TestParamInfo<NoUpdateCase>& info) { return std::string(info.param.label); });

TEST_F(UpdateCheckTest, AHangingConfigurationGivesUpAtTheTimeOut)
{
    LogCapture log;
    // The 1000 ms client timeout ends the hanging configuration request quickly.
    HttpsClientConfig::setTimeout(1000ms);
    ASSERT_TRUE(m_server.failNext(kConfigPath, fault("hang")));
    runCheck();
    EXPECT_TRUE(log.contains("fail to check update:"));
    expectNothingWritten();
}

TEST_F(UpdateCheckTest, AHugeConfigurationIsNotReadPastItsBound)
{
    LogCapture log;
    // A chunked body of 50,000,000 bytes must be given up at its bound instead of being read
    // whole.
    ASSERT_TRUE(
        m_server.failNext(kConfigPath, fault("huge", {{"size", 50 * 1000 * 1000}, {"framing", "chunked"}})));
    runCheck();
    EXPECT_TRUE(log.contains("fail to read update config:"));
    EXPECT_EQ(patchRequests(), 0);
    expectNothingWritten();
}

TEST_F(UpdateCheckTest, ADownloadThatFailsLeavesNothingAndTheNextLoginChecksAgain)
{
    LogCapture log;
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    // Only the next patch request fails; the second check finds the version still unrecorded and
    // downloads it.
    ASSERT_TRUE(m_server.failNext(kPatchPath, fault("status", {{"status", 500}, {"body", "oops"}})));
    runCheck();
    EXPECT_TRUE(log.contains("download update patch failed, 500"));
    expectNothingWritten();

    runCheck();
    expectRecorded(zip, PatchZip::md5(zip));
}

struct BrokenDownloadCase
{
    const char* label;
    const char* kind;
    QJsonObject fields;
};

void PrintTo(const BrokenDownloadCase& c, std::ostream* os)
{
    *os << c.label;
}

class BrokenDownload : public UpdateCheckTest, public ::testing::WithParamInterface<BrokenDownloadCase>
{
};

// A download that breaks off, hangs or grows past its bound never leaves a file that
// would make every later check skip.
TEST_P(BrokenDownload, LeavesNoFileBehind)
{
    LogCapture log;
    // A 1.5 s timeout ends the hang, and a 1 MiB patch limit cuts off the 200,000,000-byte bodies
    // while the real patch still fits.
    HttpsClientConfig::setTimeout(1500ms);
    UpdateCheck::setMaxPatchSize(1024 * 1024);
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", QByteArray(100000, 'r'))});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    ASSERT_TRUE(m_server.failNext(kPatchPath, fault(GetParam().kind, GetParam().fields)));
    runCheck();
    EXPECT_TRUE(log.contains("fail to download update patch:")) << log.lines().join('\n').toStdString();
    expectNothingWritten();

    // The second check has no fault armed and must succeed, so nothing the broken download left
    // behind blocks it.
    runCheck();
    expectRecorded(zip, PatchZip::md5(zip));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenDownload,
    ::testing::Values(
        BrokenDownloadCase{"Truncated", "truncate", {{"send_bytes", 5000}}},
        BrokenDownloadCase{"Reset", "reset", {}}, BrokenDownloadCase{"Hang", "hang", {}},
        BrokenDownloadCase{"HugeWithLength", "huge", {{"size", 200 * 1000 * 1000}}},
        BrokenDownloadCase{"HugeChunked", "huge", {{"size", 200 * 1000 * 1000}, {"framing", "chunked"}}},
        BrokenDownloadCase{"HugeUntilClose", "huge", {{"size", 200 * 1000 * 1000}, {"framing", "close"}}}),
    [](const ::testing::TestParamInfo<BrokenDownloadCase>& info) { return std::string(info.param.label); });

struct DigestCase
{
    const char* label;
    int kind; // 0 wrong, 1 empty, 2 upper case, 3 missing
    bool accepted;
};

void PrintTo(const DigestCase& c, std::ostream* os)
{
    *os << c.label;
}

class PatchDigest : public UpdateCheckTest, public ::testing::WithParamInterface<DigestCase>
{
};

TEST_P(PatchDigest, DecidesWhetherThePatchIsKept)
{
    // The patch carries an updater at its top, so whether it was accepted also shows in the
    // installed updater.
    const QByteArray zip = PatchZip::build({PatchZip::file("VeskUpdater", "new updater", 0755)});
    QString md5 = PatchZip::md5(zip);
    QJsonObject config{{"newest", "1.2.0"}, {"url", m_server.url(kPatchPath)}};
    // Wrong and empty digests are refused. An upper-case digest is accepted, so the comparison
    // ignores case. Kind 3 leaves md5 out of the configuration.
    switch (GetParam().kind) {
    case 0:
        md5 = PatchZip::md5("something else");
        break;
    case 1:
        md5.clear();
        break;
    case 2:
        md5 = md5.toUpper();
        break;
    }
    if (GetParam().kind != 3)
        config.insert("md5", md5);
    ASSERT_TRUE(m_server.putFile(kPatchPath, zip));
    ASSERT_TRUE(m_server.setUpdateConfig(config));
    // An earlier record stays as it was when the patch is refused.
    {
        QSettings ini(m_ini, QSettings::IniFormat);
        ini.setValue("newest", "1.1.0");
    }
    runCheck();
    if (GetParam().accepted) {
        EXPECT_EQ(read(m_patch), zip);
        EXPECT_EQ(QSettings(m_ini, QSettings::IniFormat).value("md5").toString(), md5);
        EXPECT_EQ(read(m_updater), QByteArray("new updater"));
    } else {
        EXPECT_FALSE(QFile::exists(m_patch));
        EXPECT_FALSE(QFile::exists(UpdateCheck::partialPath(m_patch)));
        EXPECT_EQ(read(m_updater), QByteArray("old updater")) << "nothing from an unverified patch is used";
        // Only the refusal is added.
        QSettings ini(m_ini, QSettings::IniFormat);
        // Keys equal to failed and newest show that no update, target or md5 key was written for a
        // refused patch.
        EXPECT_EQ(ini.allKeys(), QStringList({"failed", "newest"}));
        EXPECT_EQ(ini.value("newest").toString(), QStringLiteral("1.1.0"));
        EXPECT_EQ(ini.value("failed").toString(), QStringLiteral("1.2.0"));
    }
}

INSTANTIATE_TEST_SUITE_P(Digests, PatchDigest,
                         ::testing::Values(DigestCase{"Wrong", 0, false}, DigestCase{"Empty", 1, false},
                                           DigestCase{"UpperCase", 2, true}, DigestCase{"Missing", 3, false}),
                         [](const ::testing::TestParamInfo<DigestCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(UpdateCheckTest, TheUpdaterAtTheTopIsInstalledWithABackup)
{
    LogCapture log;
    // The updater entry is packed with 0644 yet must end up runnable, taking the old updater's
    // 0755; the program file beside it is not installed now.
    const QByteArray zip = PatchZip::build({PatchZip::file("VeskPublisher", "new program", 0755),
                                            PatchZip::file("VeskUpdater", "new updater", 0644)});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck();
    expectRecorded(zip, PatchZip::md5(zip));
    EXPECT_EQ(read(m_updater), QByteArray("new updater"));
    EXPECT_EQ(modeOf(m_updater) & 0111, 0111u) << "the updater must stay runnable";
    EXPECT_EQ(read(m_places.installDir + "/VeskUpdater.bak"), QByteArray("old updater"));
    EXPECT_FALSE(QFile::exists(m_places.installDir + "/VeskPublisher"))
        << "only the updater is installed now";
    // No temporary updater is left in the working folder either.
    EXPECT_FALSE(QFile::exists(QDir::currentPath() + "/VeskUpdater.tmp"));
    QStringList files = QDir(m_places.installDir).entryList(QDir::Files | QDir::Hidden);
    files.sort();
    // Hidden files are listed too, so a dot-named temporary would show up here.
    EXPECT_EQ(files, QStringList({"VeskUpdater", "VeskUpdater.bak", "update.ini"})) << "no temporaries left";
}

TEST_F(UpdateCheckTest, TheUpdaterInASubfolderIsNotInstalled)
{
    // Only an updater at the top of the archive is installed; a nested one and its folder stay
    // inside the patch.
    const QByteArray zip =
        PatchZip::build({PatchZip::folder("bin/"), PatchZip::file("bin/VeskUpdater", "nested")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck();
    expectRecorded(zip, PatchZip::md5(zip));
    EXPECT_EQ(read(m_updater), QByteArray("old updater"));
    EXPECT_FALSE(QFile::exists(m_places.installDir + "/VeskUpdater.bak"));
    EXPECT_FALSE(QFile::exists(m_places.installDir + "/bin"));
}

TEST_F(UpdateCheckTest, AnUpdaterThatCannotBeCopiedLeavesTheOldOneAndTheRecordIsWritten)
{
    LogCapture log;
    // A folder with something inside it in the updater's place makes copying the new updater fail.
    QFile::remove(m_updater);
    ASSERT_TRUE(QDir().mkpath(m_updater + "/in-the-way"));
    const QByteArray zip = PatchZip::build({PatchZip::file("VeskUpdater", "new updater")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck();
    EXPECT_TRUE(log.contains("fail to copy new updater. revert from backup."));
    EXPECT_TRUE(QFileInfo(m_updater + "/in-the-way").isDir());
    // The failed install does not stop the record: the patch is still handed over at the next
    // start.
    expectRecorded(zip, PatchZip::md5(zip));
}

// Without a backup nothing could put the old updater back should the new one not start,
// and the old one can apply the patch as well.
TEST_F(UpdateCheckTest, AnUpdaterWhoseBackupCannotBeMadeStaysAsItIs)
{
    LogCapture log;
    const QString backup = m_places.installDir + QStringLiteral("/VeskUpdater.bak");
    // A non-empty folder where the backup would go stops the backup, so the old updater is never
    // replaced.
    ASSERT_TRUE(QDir().mkpath(backup + "/in-the-way"));
    const QByteArray zip = PatchZip::build({PatchZip::file("VeskUpdater", "new updater", 0755)});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck();
    EXPECT_TRUE(log.contains("fail to copy new updater. revert from backup."));
    EXPECT_EQ(read(m_updater), QByteArray("old updater"));
    EXPECT_TRUE(QFileInfo(backup + "/in-the-way").isDir());
    expectRecorded(zip, PatchZip::md5(zip));
    QStringList files = QDir(m_places.installDir).entryList(QDir::Files | QDir::Hidden);
    files.sort();
    EXPECT_EQ(files, QStringList({"VeskUpdater", "update.ini"})) << "no temporaries left";
}

struct RefusedCase
{
    const char* label;
    QList<PatchZip::Entry> more; // beside a new updater and a plain file at the top
    int damage;                  // 0 none, 1 the zip cut in half, 2 the updater's data altered
    int digest;                  // 0 the zip's, 1 another one, 2 empty
    const char* logLine;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.label;
}

class RefusedPatch : public UpdateCheckTest, public ::testing::WithParamInterface<RefusedCase>
{
};

// A patch refused after its download used to be fetched again at every sign-in. Refused
// once, its version is recorded and not fetched again; a newer version is. Nothing of it
// is used, the updater it carries included, and nothing lands outside its folder.
TEST_P(RefusedPatch, IsDownloadedOnceAndANewerVersionIsFetched)
{
    const RefusedCase& c = GetParam();
    LogCapture log;
    QByteArray zip =
        PatchZip::build(QList<PatchZip::Entry>{PatchZip::file("VeskUpdater", "new-updater-bytes"),
                                               PatchZip::file("readme.txt", "hello")} +
                        c.more);
    // Cutting the zip in half leaves an unreadable archive. damaged is given the updater's bytes,
    // and the expected log line shows that extracting that entry then fails.
    if (c.damage == 1)
        zip = zip.left(zip.size() / 2);
    if (c.damage == 2)
        zip = PatchZip::damaged(zip, "new-updater-bytes");
    // Digest 0 is the served zip's own, so those cases are refused for their content and not for
    // their md5.
    const QString md5 = c.digest == 0   ? PatchZip::md5(zip)
                        : c.digest == 1 ? PatchZip::md5("other")
                                        : QString();
    ASSERT_TRUE(m_server.putFile(kPatchPath, zip));
    ASSERT_TRUE(
        m_server.setUpdateConfig({{"newest", "1.1.12"}, {"url", m_server.url(kPatchPath)}, {"md5", md5}}));

    // Three sign-ins: the first downloads and refuses, and the next two see the failed version and
    // skip the download, which is why exactly two failed-before lines are expected.
    for (int signIn = 0; signIn < 3; ++signIn)
        runCheck();
    EXPECT_EQ(m_server.requests(kConfigPath).size(), 3) << "each sign-in checks";
    EXPECT_EQ(patchRequests(), 1) << "downloads in 3 sign-ins";
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine))) << log.levelLines().join('\n').toStdString();
    EXPECT_TRUE(
        log.contains(QtWarningMsg, "update \"1.1.12\" refused, not fetched again until a newer version"));
    EXPECT_EQ(log.lines().filter("update \"1.1.12\" failed before, not downloaded again").size(), 2);
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_FALSE(QFile::exists(UpdateCheck::partialPath(m_patch)));
    EXPECT_EQ(read(m_updater), QByteArray("old updater"));
    EXPECT_FALSE(QFile::exists(m_places.installDir + "/VeskUpdater.bak"));
    // Each place a hostile name would reach from the patch folder stays empty: ../../evil would
    // land at home/evil, and ../evil.txt at home/data/evil.txt.
    EXPECT_FALSE(QFile::exists(TestEnvironment::home() + "/evil"));
    EXPECT_FALSE(QFile::exists(TestEnvironment::home() + "/data/evil.txt"));
    EXPECT_FALSE(QFile::exists(m_places.installDir + "/link"));
    QSettings ini(m_ini, QSettings::IniFormat);
    // failed is the only key, so a refusal writes nothing else to update.ini.
    EXPECT_EQ(ini.allKeys(), QStringList({"failed"}));
    EXPECT_EQ(ini.value("failed").toString(), QStringLiteral("1.1.12"));

    const QByteArray newer = PatchZip::build({PatchZip::file("readme.txt", "newer")});
    ASSERT_TRUE(m_server.publishPatch("1.1.13", newer));
    runCheck();
    EXPECT_EQ(patchRequests(), 2);
    EXPECT_EQ(read(m_patch), newer);
    // sync rereads the file, which the last check wrote after this QSettings was opened.
    ini.sync();
    EXPECT_EQ(ini.value("update").toString(), QStringLiteral("true"));
    EXPECT_EQ(ini.value("newest").toString(), QStringLiteral("1.1.13"));
}

INSTANTIATE_TEST_SUITE_P(
    Patches, RefusedPatch,
    ::testing::Values(
        RefusedCase{"ParentFolder",
                    {PatchZip::file("../evil.txt", "x")},
                    0,
                    0,
                    "update patch refused, removed: \"unsafe entry parent folder in name: ../evil.txt\""},
        RefusedCase{"ParentFolders", {PatchZip::file("../../evil", "x")}, 0, 0, "unsafe entry parent folder"},
        RefusedCase{
            "Absolute", {PatchZip::file("/tmp/vesk-update-evil", "x")}, 0, 0, "unsafe entry absolute name"},
        RefusedCase{"DriveName", {PatchZip::file("D:/evil", "x")}, 0, 0, "unsafe entry drive name"},
        RefusedCase{
            "Backslash", {PatchZip::file("..\\..\\evil", "x")}, 0, 0, "unsafe entry backslash in name"},
        RefusedCase{
            "SymbolicLink", {PatchZip::symlink("link", "/tmp")}, 0, 0, "entry is no plain file: link"},
        RefusedCase{"NotAZip", {}, 1, 0, "update patch refused, removed: \"not a readable zip archive\""},
        RefusedCase{"DamagedUpdater", {}, 2, 0, "extract VeskUpdater failed"},
        RefusedCase{"OtherDigest", {}, 0, 1, "update patch does not match its md5"},
        RefusedCase{"EmptyDigest", {}, 0, 2, "update patch does not match its md5"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

// No file of this process grows past a bound: a full disk, for the case's length. A write
// past it fails (EFBIG) instead of ending the process.
class FullDisk
{
public:
    // Ignores SIGXFSZ and lowers this process's soft file-size limit to bytes, saving both old
    // settings. isSet reports true only if setrlimit succeeded.
    explicit FullDisk(rlim_t bytes)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &m_signal);
        getrlimit(RLIMIT_FSIZE, &m_limit);
        struct rlimit full = m_limit;
        // Only the soft limit changes; the hard limit stays, so the saved value can be set back.
        full.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &full) == 0;
    }
    ~FullDisk() { lift(); }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool isSet() const { return m_set; }
    // The limit is raised before SIGXFSZ gets its old handling back. After the first call m_set is
    // false, so the destructor's call does nothing after an explicit lift.
    void lift()
    {
        if (!m_set)
            return;
        setrlimit(RLIMIT_FSIZE, &m_limit);
        sigaction(SIGXFSZ, &m_signal, nullptr);
        m_set = false;
    }

private:
    struct rlimit m_limit = {};
    struct sigaction m_signal = {};
    bool m_set = false;
};

// A disk that is full while the updater is unpacked says nothing about the patch: nothing
// is recorded, and the next sign-in fetches the same version again.
TEST_F(UpdateCheckTest, AFullDiskIsNoRefusalOfTheVersion)
{
    LogCapture log;
    // 4 MiB of zeros deflate to well under 256 KiB, so the download fits the limit but the
    // unpacked updater cannot.
    const QByteArray updater(4 * 1024 * 1024, '\0');
    const QByteArray zip =
        PatchZip::build({PatchZip::file("VeskUpdater", updater, 0755)}, PatchZip::Packing::Deflated);
    ASSERT_LT(zip.size(), 256 * 1024) << "the download itself fits";
    ASSERT_TRUE(m_server.publishPatch("1.1.12", zip));
    FullDisk full(256 * 1024);
    ASSERT_TRUE(full.isSet());
    runCheck();
    // Lifted before the second check, which must write the whole 4 MiB updater.
    full.lift();
    EXPECT_TRUE(log.contains("extract VeskUpdater failed \"cannot write entry VeskUpdater\""))
        << log.levelLines().join('\n').toStdString();
    EXPECT_FALSE(log.contains("refused"));
    EXPECT_EQ(patchRequests(), 1);
    expectNothingWritten();

    runCheck();
    EXPECT_EQ(patchRequests(), 2);
    EXPECT_EQ(read(m_patch), zip);
    EXPECT_EQ(read(m_updater), updater);
    QSettings ini(m_ini, QSettings::IniFormat);
    EXPECT_EQ(ini.value("update").toString(), QStringLiteral("true"));
    // No failed key: a write error is not held against the version.
    EXPECT_FALSE(ini.contains("failed"));
}

// A patch that could never be recorded (nor applied) is not downloaded at every login.
TEST_F(UpdateCheckTest, AnUnwritableRecordDownloadsNothing)
{
    LogCapture log;
    // A folder in update.ini's place makes the record unwritable, and the check notices this
    // before any download.
    ASSERT_TRUE(QDir().mkpath(m_ini + "/in-the-way"));
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck();
    runCheck();
    EXPECT_TRUE(log.contains("update.ini cannot be written, update not downloaded"));
    EXPECT_EQ(m_server.requests(kConfigPath).size(), 2) << "each login checks again";
    EXPECT_EQ(patchRequests(), 0);
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_FALSE(QFile::exists(UpdateCheck::partialPath(m_patch)));
}

// Should the record fail all the same, the patch goes: kept, it would make every later
// check skip without ever being handed over.
TEST_F(UpdateCheckTest, APatchThatCannotBeRecordedIsDropped)
{
    LogCapture log;
    ASSERT_TRUE(QDir().mkpath(m_ini + "/in-the-way"));
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
    // The partial file is put in place by hand and installPatchInfo is called directly, without
    // the network, to reach the record step while the ini cannot be written.
    ASSERT_TRUE(put(UpdateCheck::partialPath(m_patch), zip));
    // The configuration carries only newest and md5; the patch path goes in as a shared string,
    // together with the install folder.
    const nlohmann::json config{{"newest", "1.2.0"}, {"md5", PatchZip::md5(zip).toStdString()}};
    UpdateCheck::installPatchInfo(config, std::make_shared<QString>(m_patch), m_places.installDir);
    EXPECT_TRUE(log.contains("cannot write update.ini"));
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_FALSE(QFile::exists(UpdateCheck::partialPath(m_patch)));
}

TEST_F(UpdateCheckTest, ASecondCheckWhileOneRunsIsSkipped)
{
    LogCapture log;
    HttpsClientConfig::setTimeout(20000ms);
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    // The configuration answers after a 3000 ms delay, which keeps the first check running while
    // the second one is tried.
    ASSERT_TRUE(m_server.failNext(kConfigPath, fault("hang", {{"delay_ms", 3000}})));
    EXPECT_TRUE(UpdateCheck::checkUpdate(m_places));
    // Waiting until the request reaches the server makes sure the first check is under way.
    ASSERT_TRUE(m_server.waitForRequests(kConfigPath));
    // The second call returns false at once, because a check still runs in this process.
    EXPECT_FALSE(UpdateCheck::checkUpdate(m_places));
    EXPECT_TRUE(log.contains("update check still running, skip check"));
    ASSERT_TRUE(WebTasks::waitForAll(60s));
    EXPECT_EQ(patchRequests(), 1);
    expectRecorded(zip, PatchZip::md5(zip));
}

// A second instance of the program that signs in while this one downloads would download
// into the same file, truncating it under this one: the patch then fails its digest and a
// good version is refused for good. The second instance skips its check instead.
TEST_F(UpdateCheckTest, AnotherInstanceLeavesThePatchBeingDownloadedAlone)
{
    LogCapture log;
    HttpsClientConfig::setTimeout(30000ms);
    QByteArray content(128 * 1024, Qt::Uninitialized);
    // A patch of about 128 KiB at 16 KiB every 500 ms takes around four seconds to arrive.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 23);
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", content)});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    // This instance's download takes seconds; another one's would never end.
    ASSERT_TRUE(
        m_server.failNext(kPatchPath, fault("drip", {{"drip_bytes", 16 * 1024}, {"interval_ms", 500}})));
    ASSERT_TRUE(m_server.failNext(kPatchPath, fault("hang")));
    EXPECT_TRUE(UpdateCheck::checkUpdate(m_places));
    const QString part = UpdateCheck::partialPath(m_patch);
    const QDeadlineTimer firstBytes(30000);
    // Polls until the partial file has bytes, so the helper starts while this download is under
    // way.
    while (QFileInfo(part).size() == 0 && !firstBytes.hasExpired())
        QTest::qWait(20);
    ASSERT_GT(QFileInfo(part).size(), 0) << "the download is under way";

    // The helper runs in its own process with the same two folders and a 60 s bound, and prints
    // whether its check started.
    const ChildResult other =
        ChildProcess::run(kCheckHelper, {m_places.installDir, m_places.patchFolder}, {}, 60000);
    EXPECT_TRUE(other.finished);
    EXPECT_EQ(other.exitCode, 0) << other.output.toStdString();
    EXPECT_TRUE(other.output.contains("check started: no")) << other.output.toStdString();

    ASSERT_TRUE(WebTasks::waitForAll(60s));
    EXPECT_FALSE(log.contains("does not match its md5")) << log.levelLines().join('\n').toStdString();
    EXPECT_EQ(patchRequests(), 1);
    // The patch passes its md5 and no version is marked failed, so the helper left the file alone.
    expectRecorded(zip, PatchZip::md5(zip));
    EXPECT_FALSE(QSettings(m_ini, QSettings::IniFormat).contains("failed"));
}

TEST_F(UpdateCheckTest, AnAddressThatIsNoHttpsAddressEndsTheChain)
{
    // A file: address and the patch address with http: in its place are both refused before any
    // request.
    for (const QString& url :
         {QStringLiteral("file:///etc/passwd"), m_server.url(kPatchPath).replace("https:", "http:")}) {
        SCOPED_TRACE(url.toStdString());
        LogCapture log;
        ASSERT_TRUE(m_server.setUpdateConfig({{"newest", "1.2.0"}, {"url", url}, {"md5", "x"}}));
        runCheck();
        EXPECT_TRUE(log.contains("fail to download update patch: not an https address"));
        EXPECT_EQ(patchRequests(), 0);
        expectNothingWritten();
    }
}

// The update service's text reaches the log file with its control characters escaped.
TEST_F(UpdateCheckTest, ControlCharactersFromTheServiceAreEscapedInTheLog)
{
    LogCapture log;
    // The address holds an escape sequence, a bell and a backspace; it is refused as not https and
    // logged.
    const QString url = QStringLiteral("gopher://evil\x1b[2J\x07\b");
    ASSERT_TRUE(m_server.setUpdateConfig({{"newest", "1.2.0"}, {"url", url}, {"md5", "x"}}));
    runCheck();
    const QStringList refused = log.lines().filter(QStringLiteral("fail to download update patch:"));
    ASSERT_EQ(refused.size(), 1) << log.lines().join('\n').toStdString();
    // formatLine gives the line as it goes to the log file. The escaped forms must appear, and no
    // C0 or C1 control character may remain, except tab, which the pattern leaves out.
    const QString line = LogHandler::formatLine(QtDebugMsg, 1, QDateTime::currentDateTime(), refused.at(0));
    EXPECT_TRUE(line.contains(QStringLiteral("evil\\u001b[2J\\u0007\\u0008"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QRegularExpression(QStringLiteral("[\\x00-\\x08\\x0a-\\x1f\\x7f-\\x9f]"))));
}

// The configuration and the patch travel over HTTPS only: an http API base is refused
// before anything is sent.
TEST_F(UpdateCheckTest, AnHttpApiBaseIsRefused)
{
    LogCapture log;
    // Only the scheme of the server's base changes, so http alone causes the refusal, and the
    // server sees no request at all.
    useApiBase(m_server.baseUrl().replace("https:", "http:"));
    runCheck();
    EXPECT_TRUE(
        log.contains(QtWarningMsg, "update check refused: api/base_url is not an https address: http://"))
        << log.levelLines().join('\n').toStdString();
    EXPECT_EQ(m_server.requests().size(), 0);
    expectNothingWritten();
}

struct HostileAnswerCase
{
    const char* label;
    bool onPatch;      // the fault is on the patch, else on the configuration
    QJsonObject fault; // "/big" serves an endless body throughout
    const char* logLine;
};

void PrintTo(const HostileAnswerCase& c, std::ostream* os)
{
    *os << c.label;
}

class HostileAnswer : public UpdateCheckTest, public ::testing::WithParamInterface<HostileAnswerCase>
{
};

// A redirect is the answer, never followed; a drip past the deadline and a head that never
// ends give up. Nothing is kept, and the next check works.
TEST_P(HostileAnswer, EndsTheChainAndTheNextCheckWorks)
{
    const HostileAnswerCase& c = GetParam();
    LogCapture log;
    setDeadline(2000);
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", QByteArray(100000, 'r'))});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    // /big serves an endless body to any request; zero requests to it show that no redirect was
    // followed.
    ASSERT_TRUE(m_server.failNext("/big", fault("huge", {{"size", 3e9}}), 0));
    ASSERT_TRUE(m_server.failNext(c.onPatch ? kPatchPath : kConfigPath, c.fault));
    runCheck();
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine))) << log.levelLines().join('\n').toStdString();
    EXPECT_EQ(m_server.requests("/big").size(), 0);
    expectNothingWritten();

    // The faults are cleared, so the second check runs without any and must record the patch.
    ASSERT_TRUE(m_server.clearFaults());
    runCheck();
    expectRecorded(zip, PatchZip::md5(zip));
}

// Redirects are logged with their status. The configuration drip sends one byte every 400 ms and
// the patch drip 2000 bytes; neither completes within the 2000 ms deadline. An endless head is cut
// at its bound.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswer,
    ::testing::Values(
        HostileAnswerCase{"ConfigRedirect", false, fault("redirect", {{"location", "/big"}}),
                          "CheckUpdateConfig err, 302"},
        HostileAnswerCase{"PatchRedirect", true, fault("redirect", {{"location", "/big"}, {"status", 307}}),
                          "download update patch failed, 307"},
        HostileAnswerCase{"ConfigDrip", false, fault("drip", {{"drip_bytes", 1}, {"interval_ms", 400}}),
                          "fail to read update config: no complete answer within 2000 ms"},
        HostileAnswerCase{"PatchDrip", true, fault("drip", {{"drip_bytes", 2000}, {"interval_ms", 400}}),
                          "fail to download update patch: no complete answer within 2000 ms"},
        HostileAnswerCase{"ConfigEndlessHead", false, fault("headers", {{"size", 3e9}}),
                          "fail to check update: answer head larger than"},
        HostileAnswerCase{"PatchEndlessHead", true, fault("headers", {{"size", 3e9}}),
                          "fail to download update patch: answer head larger than"}),
    [](const ::testing::TestParamInfo<HostileAnswerCase>& info) { return std::string(info.param.label); });

// What main installs: the session's check after each login runs this one, in the
// program's own folder and the patch folder of the application data.
TEST_F(UpdateCheckTest, TheInstalledHookChecksTheProgramsOwnPlaces)
{
    const UpdateCheck::Places places = UpdateCheck::defaultPlaces();
    EXPECT_EQ(places.installDir, QCoreApplication::applicationDirPath());
    EXPECT_EQ(places.patchFolder,
              QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/update"));
    // No record beside this executable names it, so the hook's check removes it and runs.
    ASSERT_FALSE(QFile::exists(places.installDir + "/update.ini"));
    ASSERT_TRUE(put(places.patchFolder + "/patch.zip", "left over"));

    LogCapture log;
    VeskManager manager;
    manager.CheckUpdate();
    EXPECT_TRUE(QFile::exists(places.patchFolder + "/patch.zip"))
        << "nothing runs before the hook is installed";
    UpdateCheck::install(manager);
    manager.CheckUpdate();
    ASSERT_TRUE(WebTasks::waitForAll(60s));
    EXPECT_TRUE(log.contains("patch.zip is not recorded as pending, removed"));
    EXPECT_FALSE(QFile::exists(places.patchFolder + "/patch.zip"));
    // One configuration request only: the CheckUpdate before install sent none.
    EXPECT_EQ(m_server.requests(kConfigPath).size(), 1);
    EXPECT_TRUE(log.contains("no newer version update")) << "the service's own version is no update";
}

struct StuckPatchCase
{
    const char* label;
    const char* record; // "update.ini" beside the patch; nullptr for none
};

void PrintTo(const StuckPatchCase& c, std::ostream* os)
{
    *os << c.label;
}

class StuckPatch : public UpdateCheckTest, public ::testing::WithParamInterface<StuckPatchCase>
{
};

// A patch file that no record hands over would make every later login skip its check for
// good: it goes, and the check runs.
TEST_P(StuckPatch, IsRemovedAndTheCheckRuns)
{
    LogCapture log;
    ASSERT_TRUE(put(m_patch, "stuck"));
    // The record is filled in with the patch path. FlagFalse names it but is not pending, and
    // OtherTarget is pending for a different file.
    if (GetParam().record) {
        ASSERT_TRUE(put(m_ini, QString::fromLatin1(GetParam().record).arg(m_patch).toUtf8()));
    }
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck();
    EXPECT_TRUE(log.contains("patch.zip is not recorded as pending, removed"));
    EXPECT_FALSE(log.contains("patch.zip exists, skip check"));
    EXPECT_EQ(m_server.requests(kConfigPath).size(), 1);
    expectRecorded(zip, PatchZip::md5(zip));
}

INSTANTIATE_TEST_SUITE_P(
    Records, StuckPatch,
    ::testing::Values(StuckPatchCase{"NoRecord", nullptr},
                      StuckPatchCase{"FlagFalse", "[General]\nupdate=false\ntarget=%1\nnewest=1.2.0\n"},
                      StuckPatchCase{"OtherTarget", "[General]\nupdate=true\ntarget=%1.old\nnewest=1.2.0\n"}),
    [](const ::testing::TestParamInfo<StuckPatchCase>& info) { return std::string(info.param.label); });

// Something in the patch's place that cannot be removed could not be replaced by a new
// patch either: no check runs, and the log does not claim it was removed.
TEST_F(UpdateCheckTest, AStuckPatchThatCannotBeRemovedSkipsTheCheck)
{
    LogCapture log;
    // A non-empty folder called patch.zip cannot be removed, so the check must not start.
    ASSERT_TRUE(put(m_patch + "/inside", "a folder in the patch's place"));
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck(false);
    EXPECT_TRUE(log.contains("patch.zip is not recorded as pending and cannot be removed, skip check"));
    EXPECT_FALSE(log.contains("patch.zip is not recorded as pending, removed"));
    EXPECT_EQ(m_server.requests(kConfigPath).size(), 0);
    EXPECT_EQ(patchRequests(), 0);
    EXPECT_EQ(read(m_patch + "/inside"), QByteArray("a folder in the patch's place"));
}

// An install that lost its updater, with no backup to restore, used to keep the patch:
// every later login skipped its check. The start drops the patch and the next login
// checks, and downloads, again.
TEST_F(UpdateCheckTest, AnInstallThatLostItsUpdaterChecksAgain)
{
    LogCapture log;
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck();
    expectRecorded(zip, PatchZip::md5(zip));
    // The updater is removed after a good record; the start-up check then clears the flag and
    // drops the patch.
    ASSERT_TRUE(QFile::remove(m_updater));

    EXPECT_FALSE(PendingUpdate::check(m_places.installDir, m_places.patchFolder));
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_EQ(QSettings(m_ini, QSettings::IniFormat).value("update").toString(), QStringLiteral("false"));

    runCheck();
    EXPECT_FALSE(log.contains("patch.zip exists, skip check"));
    EXPECT_EQ(m_server.requests(kConfigPath).size(), 2);
    EXPECT_EQ(patchRequests(), 2);
    expectRecorded(zip, PatchZip::md5(zip));
}

// A patch the updater could not install is remembered by its version; fetching it again
// would only fail again at the next start. A newer version is fetched.
TEST_F(UpdateCheckTest, AVersionThatFailedToInstallIsNotFetchedAgainUntilANewerOne)
{
    LogCapture log;
    const QByteArray zip = PatchZip::build({PatchZip::file("readme.txt", "hello")});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    // A failed key equal to the published version makes each check stop before the download.
    QSettings(m_ini, QSettings::IniFormat).setValue("failed", "1.2.0");
    for (int login = 0; login < 3; ++login)
        runCheck();
    EXPECT_TRUE(log.contains("update \"1.2.0\" failed before, not downloaded again"));
    EXPECT_EQ(m_server.requests(kConfigPath).size(), 3) << "each login checks";
    EXPECT_EQ(patchRequests(), 0);
    EXPECT_FALSE(QFile::exists(m_patch));

    const QByteArray newer = PatchZip::build({PatchZip::file("readme.txt", "newer")});
    ASSERT_TRUE(m_server.publishPatch("1.2.1", newer));
    // 1.2.1 is above the failed 1.2.0, so it is downloaded and recorded.
    runCheck();
    EXPECT_EQ(patchRequests(), 1);
    EXPECT_EQ(read(m_patch), newer);
    QSettings ini(m_ini, QSettings::IniFormat);
    EXPECT_EQ(ini.value("newest").toString(), QStringLiteral("1.2.1"));
    EXPECT_EQ(ini.value("update").toString(), QStringLiteral("true"));
}

struct UpdaterModeCase
{
    const char* label;
    mode_t oldMode; // 0: no updater installed yet
    mode_t zipMode;
    mode_t expected;
};

void PrintTo(const UpdaterModeCase& c, std::ostream* os)
{
    *os << c.label;
}

class NewUpdaterMode : public UpdateCheckTest, public ::testing::WithParamInterface<UpdaterModeCase>
{
};

// The new updater is unpacked into a private temporary first; it takes the mode of the
// updater it replaces, never the temporary's.
TEST_P(NewUpdaterMode, IsTheOldUpdatersOrAProgramsMode)
{
    // The expected mode is the old updater's own when there is one, so 0700 stays 0700 though the
    // zip says 0644. With none before, it is 0755, whatever the zip says.
    const UpdaterModeCase& c = GetParam();
    QFile::remove(m_updater);
    if (c.oldMode) {
        ASSERT_TRUE(put(m_updater, "old updater", c.oldMode));
    }
    const QByteArray zip = PatchZip::build({PatchZip::file("VeskUpdater", "new updater", c.zipMode)});
    ASSERT_TRUE(m_server.publishPatch("1.2.0", zip));
    runCheck();
    EXPECT_EQ(read(m_updater), QByteArray("new updater"));
    EXPECT_EQ(modeOf(m_updater), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, NewUpdaterMode,
                         ::testing::Values(UpdaterModeCase{"Usual", 0755, 0755, 0755},
                                           UpdaterModeCase{"OwnerOnly", 0700, 0644, 0700},
                                           UpdaterModeCase{"GroupRuns", 0750, 0755, 0750},
                                           UpdaterModeCase{"NoneBefore", 0, 0644, 0755}),
                         [](const ::testing::TestParamInfo<UpdaterModeCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace

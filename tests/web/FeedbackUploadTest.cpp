/*
 * Drives the whole feedback run against a local test web server. The recent logs are zipped, the
 * zip is uploaded with a token, and a JSON report carrying the upload key is posted to the API
 * host, with the answer printed to standard output. The fixture starts the server, accepts one
 * token, and sets the device id, time-out and application version; each run uses a fixed time so
 * the zip name is known. Server faults cover refused, redirected, broken, slow and oversized
 * answers, plain-http settings, and results that arrive after their manager is destroyed; after
 * every run the zip folder must be empty.
 */
#include "FeedbackUpload.h"

#include "CloudUpload.h"
#include "DelaySettings.h"
#include "DeploySettings.h"
#include "DevServer.h"
#include "FeedbackFiles.h"
#include "HttpsClientConfig.h"
#include "LogCapture.h"
#include "PacketCodec.h"
#include "TempRoot.h"
#include "VeskManager.h"
#include "WebServer.h"
#include "WebTasks.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QSysInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kToken = QStringLiteral("feedback-test-token");
const QString kReportPath = QStringLiteral("/p/diagnostic/feedback.do");
const QDateTime kNow(QDate(2024, 1, 5), QTime(9, 30, 0));
const QString kContent = QStringLiteral("声音断断续续\n第二行 \"引号\"");

VeskAuthInfo testUser()
{
    VeskAuthInfo user;
    // 4294967294 is 2^32 - 2, so read as a signed 32-bit number it becomes -2, the uid the
    // report's profile is expected to carry.
    user.uid = 4294967294u; // sent as a signed 32-bit number
    user.account = QStringLiteral("13800000001");
    user.nickname = QStringLiteral("演示主播");
    return user;
}

QByteArray testDeviceId()
{
    return QByteArray::fromHex("001FA0112233445566778899AABBCCDD");
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Builds a fault for the server: the extra fields given, plus a kind that names what the server
// does wrong.
QJsonObject fault(const QString& kind, const QJsonObject& more = {})
{
    QJsonObject f = more;
    f.insert(QStringLiteral("kind"), kind);
    return f;
}

// The web services with a test token, the device id set, and a short time-out.
class FeedbackUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Only this token is accepted by the upload host, and the refused-upload test relies on
        // any other being turned away.
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
        ASSERT_TRUE(server.addAcceptedToken(kToken));
        HttpsClientConfig::setTimeout(4s);
        PacketCodec::instance().setDeviceId(testDeviceId());
        // This version is what the report's client_info.version must show.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.1.11"));
    }

    void TearDown() override
    {
        // Uploads run as background web tasks, and waiting here keeps one test's task from
        // reaching the next test's server.
        EXPECT_TRUE(WebTasks::waitForAll(30s));
        // Removes the deadline override set by the report-answer test and reloads, so that later
        // tests use the default delays.
        qunsetenv("VESK_DELAYS");
        DelaySettings::reload();
    }

    // A file under the temporary root with its own name as content; returns the content.
    QByteArray makeFile(const QString& relative)
    {
        const QString path = TempRoot::filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        // Repeating the relative path 50 times gives each file distinct content, whose sha256 is
        // compared with what the upload host found.
        const QByteArray bytes = relative.toUtf8().repeated(50);
        file.write(bytes);
        return bytes;
    }

    FeedbackUpload::Result run(const QString& token = kToken)
    {
        // Every run uses the fixed time kNow, so the zip is named 20240105093000.zip.
        return FeedbackUpload::uploadLogAndFeedback(kContent, testUser(), token, kNow);
    }

    static QStringList zipFolderEntries()
    {
        // Hidden entries are listed too, so a leftover temporary or partial zip still makes the
        // folder non-empty.
        return QDir(FeedbackFiles::zipFolder())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // name -> sha256 of the entries the upload host found in the zip.
    QJsonArray uploadedEntries()
    {
        const QJsonArray uploads = server.uploads();
        EXPECT_EQ(uploads.size(), 1);
        return uploads.at(0).toObject().value(QStringLiteral("zip")).toArray();
    }

    WebServer server;
    LogCapture log;
};

TEST_F(FeedbackUploadTest, ZipsTheRecentLogsUploadsThemAndReportsTheKey)
{
    struct Entry
    {
        QString name;
        QByteArray bytes;
    };
    // Entries must arrive in this order and under their bare file names, with their folders
    // dropped; the three files made after this are outside the chosen days or folders.
    const QList<Entry> wanted = {
        {"2024010509.log", makeFile("veskpublishlogs/2024010509.log")},
        {"2024010421.log", makeFile("veskpublishlogs/2024010421.log")},
        {"zegoavlog1.txt", makeFile("veskpublishlogs/ZegoLog/zegoavlog1.txt")},
        {"a.dmp", makeFile("veskpublishlogs/dump/20240105/a.dmp")},
    };
    makeFile("veskpublishlogs/2024010110.log");
    makeFile("veskpublishlogs/updater2024010509.log");
    makeFile("veskpublishlogs/dump/20240104/b.dmp");

    // The API host's answer goes to standard output and is captured to check that it holds a msg
    // field.
    testing::internal::CaptureStdout();
    const FeedbackUpload::Result result = run();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, QString());

    const QJsonArray uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1);
    const QJsonObject upload = uploads.at(0).toObject();
    EXPECT_EQ(upload.value("token").toString(), kToken);
    EXPECT_EQ(upload.value("file_name").toString(), QStringLiteral("20240105093000.zip"));
    const QJsonArray entries = upload.value("zip").toArray();
    ASSERT_EQ(entries.size(), wanted.size());
    for (int i = 0; i < wanted.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        EXPECT_EQ(entry.value("name").toString(), wanted.at(i).name);
        EXPECT_EQ(entry.value("sha256").toString(), sha256(wanted.at(i).bytes));
    }

    const QJsonArray reports = server.reports();
    ASSERT_EQ(reports.size(), 1);
    const QJsonObject report = reports.at(0).toObject().value("report").toObject();
    EXPECT_EQ(report.value("log_key").toString(), upload.value("key").toString());
    EXPECT_EQ(report.value("content").toString(), kContent);
    EXPECT_EQ(report.value("profile").toObject(),
              QJsonObject({{"account", "13800000001"}, {"name", QStringLiteral("演示主播")}, {"uid", -2}}));
    EXPECT_EQ(report.value("client_info").toObject(),
              QJsonObject({{"build", ""}, {"client_type", 3}, {"product", ""}, {"version", "1.1.11"}}));
    // Each device field is compared with the QSysInfo value of the machine running the test, so
    // what is checked is which source feeds which field.
    EXPECT_EQ(report.value("device_info").toObject(),
              QJsonObject({{"device_id", "001FA0112233445566778899AABBCCDD"},
                           {"manufacturer", QSysInfo::currentCpuArchitecture()},
                           {"model", QSysInfo::machineHostName()},
                           {"network", ""},
                           {"operator", QSysInfo::kernelType()},
                           {"os_version", QSysInfo::kernelVersion()},
                           {"product", QSysInfo::prettyProductName()}}));

    // As sent: JSON with its keys in ascending order.
    const QJsonArray requests = server.requests(kReportPath);
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject request = requests.at(0).toObject();
    EXPECT_EQ(request.value("headers").toObject().value("content-type").toString(), "application/json");
    const QString sent = request.value("body_prefix").toString();
    EXPECT_TRUE(sent.startsWith(
        R"({"client_info":{"build":"","client_type":3,"product":"","version":"1.1.11"},"content":)"))
        << sent.toStdString();
    // Because last starts at -1, a missing key (indexOf gives -1) fails just as one out of order
    // does, so every key must lie within the recorded body prefix.
    int last = -1;
    for (const char* key :
         {"\"client_info\"", "\"content\"", "\"device_info\"", "\"log_key\"", "\"profile\""}) {
        const int at = sent.indexOf(QLatin1String(key));
        EXPECT_GT(at, last) << key;
        last = at;
    }

    EXPECT_NE(printed.find("\"msg\""), std::string::npos) << printed;
    // The device id is logged in the same upper-case hex form that the report carries.
    EXPECT_TRUE(log.contains(QtDebugMsg, "hexID \"001FA0112233445566778899AABBCCDD\""));
    // The zip is deleted once the upload and report succeed.
    EXPECT_TRUE(zipFolderEntries().isEmpty()) << zipFolderEntries().join(' ').toStdString();
}

TEST_F(FeedbackUploadTest, WithNoLogsAnEmptyArchiveIsStillSent)
{
    // No log files are made here, so the archive has no entries but is still uploaded and
    // reported.
    const FeedbackUpload::Result result = run();
    EXPECT_EQ(result.code, 0);
    const QJsonArray uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads.at(0).toObject().value("zip").toArray(), QJsonArray());
    EXPECT_FALSE(uploads.at(0).toObject().contains("zip_error"));
    EXPECT_EQ(server.reports().size(), 1);
    EXPECT_TRUE(zipFolderEntries().isEmpty());
}

TEST_F(FeedbackUploadTest, ARefusedUploadSendsNoReport)
{
    makeFile("veskpublishlogs/2024010509.log");
    // The server accepts only kToken, so this token draws a 401, which is passed through as the
    // result code.
    const FeedbackUpload::Result result = run(QStringLiteral("expired-token"));
    EXPECT_EQ(result.code, 401);
    EXPECT_EQ(result.err, QStringLiteral("上传日志失败"));
    const QString zip = FeedbackFiles::zipPath(kNow);
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("upload file %1 error").arg(zip)));
    // The refused token must never be written to the log.
    EXPECT_FALSE(log.contains(QStringLiteral("expired-token")));
    EXPECT_TRUE(server.requests(kReportPath).isEmpty());
    EXPECT_TRUE(zipFolderEntries().isEmpty());
}

TEST_F(FeedbackUploadTest, AZipThatCannotBeWrittenStopsTheRun)
{
    makeFile("veskpublishlogs/2024010509.log");
    // The zip folder's name is taken by a file.
    QFile blocker(FeedbackFiles::zipFolder());
    QDir().rmdir(FeedbackFiles::zipFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const FeedbackUpload::Result result = run();
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.err, QStringLiteral("压缩日志失败"));
    EXPECT_TRUE(log.contains(
        QtWarningMsg, QStringLiteral("fail to zip log file \"%1\"").arg(FeedbackFiles::zipPath(kNow))));
    // The run stops before any request, so neither the upload nor the report is sent.
    EXPECT_TRUE(server.requests().isEmpty());
}

// A link left at the zip's name (pointing nowhere yet) is removed like a file of that name:
// the archive is never written through it to another place, where it would stay.
TEST_F(FeedbackUploadTest, ALinkAtTheZipPathIsRemovedNotFollowed)
{
    makeFile("veskpublishlogs/2024010509.log");
    const QString elsewhere = QDir::temp().filePath(QStringLiteral("elsewhere.zip"));
    ASSERT_TRUE(QDir().mkpath(FeedbackFiles::zipFolder()));
    // QFile::link makes a link at the zip path whose target does not exist yet.
    ASSERT_TRUE(QFile::link(elsewhere, FeedbackFiles::zipPath(kNow)));

    testing::internal::CaptureStdout();
    const FeedbackUpload::Result result = run();
    // The printed answer is captured and discarded.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(server.uploads().size(), 1);
    // Because elsewhere was never created, the archive was not written through the link.
    EXPECT_FALSE(QFileInfo::exists(elsewhere));
    EXPECT_TRUE(zipFolderEntries().isEmpty()) << zipFolderEntries().join(' ').toStdString();
}

// What the report endpoint does, and what the run makes of it.
TEST_F(FeedbackUploadTest, ReportAnswersGiveTheirResults)
{
    struct Case
    {
        const char* name;
        QJsonObject fault;
        int code;
        QString err;
        QString warning; // a warning that contains this
    };
    // Failures without an HTTP status share this message and kReportNotSent, while answers with a
    // status return that status and the feedback-failure message.
    const QString notSent = QStringLiteral("发送反馈失败，请检查网络");
    // The drip case sends 1 byte every 400 ms, so by the 2000 ms deadline set below only about
    // five bytes have arrived and the answer never completes.
    const Case cases[] = {
        {"404", fault("status", {{"status", 404}}), 404, QStringLiteral("上传反馈失败"),
         "feed back fail, ret 404"},
        {"500 with a huge body", fault("huge", {{"status", 500}, {"size", 1099511627776.0}}), 500,
         QStringLiteral("上传反馈失败"), "feed back fail, ret 500"},
        {"hang", fault("hang"), FeedbackUpload::kReportNotSent, notSent, "fail to upload log:"},
        {"reset", fault("reset"), FeedbackUpload::kReportNotSent, notSent, "fail to upload log:"},
        {"cut short", fault("truncate", {{"send_bytes", 3}}), FeedbackUpload::kReportNotSent, notSent,
         "fail to upload log:"},
        // Followed, it would turn into a GET elsewhere whose 200 looked like a delivered report.
        {"redirect", fault("redirect", {{"location", "/static/patch.zip"}}), 302,
         QStringLiteral("上传反馈失败"), "feed back fail, ret 302"},
        {"endless head", fault("headers", {{"size", 3e9}}), FeedbackUpload::kReportNotSent, notSent,
         "fail to upload log: answer head larger than"},
        {"drip past the deadline", fault("drip", {{"drip_bytes", 1}, {"interval_ms", 400}}),
         FeedbackUpload::kReportNotSent, notSent, "fail to upload log: no complete answer within 2000 ms"},
    };
    // Sets the web deadline to 2000 ms through the environment and reloads it; TearDown removes it
    // again.
    qputenv("VESK_DELAYS", QByteArray(DelaySettings::kWebDeadline) + "=2000");
    DelaySettings::reload();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case arms one fault for the next report request, while the upload before it goes
        // through.
        ASSERT_TRUE(server.failNext(kReportPath, c.fault));
        const int reportsBefore = server.reports().size();
        const FeedbackUpload::Result result = run();
        // Only the redirect case checks the stored reports, because following that redirect would
        // not store the report anywhere.
        if (c.code == 302) {
            EXPECT_EQ(server.reports().size(), reportsBefore)
                << "the redirected report was delivered nowhere";
        }
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(log.contains(QtWarningMsg, c.warning)) << log.levelLines().join('\n').toStdString();
        EXPECT_TRUE(zipFolderEntries().isEmpty());
    }
    // One upload per case shows that each run got as far as the report.
    EXPECT_EQ(server.uploads().size(), int(std::size(cases)));
    // The redirect target was never requested.
    EXPECT_TRUE(server.requests(QStringLiteral("/static/patch.zip")).isEmpty());
}

// An upload host that redirects stores nothing: no report is sent for it.
TEST_F(FeedbackUploadTest, ARedirectedUploadIsRefused)
{
    // /big is armed with an oversized answer, and finding no request there at the end shows the
    // upload's redirect was not followed.
    ASSERT_TRUE(server.failNext(QStringLiteral("/big"), fault("huge", {{"size", 3e9}}), 0));
    ASSERT_TRUE(server.failNext(QStringLiteral("/"), fault("redirect", {{"location", "/big"}})));
    const FeedbackUpload::Result result = run();
    // The upload's 302 becomes the result code with the upload-failure message, and no report
    // follows.
    EXPECT_EQ(result.code, 302);
    EXPECT_EQ(result.err, QStringLiteral("上传日志失败"));
    EXPECT_TRUE(server.requests(QStringLiteral("/big")).isEmpty());
    EXPECT_TRUE(server.requests(kReportPath).isEmpty());
    EXPECT_TRUE(zipFolderEntries().isEmpty());
}

// The report goes to the API host over HTTPS only.
TEST_F(FeedbackUploadTest, AnHttpApiBaseIsRefused)
{
    const QString ini = QDir(TempRoot::path()).filePath(QStringLiteral("deploy-api.ini"));
    // QFile::copy does not overwrite an existing file, so any earlier copy is removed first.
    QFile::remove(ini);
    ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(qgetenv("VESK_DEPLOY_INI")), ini));
    {
        // The settings object is scoped so that its change is written to the file before the path
        // is handed over and reloaded.
        QSettings settings(ini, QSettings::IniFormat);
        // Only the scheme changes, so the address still points at the test server and the refusal
        // comes from the https check alone.
        settings.setValue(QStringLiteral("api/base_url"), server.baseUrl().replace("https:", "http:"));
    }
    qputenv("VESK_DEPLOY_INI", QFile::encodeName(ini));
    DeploySettings::instance().reload();

    const FeedbackUpload::Result result = run();
    // A plain-http API base stops the report before it is sent, giving kReportNotSent.
    EXPECT_EQ(result.code, FeedbackUpload::kReportNotSent);
    EXPECT_TRUE(
        log.contains(QtWarningMsg, "fail to upload log: api/base_url is not an https address: http://"))
        << log.levelLines().join('\n').toStdString();
    EXPECT_TRUE(server.requests(kReportPath).isEmpty());
}

// The log goes to the upload host over HTTPS only, and the log says which setting is wrong.
TEST_F(FeedbackUploadTest, AnHttpUploadHostIsRefused)
{
    const QString ini = QDir(TempRoot::path()).filePath(QStringLiteral("deploy-upload.ini"));
    QFile::remove(ini);
    ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(qgetenv("VESK_DEPLOY_INI")), ini));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(
            QStringLiteral("upload/host"),
            settings.value(QStringLiteral("upload/host")).toString().replace("https:", "http:"));
    }
    qputenv("VESK_DEPLOY_INI", QFile::encodeName(ini));
    DeploySettings::instance().reload();

    const FeedbackUpload::Result result = run();
    // The upload is refused with the setup error code before anything reaches the server, and the
    // run stops without a report.
    EXPECT_EQ(result.code, Qiniu_Err_Setup);
    EXPECT_EQ(result.err, QStringLiteral("上传日志失败"));
    EXPECT_TRUE(log.contains(QtWarningMsg, "upload refused: upload/host is not an https address: http://"))
        << log.levelLines().join('\n').toStdString();
    EXPECT_TRUE(server.uploads().isEmpty());
    EXPECT_TRUE(server.requests(kReportPath).isEmpty());
}

// What the API host answers goes to standard output with its control characters escaped.
TEST_F(FeedbackUploadTest, TheAnswerIsPrintedEscaped)
{
    // The body carries an escape sequence, a bell character and a trailing newline.
    ASSERT_TRUE(server.failNext(kReportPath, fault("body", {{"body", "{\"msg\":\"ok\x1b[2J\x07\"}\n"}})));
    testing::internal::CaptureStdout();
    const FeedbackUpload::Result result = run();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(printed, R"({"msg":"ok\u001b[2J\u0007"}\n)");
}

TEST_F(FeedbackUploadTest, AReportAcceptedWithAHugeBodySucceedsWithTheBodyBounded)
{
    // The server accepts the report but announces a body of 2^40 bytes filled with x.
    ASSERT_TRUE(server.failNext(kReportPath, fault("huge", {{"size", 1099511627776.0}, {"fill", "x"}})));
    testing::internal::CaptureStdout();
    const FeedbackUpload::Result result = run();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.code, 0);
    // Only the first kAnswerLimit bytes are read and printed, and the run still counts as a
    // success.
    EXPECT_EQ(printed, std::string(FeedbackUpload::kAnswerLimit, 'x'));
}

// The whole road: a login gives the upload token, UploadLog starts the task, and the
// result arrives as the manager's signal on its own thread.
TEST(FeedbackUploadSessionTest, UploadLogOfALoggedInUserReachesTheManagersSignal)
{
    // The dev server handles the login and hands out the upload token; the web server shares its
    // state folder, and the upload must carry the token the dev server issued.
    DevServer chat;
    ASSERT_TRUE(chat.start()) << chat.errorString().toStdString();
    WebServer web(chat.stateDir());
    ASSERT_TRUE(web.start()) << web.errorString().toStdString();

    VeskManager manager;
    // Hooks the feedback run into this manager before UploadLog is called.
    FeedbackUpload::install(manager);
    QSignalSpy login(&manager, &VeskManager::sigVeskOnLoginResponse);
    QSignalSpy join(&manager, &VeskManager::sigVeskOnJoinRoom);
    QSignalSpy uploaded(&manager, &VeskManager::sigVeskOnUploadLog);
    QThread* emittedOn = nullptr;
    // A direct connection runs the lambda on the emitting thread, which records where the signal
    // was emitted.
    QObject::connect(
        &manager, &VeskManager::sigVeskOnUploadLog, &manager,
        [&emittedOn] { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);

    manager.Login(QStringLiteral("13800000001"), QStringLiteral("123456"), false);
    ASSERT_TRUE(login.wait(20000));
    ASSERT_EQ(login.at(0).at(0).toInt(), 0);
    // The token comes with the session check that follows the login; requests are
    // answered in order, so it is there once a later request is answered.
    ASSERT_TRUE(chat.waitForRequests(74));
    manager.JoinRoom();
    ASSERT_TRUE(join.wait(20000));

    manager.UploadLog(QStringLiteral("反馈"));
    ASSERT_TRUE(uploaded.wait(30000));
    // The signal carries the result code and error text, which are 0 and empty on success.
    EXPECT_EQ(uploaded.at(0).at(0).toInt(), 0);
    EXPECT_EQ(uploaded.at(0).at(1).toString(), QString());
    // The result is delivered on the manager's own thread, not on the web task's.
    EXPECT_EQ(emittedOn, manager.thread());
    const QJsonArray uploads = web.uploads();
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads.at(0).toObject().value("token").toString(),
              QStringLiteral("devserver-upload-token-10001"));
    const QJsonArray reports = web.reports();
    ASSERT_EQ(reports.size(), 1);
    // The report's uid is that of the logged-in dev user, 10001.
    EXPECT_EQ(
        reports.at(0).toObject().value("report").toObject().value("profile").toObject().value("uid").toInt(),
        10001);
    EXPECT_TRUE(WebTasks::waitForAll(30s));
}

// Exit while an upload hangs: the wait at tear-down gives up, the manager goes, and the
// late result is dropped instead of being delivered to it.
TEST_F(FeedbackUploadTest, AResultAfterTheManagerIsGoneIsDropped)
{
    // A 60 s client time-out keeps the hanging upload running past the short waits below.
    HttpsClientConfig::setTimeout(60s);
    // The upload path hangs, which leaves the run in progress.
    ASSERT_TRUE(server.failNext(QStringLiteral("/"), fault("hang"), 0));
    auto manager = std::make_unique<VeskManager>();
    FeedbackUpload::install(*manager);
    manager->UploadLog(QStringLiteral("x"));
    // Waiting for the request makes sure the upload is in flight before the manager is destroyed.
    ASSERT_TRUE(server.waitForRequests(QStringLiteral("/")));

    // The 50 ms wait gives up with one task still running, as happens at exit.
    EXPECT_FALSE(WebTasks::waitForAll(50ms));
    EXPECT_EQ(WebTasks::running(), 1);
    manager.reset();

    // The upload ends when its connection does.
    server.stop();
    EXPECT_TRUE(WebTasks::waitForAll(30s));
    // Delivers the posted result, which finds the manager gone and is dropped with a debug line.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(log.contains(QtDebugMsg, "upload result dropped: the session has ended"));
    EXPECT_TRUE(zipFolderEntries().isEmpty());
}

} // namespace

#include "ChildProcess.h"
#include "CrashDumpFile.h"
#include "LocalPort.h"
#include "LocalServices.h"
#include "ProgramProcess.h"
#include "ProgramRun.h"
#include "ProgramVersion.h"
#include "TempRoot.h"
#include "TestEnvironment.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

// The program as users start it: the test build of VeskPublisher (the same main with an
// automation hook) as a child process, against the local chat service, web services and
// an RTP receiver, under the display the tests run on.
namespace {

const QString kTestable = QStringLiteral(VESK_TESTABLE_PROGRAM);
const QString kProduct = QStringLiteral(VESK_PRODUCT_PROGRAM);
// The bound in milliseconds for each single wait: the window to appear, an answer, the exit or the
// child's whole run.
const int kStepMs = 30000;
// Typed into the login window by the session test.
const char kDemoAccount[] = "13800000001";
const char kDemoPassword[] = "123456";
const QString kVersion = QStringLiteral(VESK_VERSION);
// The exact message the program logs for its integer version; the tests match it whole.
const QString kIntVersionLine = QStringLiteral("int version %1").arg(VESK_VERSION_INT);

// Used in failure messages, so a failed assertion prints the whole log or event list.
QString joined(const QStringList& lines)
{
    return lines.join(QLatin1Char('\n'));
}

// A run of the program without the services: every address it uses is a refused local port.
class ProgramStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // QSettings writes this file at the latest when ini is destroyed at the end of SetUp, so
        // the program finds it complete when a test starts it.
        m_deployIni = QDir(TestEnvironment::home()).filePath(QStringLiteral("deploy.ini"));
        // Every service address points at LocalPort::closed(), so each connection attempt is
        // refused and start-up runs without any service.
        const QString closed = QStringLiteral("https://127.0.0.1:%1").arg(LocalPort::closed());
        QSettings ini(m_deployIni, QSettings::IniFormat);
        ini.setValue(QStringLiteral("chat/host"), QStringLiteral("127.0.0.1"));
        ini.setValue(QStringLiteral("chat/port"), LocalPort::closed());
        ini.setValue(QStringLiteral("api/base_url"), closed);
        ini.setValue(QStringLiteral("ipecho/url"), closed + QStringLiteral("/ip"));
        ini.setValue(QStringLiteral("upload/host"), closed);
        ini.setValue(QStringLiteral("media/server_host"), QStringLiteral("127.0.0.1"));
        ini.setValue(QStringLiteral("media/server_port"), LocalPort::closed());
    }

    QMap<QString, QString> environment() const { return ProgramRun::environment(m_deployIni); }

    // Starts the program, waits for its login window and closes it as a user would.
    void startAndClose(const QString& program)
    {
        ProgramProcess child;
        ASSERT_TRUE(child.start(program, environment()));
        // Polls the windows request until the answer is exactly VeskPubLogin, which means the
        // login window is up and can take the click.
        ASSERT_TRUE(child.waitForAnswer(
            QStringLiteral("windows"), [](const QString& a) { return a == QLatin1String("VeskPubLogin"); },
            kStepMs));
        ASSERT_TRUE(child.request(QStringLiteral("click m_closeToolBtn")));
        // Standard error is printed on failure because it carries the copy of the log.
        ASSERT_TRUE(child.waitForExit(kStepMs)) << child.standardError().constData();
        EXPECT_TRUE(child.exitedNormally());
        EXPECT_EQ(child.exitCode(), 0);
        // No process is left in the child's group, so nothing the program started outlives it.
        EXPECT_FALSE(child.groupAlive());
    }

    QString m_deployIni;
};

TEST_F(ProgramStart, FirstStartMakesTheDeviceIdAndTheSecondUsesIt)
{
    startAndClose(kTestable);
    const QStringList first = ProgramRun::logMessages();
    // A first start must log exactly one uuid line with 32 lowercase hex digits, because the id is
    // made at that point.
    const QStringList uuid = first.filter(QRegularExpression(QStringLiteral("^uuid \"[0-9a-f]{32}\"$")));
    ASSERT_EQ(uuid.size(), 1) << joined(first).toStdString();
    // The digits begin at index 6, after uuid, a space and a quote, and are uppercased to compare
    // with the device id line. For example, digits 0a1b… become 0A1B….
    const QString digits = uuid.first().mid(6, 32).toUpper();
    // The id is the UUID's digits in text order, logged in hex.
    EXPECT_EQ(first.filter(QStringLiteral("device id ")),
              QStringList{QStringLiteral("device id  \"%1\"").arg(digits)});
    EXPECT_EQ(first.filter(QStringLiteral("int version")), QStringList{kIntVersionLine});

    // The id is stored as raw bytes under the key d, so its hex form must equal the logged digits.
    const QString dIni =
        QDir(TestEnvironment::home()).filePath(QStringLiteral(".local/share/Vesk/VeskPublisher/d.ini"));
    ASSERT_TRUE(QFile::exists(dIni));
    const QByteArray stored = QSettings(dIni, QSettings::IniFormat).value(QStringLiteral("d")).toByteArray();
    EXPECT_EQ(stored.toHex().toUpper(), digits.toLatin1());

    // The log folder is emptied so that the second run's messages are read on their own.
    QDir(ProgramRun::logFolder()).removeRecursively();
    startAndClose(kTestable);
    const QStringList second = ProgramRun::logMessages();
    // The second start logs no uuid line: the stored id is read back and not made again, and the
    // device id equals the first run's.
    EXPECT_TRUE(second.filter(QRegularExpression(QStringLiteral("^uuid "))).isEmpty())
        << joined(second).toStdString();
    EXPECT_EQ(second.filter(QStringLiteral("device id ")),
              QStringList{QStringLiteral("device id  \"%1\"").arg(digits)});
}

TEST_F(ProgramStart, LogsTheStartUpInOrderAndNotTheFirstLine)
{
    ProgramProcess child;
    ASSERT_TRUE(child.start(kTestable, environment()));
    ASSERT_TRUE(child.waitForAnswer(
        QStringLiteral("windows"), [](const QString& a) { return a == QLatin1String("VeskPubLogin"); },
        kStepMs));
    ASSERT_TRUE(child.request(QStringLiteral("click m_closeToolBtn")));
    ASSERT_TRUE(child.waitForExit(kStepMs));
    EXPECT_EQ(child.exitCode(), 0);

    const QStringList messages = ProgramRun::logMessages();
    const QString dumpFolder = TempRoot::filePath(QStringLiteral("veskpublishlogs/dump/")); // + the start day
    const QStringList expected = {
        QStringLiteral("^breakpad ExceptionHandler installed!$"),
        QStringLiteral("^SslSupport:  true$"),
        QStringLiteral("^SslLibraryBuildVersion:  \".+\"$"),
        QStringLiteral("^SslLibraryRuntimeVersion:  \".+\"$"),
        QStringLiteral("^app version \"%1\"$").arg(QRegularExpression::escape(kVersion)),
        QStringLiteral("^uuid \"[0-9a-f]{32}\"$"),
        QStringLiteral("^device id  \"[0-9A-F]{32}\"$"),
        QStringLiteral("^%1$").arg(kIntVersionLine),
        // The install folder, then the current directory.
        QStringLiteral("^\"%1\"$").arg(QRegularExpression::escape(QFileInfo(kTestable).absolutePath())),
        QStringLiteral("^\"%1\"$").arg(QRegularExpression::escape(QDir::currentPath())),
        QStringLiteral("^hasUpdate false$"),
    };
    // Walks the messages once: each pattern must match a message at or after the one the previous
    // pattern matched, so other lines may come between but the order must hold.
    int at = 0;
    for (const QString& pattern : expected) {
        const QRegularExpression re(pattern);
        while (at < messages.size() && !re.match(messages[at]).hasMatch())
            ++at;
        // If a pattern is not found after that position, the pattern and all messages are printed.
        ASSERT_LT(at, messages.size()) << pattern.toStdString() << "\n" << joined(messages).toStdString();
    }
    // The dump folder exists after a normal run, even with no crash.
    EXPECT_TRUE(QFileInfo(dumpFolder).isDir());
    // The first line goes to the default output only, before the log file exists.
    const QString first =
        QStringLiteral("applicationName \"VeskPublisher\" organization \"Vesk\" version \"%1\"")
            .arg(kVersion);
    // The applicationName line is missing from the log file but appears on standard error.
    EXPECT_TRUE(messages.filter(QStringLiteral("applicationName")).isEmpty());
    EXPECT_TRUE(QString::fromUtf8(child.standardError()).contains(first))
        << child.standardError().constData();
}

TEST_F(ProgramStart, ImagesAreFoundFromAnyCurrentDirectory)
{
    // Started from a folder without images: the window icon and the style sheets still
    // name the images beside the program.
    ProgramProcess child;
    // Changes this process's current directory, which a started child inherits by default, so the
    // program starts in a folder without images.
    ASSERT_TRUE(QDir::setCurrent(TestEnvironment::home()));
    ASSERT_TRUE(child.start(kTestable, environment()));
    ASSERT_TRUE(child.waitForAnswer(
        QStringLiteral("windows"), [](const QString& a) { return a == QLatin1String("VeskPubLogin"); },
        kStepMs));
    QString icon;
    // The answer text is printed when the icon request gets an error answer.
    EXPECT_TRUE(child.request(QStringLiteral("icon"), &icon)) << icon.toStdString();
    ASSERT_TRUE(child.request(QStringLiteral("click m_closeToolBtn")));
    ASSERT_TRUE(child.waitForExit(kStepMs));
    EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(ProgramStart, ProductCarriesNoTestHooks)
{
    // The product must contain neither the crash variable's name nor the hook's reply prefix; the
    // test build must contain the crash name, which shows that the byte search can find it.
    QFile product(kProduct);
    ASSERT_TRUE(product.open(QIODevice::ReadOnly));
    const QByteArray bytes = product.readAll();
    EXPECT_FALSE(bytes.contains("VESK_TEST_CRASH"));
    EXPECT_FALSE(bytes.contains("@@reply"));
    QFile testable(kTestable);
    ASSERT_TRUE(testable.open(QIODevice::ReadOnly));
    EXPECT_TRUE(testable.readAll().contains("VESK_TEST_CRASH"));
}

// An install folder of its own with a copy of the program, "update.ini" and a patch.
class PendingUpdateStart : public ProgramStart
{
protected:
    void SetUp() override
    {
        // Keeps the deploy.ini with refused ports.
        ProgramStart::SetUp();
        m_install = QDir(TestEnvironment::home()).filePath(QStringLiteral("install"));
        ASSERT_TRUE(QDir().mkpath(m_install));
        m_program = QDir(m_install).filePath(QStringLiteral("VeskPublisher"));
        // Copying the program makes m_install the folder it runs from, and that folder holds the
        // updater script and update.ini.
        ASSERT_TRUE(QFile::copy(kTestable, m_program));
        m_marker = QDir(m_install).filePath(QStringLiteral("updater-started"));
        // Stands in for VeskUpdater: notes its arguments and ends.
        QFile updater(QDir(m_install).filePath(QStringLiteral("VeskUpdater")));
        ASSERT_TRUE(updater.open(QIODevice::WriteOnly));
        // The script writes its arguments to a .tmp file and then renames it, so the test never
        // reads a marker that is only partly written.
        updater.write(
            QStringLiteral("#!/bin/sh\necho \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(m_marker).toUtf8());
        updater.close();
        // Owner read, write and execute permissions, so the script can be run.
        updater.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        const QByteArray patch = "a patch the updater would unpack";
        // Where the program keeps the patches it downloads.
        const QString patchFolder =
            QDir(TestEnvironment::home()).filePath(QStringLiteral(".local/share/Vesk/VeskPublisher/update"));
        ASSERT_TRUE(QDir().mkpath(patchFolder));
        m_patch = QDir(patchFolder).filePath(QStringLiteral("patch.zip"));
        QFile file(m_patch);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(patch);
        file.close();
        // Marks an update as pending, names the patch and a newest version, and gives the MD5 in
        // hex of exactly the bytes written above.
        QSettings ini(QDir(m_install).filePath(QStringLiteral("update.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("update"), true);
        ini.setValue(QStringLiteral("target"), m_patch);
        ini.setValue(QStringLiteral("newest"), QStringLiteral("1.1.12"));
        ini.setValue(QStringLiteral("md5"),
                     QString::fromLatin1(QCryptographicHash::hash(patch, QCryptographicHash::Md5).toHex()));
    }

    QString m_install;
    QString m_program;
    QString m_marker;
    QString m_patch;
};

TEST_F(PendingUpdateStart, HandsOverToTheUpdaterWithoutAWindow)
{
    ProgramProcess child;
    ASSERT_TRUE(child.start(m_program, environment()));
    // Kept so it can be compared with the updater's argument after the program has ended.
    const qint64 pid = child.pid();
    ASSERT_TRUE(child.waitForExit(kStepMs)) << child.standardError().constData();
    EXPECT_TRUE(child.exitedNormally());
    EXPECT_EQ(child.exitCode(), 0);
    // No shown event appears, because the program hands over before any window opens.
    EXPECT_TRUE(child.events().filter(QStringLiteral("shown")).isEmpty())
        << joined(child.events()).toStdString();

    // The updater got the program's process id as its only argument.
    QFile marker(m_marker);
    // The updater may still be running after the program ends, so the marker is polled for up to
    // kStepMs; QTest::qWait keeps processing events while it waits.
    const QDeadlineTimer deadline(kStepMs);
    while (!marker.exists() && !deadline.hasExpired())
        QTest::qWait(50);
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    // trimmed() removes the newline that echo writes.
    EXPECT_EQ(marker.readAll().trimmed(), QByteArray::number(pid));

    // Every line reached the file whole, the hand-over's last.
    const QStringList messages = ProgramRun::logMessages();
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_FALSE(messages.filter(kIntVersionLine).isEmpty());
    EXPECT_EQ(messages.filter(QStringLiteral("start updater. will self exit.")).size(), 1)
        << joined(messages).toStdString();
    // Each line gives one message, and each line starts with a level tag followed by a second
    // bracket, so no line was cut short or merged with another.
    EXPECT_EQ(ProgramRun::logLines().size(), messages.size());
    for (const QString& line : ProgramRun::logLines())
        EXPECT_TRUE(line.contains(QRegularExpression(QStringLiteral("^\\[(Debug|Info|Warn|Error)\\] \\["))))
            << line.toStdString();
}

TEST_F(ProgramStart, CrashWritesOneDumpInTheStartDaysFolder)
{
    // The date is taken before and after the run, so a run that crosses midnight still passes.
    const QString dayBefore = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    QMap<QString, QString> env = environment();
    env.insert(QStringLiteral("VESK_TEST_CRASH"), QStringLiteral("segv"));
    const ChildResult result = ChildProcess::run(kTestable, {}, env, kStepMs);
    const QString dayAfter = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    ASSERT_TRUE(result.finished) << result.output.constData();
    // The crash switch must end the child by a signal, not by an exit code.
    EXPECT_TRUE(result.signaled) << result.output.constData();
    EXPECT_EQ(result.signal, SIGSEGV);

    // The day the program started (a run across midnight started on the day before).
    const QDir dumpRoot(TempRoot::filePath(QStringLiteral("veskpublishlogs/dump")));
    const QStringList days = dumpRoot.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Exactly one day folder, which means exactly one crash was recorded.
    ASSERT_EQ(days.size(), 1);
    EXPECT_TRUE(days.first() == dayBefore || days.first() == dayAfter) << days.first().toStdString();
    const QDir folder(dumpRoot.filePath(days.first()));
    const QStringList dumps = folder.entryList({QStringLiteral("*.dmp")}, QDir::Files);
    ASSERT_EQ(dumps.size(), 1);

    const QString path = folder.filePath(dumps.first());
    CrashDumpFile dump;
    ASSERT_TRUE(dump.load(path));
    EXPECT_TRUE(dump.isComplete());
    EXPECT_EQ(dump.entry(QStringLiteral("prod")), QStringLiteral("VeskPublisher"));
    EXPECT_EQ(dump.entry(QStringLiteral("ver")), kVersion);
    // 11 is SIGSEGV's number on Linux.
    EXPECT_TRUE(dump.field(QStringLiteral("signal")).startsWith(QStringLiteral("11")))
        << dump.field(QStringLiteral("signal")).toStdString();
    const QString printed = CrashDumpFile::printed(path);
    // Only the part of the printed dump after Backtrace: is searched for crashByNullWrite.
    EXPECT_TRUE(printed.section(QStringLiteral("Backtrace:"), 1).contains(QStringLiteral("crashByNullWrite")))
        << printed.toStdString();

    const QString id = dump.field(QStringLiteral("id"));
    const QStringList lines = ProgramRun::logLines();
    const QStringList dumpLines =
        lines.filter(QStringLiteral("dump \"%1\" true at \"%2\"").arg(id, folder.absolutePath()));
    ASSERT_EQ(dumpLines.size(), 1) << joined(lines).toStdString();
    EXPECT_TRUE(dumpLines.first().startsWith(QStringLiteral("[Debug] [_MAIN_] ")));
    EXPECT_EQ(lines.last(), dumpLines.first());
}

// The whole round against the local services.
class ProgramSession : public ProgramStart
{
protected:
    // Does not call ProgramStart::SetUp; the deploy.ini comes from the started services instead.
    void SetUp() override
    {
        ASSERT_TRUE(m_services.start()) << m_services.errorString().toStdString();
        m_deployIni = m_services.deployIni();
        m_chat = &m_services.chat();
        m_web = &m_services.web();
        m_rtp = m_services.receiver();
    }

    // The services keep their files under the services folder in the home.
    LocalServices m_services{QDir(TestEnvironment::home()).filePath(QStringLiteral("services"))};
    DevServer* m_chat = nullptr;
    WebServer* m_web = nullptr;
    RtpReceiver* m_rtp = nullptr;
};

// The text is decoded as UTF-8, so the Chinese button labels in this source compare correctly with
// the answers.
bool is(const QString& answer, const char* text)
{
    return answer == QString::fromUtf8(text);
}

TEST_F(ProgramSession, SignInGoLiveAndCloseEndsCleanly)
{
    // Screenshots are taken only when VESK_E2E_SCREENSHOTS names a folder, and the results of
    // those requests are not checked.
    const QString shots = qEnvironmentVariable("VESK_E2E_SCREENSHOTS");
    ProgramProcess child;
    ASSERT_TRUE(child.start(kTestable, environment()));
    QString last;
    // Waits until the login button shows its label, so the window is ready for typing.
    ASSERT_TRUE(child.waitForAnswer(
        QStringLiteral("text m_loginBtn"), [](const QString& a) { return is(a, "登录"); }, kStepMs, &last))
        << last.toStdString();
    ASSERT_TRUE(child.request(QStringLiteral("type m_accountEdit %1").arg(QLatin1String(kDemoAccount))));
    ASSERT_TRUE(child.request(QStringLiteral("type m_passwdEdit %1").arg(QLatin1String(kDemoPassword))));
    if (!shots.isEmpty())
        child.request(QStringLiteral("grab VeskPubLogin %1/e2e-login.png").arg(shots));
    ASSERT_TRUE(child.request(QStringLiteral("click m_loginBtn")));

    ASSERT_TRUE(child.waitForAnswer(
        QStringLiteral("windows"), [](const QString& a) { return a == QLatin1String("VeskPubMain"); },
        kStepMs, &last))
        << last.toStdString();
    // The publish button's label goes through three states, and each is reached only after the
    // click before it.
    ASSERT_TRUE(child.waitForAnswer(
        QStringLiteral("text m_togglePublishBtn"), [](const QString& a) { return is(a, "进入房间"); },
        kStepMs, &last))
        << last.toStdString();
    ASSERT_TRUE(child.request(QStringLiteral("click m_togglePublishBtn")));
    ASSERT_TRUE(child.waitForAnswer(
        QStringLiteral("text m_togglePublishBtn"), [](const QString& a) { return is(a, "开始推流"); },
        kStepMs, &last))
        << last.toStdString();
    ASSERT_TRUE(child.request(QStringLiteral("click m_togglePublishBtn")));
    ASSERT_TRUE(child.waitForAnswer(
        QStringLiteral("text m_togglePublishBtn"), [](const QString& a) { return is(a, "结束直播"); },
        kStepMs, &last))
        << last.toStdString();

    // The test tone arrives as RTP at the media server's address.
    ASSERT_TRUE(m_rtp->waitForCount(50, std::chrono::milliseconds(kStepMs)));
    const RtpReceiver::Packets stream = m_rtp->newestStreamSince(0);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream.front().version, 2u);
    if (!shots.isEmpty())
        child.request(QStringLiteral("grab VeskPubMain %1/e2e-main-live.png").arg(shots));

    // Closing the main window ends the session and brings a login window back.
    ASSERT_TRUE(child.request(QStringLiteral("click m_closeToolBtn")));
    ASSERT_TRUE(child.waitForAnswer(
        QStringLiteral("windows"), [](const QString& a) { return a == QLatin1String("VeskPubLogin"); },
        kStepMs, &last))
        << last.toStdString();
    ASSERT_TRUE(child.request(QStringLiteral("click m_closeToolBtn")));
    ASSERT_TRUE(child.waitForExit(kStepMs)) << child.standardError().constData();
    EXPECT_TRUE(child.exitedNormally());
    EXPECT_EQ(child.exitCode(), 0) << child.standardError().right(4000).constData();
    EXPECT_FALSE(child.groupAlive());
    const QStringList events = child.events();
    EXPECT_EQ(events.filter(QStringLiteral("shown")),
              (QStringList{QStringLiteral("shown VeskPubLogin"), QStringLiteral("shown VeskPubMain"),
                           QStringLiteral("shown VeskPubLogin")}));
    // The connection thread was joined before main returned.
    const QStringList threads = events.filter(QRegularExpression(QStringLiteral("^threads ")));
    ASSERT_EQ(threads.size(), 1) << joined(events).toStdString();
    EXPECT_FALSE(threads.first().contains(QStringLiteral("ConnCore"))) << threads.first().toStdString();

    // The session reached the chat service: one login, the room, the microphone check.
    EXPECT_EQ(m_chat->requests(10).size(), 1);
    EXPECT_GE(m_chat->requests(2084).size(), 1);
    EXPECT_GE(m_chat->requests(2085).size(), 1);
}

TEST_F(ProgramSession, ClosedWhileTheIpLookupHangsEndsAfterCancellingIt)
{
    // The next /ip request hangs instead of getting an answer.
    ASSERT_TRUE(m_web->failNext(QStringLiteral("/ip"),
                                QJsonObject{{QStringLiteral("kind"), QStringLiteral("hang")}}, 0));
    ProgramProcess child;
    ASSERT_TRUE(child.start(kTestable, environment()));
    ASSERT_TRUE(child.waitForAnswer(
        QStringLiteral("windows"), [](const QString& a) { return a == QLatin1String("VeskPubLogin"); },
        kStepMs));
    // Waits until the program's /ip request reaches the web server, so the close happens while
    // that request hangs.
    ASSERT_TRUE(m_web->waitForRequests(QStringLiteral("/ip"), 1, kStepMs));
    ASSERT_TRUE(child.request(QStringLiteral("click m_closeToolBtn")));
    ASSERT_TRUE(child.waitForExit(kStepMs)) << child.standardError().constData();
    EXPECT_TRUE(child.exitedNormally());
    EXPECT_EQ(child.exitCode(), 0);
    const QStringList messages = ProgramRun::logMessages();
    // Exactly one task is reported still running at exit, and none is left after cancelling.
    EXPECT_EQ(messages.filter(QStringLiteral("web tasks still running at exit: 1")).size(), 1)
        << joined(messages).toStdString();
    EXPECT_TRUE(messages.filter(QStringLiteral("web tasks still running after cancelling")).isEmpty());
}

} // namespace

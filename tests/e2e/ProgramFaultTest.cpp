#include "DelaySettings.h"
#include "LocalServices.h"
#include "ProgramProcess.h"
#include "ProgramRun.h"
#include "TestEnvironment.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

// The program as users run it, while the services it talks to fail: the chat service
// killed and restarted, answers later than the program waits, a service that stops
// answering, garbage and oversized packets, kick-outs in a row, the media receiver gone,
// web services that never answer; and the program closed in the middle of each. Every
// run ends in a clean exit, without a dump, and leaves no password, password hash or
// session key in a log, a dump or the program's output.
namespace {

const QString kTestable = QStringLiteral(VESK_TESTABLE_PROGRAM);
// One step of the program. Only a hang takes this long: the longest wait a step is built
// to have is the 10 s command time-out followed by the 3 s reconnection.
constexpr int kStepMs = 30000;
// The web requests' own time-out is 30 s (shortened where the web tier reads VESK_DELAYS).
constexpr int kWebStepMs = 60000;
// From the last close to the end of the process: the media logout waits 1 s at most, web
// tasks still running 5 s and, cancelled, 2 s more.
constexpr int kExitMs = 20000;
// The cases that prove the command time-out shorten it (VESK_DELAYS), and the reconnect
// that follows it; an answer this late comes after the time-out.
const QString kShortRequestDelays =
    QStringLiteral("%1=2000,%2=300")
        .arg(QLatin1String(DelaySettings::kRequestTimeout), QLatin1String(DelaySettings::kReconnect));
constexpr int kLateMs = 3000;
// The case that proves the web requests' time-out shortens it the same way.
const QString kShortWebDelays =
    QStringLiteral("%1=3000,%2=20000")
        .arg(QLatin1String(DelaySettings::kWebTimeout), QLatin1String(DelaySettings::kWebDeadline));
constexpr quint32 kUid = 10001;
const QString kAccount = QStringLiteral("13800000001");
// A password of these runs only, so that any trace of it can be told apart.
const QString kPassword = QStringLiteral("e2e-Fault-Pw-7391");
// The hash of the demo accounts' own password "123456".
const QByteArray kDemoPasswordHash = "e10adc3949ba59abbe56e057f20f883e";
const QString kBusy = QStringLiteral("系统繁忙");
const QString kExpired = QStringLiteral("登录信息已失效，请重新登录");
const QString kElsewhere = QStringLiteral("您的账号在其他地方登录");
// Shown when a case fails.
constexpr int kLogLinesOnFailure = 400;
// RTP packets of 20 ms: a second of sound.
constexpr size_t kSecondOfRtp = 50;

QByteArray md5Hex(const QString& text)
{
    return QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex();
}

QString joined(const QStringList& lines)
{
    return lines.join(QLatin1Char('\n'));
}

// One server packet: the 20-byte outer header and its body.
QByteArray packet(int cmd, int seq, const QByteArray& body, qint32 totalLength = -1)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << (totalLength >= 0 ? totalLength : qint32(20 + body.size())) << quint16(20) << quint16(2)
        << qint32(cmd) << qint32(seq) << quint16(0) << quint16(0);
    return bytes + body;
}

QByteArray kickoutPacket(const QString& reason)
{
    const QByteArray text = reason.toUtf8();
    QByteArray body;
    QDataStream(&body, QIODevice::WriteOnly) << quint32(text.size());
    return packet(5, 0, body + text);
}

// Bytes without any meaning, the same in every run.
QByteArray garbage(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 0x2545F491u;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = char(state >> 24);
    }
    return bytes;
}

// The program against the local chat service, web services and an RTP receiver, driven
// through its automation hook as a user would drive it.
class ProgramFaults : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_services.start()) << m_services.errorString().toStdString();
        m_chat = &m_services.chat();
        m_web = &m_services.web();
        ASSERT_TRUE(m_chat->setAccount(kAccount, {{QStringLiteral("password"), kPassword}}));
        QMap<QString, QString> environment = ProgramRun::environment(m_services.deployIni());
        if (!delays().isEmpty())
            environment.insert(QStringLiteral("VESK_DELAYS"), delays());
        ASSERT_TRUE(m_child.start(kTestable, environment));
    }

    // The program's waits shortened for the case (VESK_DELAYS); empty keeps its own.
    virtual QString delays() const { return QString(); }

    void TearDown() override
    {
        // What the program did, for a failure seen on another machine.
        if (HasFailure()) {
            const QStringList lines = ProgramRun::logLines();
            std::cerr << "--- the program's log, last lines ---\n"
                      << joined(lines.mid(qMax(0, lines.size() - kLogLinesOnFailure))).toStdString()
                      << std::endl;
        }
    }

    // Asks until the answer is `expected`.
    ::testing::AssertionResult answers(const QString& request, const QString& expected,
                                       int timeoutMs = kStepMs)
    {
        QString last;
        if (m_child.waitForAnswer(
                request, [&](const QString& answer) { return answer == expected; }, timeoutMs, &last))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << request.toStdString() << " answered \"" << last.toStdString()
                                             << "\", expected \"" << expected.toStdString() << "\"";
    }
    // Asks until `until` holds; every answer before that must be `expected`. `until` is
    // looked at after each answer, so an event that comes before a change of the answer
    // in the program (a log line written first) ends the wait without a false alarm.
    ::testing::AssertionResult keepsAnswering(const QString& request, const QString& expected,
                                              const std::function<bool()>& until, int timeoutMs = kStepMs)
    {
        QString other;
        bool changed = false;
        int asked = 0;
        const bool done = m_child.waitForAnswer(
            request,
            [&](const QString& answer) {
                ++asked;
                if (until())
                    return true;
                changed = answer != expected;
                other = answer;
                return changed;
            },
            timeoutMs);
        if (changed)
            return ::testing::AssertionFailure()
                   << request.toStdString() << " answered \"" << other.toStdString()
                   << "\" meanwhile, expected \"" << expected.toStdString() << "\"";
        if (!done)
            return ::testing::AssertionFailure() << "no end after " << asked << " answers";
        return ::testing::AssertionSuccess() << asked << " answers";
    }
    ::testing::AssertionResult shows(const char* window, int timeoutMs = kStepMs)
    {
        return answers(QStringLiteral("windows"), QString::fromLatin1(window), timeoutMs);
    }
    ::testing::AssertionResult button(const QString& text, int timeoutMs = kStepMs)
    {
        return answers(QStringLiteral("text m_togglePublishBtn"), text, timeoutMs);
    }
    bool click(const QString& object) { return m_child.request(QStringLiteral("click ") + object); }

    // Waits for a warning and presses its button; gives the warning's text.
    QString acceptBox(int timeoutMs = kStepMs)
    {
        QString text;
        if (!m_child.waitForAnswer(
                QStringLiteral("accept-box"), [](const QString&) { return true; }, timeoutMs, &text))
            return QStringLiteral("(no warning: %1)").arg(text);
        return text;
    }
    int warningsShown() { return m_child.events().filter(QStringLiteral("shown QMessageBox")).size(); }

    void typeAccountAndPassword()
    {
        ASSERT_TRUE(answers(QStringLiteral("text m_loginBtn"), QStringLiteral("登录")));
        ASSERT_TRUE(m_child.request(QStringLiteral("type m_accountEdit ") + kAccount));
        ASSERT_TRUE(m_child.request(QStringLiteral("type m_passwdEdit ") + kPassword));
    }
    void signIn()
    {
        ASSERT_NO_FATAL_FAILURE(typeAccountAndPassword());
        ASSERT_TRUE(click(QStringLiteral("m_loginBtn")));
        ASSERT_TRUE(shows("VeskPubMain"));
        ASSERT_TRUE(button(QStringLiteral("进入房间")));
        rememberSessionKeys();
    }
    void enterRoom()
    {
        ASSERT_TRUE(click(QStringLiteral("m_togglePublishBtn")));
        ASSERT_TRUE(button(QStringLiteral("开始推流")));
    }
    void goLive()
    {
        ASSERT_NO_FATAL_FAILURE(enterRoom());
        ASSERT_TRUE(click(QStringLiteral("m_togglePublishBtn")));
        ASSERT_TRUE(button(QStringLiteral("结束直播")));
        m_wentLive = true;
        ASSERT_TRUE(moreRtp(kSecondOfRtp));
    }

    // The event loop runs meanwhile, so the child's output is read as it comes.
    bool moreRtp(size_t count)
    {
        const size_t target = m_services.receiver()->count() + count;
        return QTest::qWaitFor([&] { return m_services.receiver()->count() >= target; }, kStepMs);
    }
    std::uint32_t newestSsrc() const
    {
        const RtpReceiver::Packets stream = m_services.receiver()->newestStreamSince(0);
        return stream.empty() ? 0 : stream.back().ssrc;
    }
    int logged(const QString& text) const { return ProgramRun::logMessages().filter(text).size(); }

    // Signs in, goes live and takes the RTP receiver away; the stream then goes into a
    // closed port until the engine has reported its quality once more (every few seconds).
    void loseTheMediaReceiverWhileLive()
    {
        ASSERT_NO_FATAL_FAILURE(signIn());
        ASSERT_NO_FATAL_FAILURE(goLive());
        const int qualities = logged(QStringLiteral("quality"));
        m_services.removeReceiver();
        ASSERT_TRUE(waitForLog(QStringLiteral("quality"), qualities + 1));
    }
    bool waitForLog(const QString& text, int count, int timeoutMs = kStepMs) const
    {
        return QTest::qWaitFor([&] { return logged(text) >= count; }, timeoutMs);
    }
    int acceptedConnections()
    {
        return m_chat->control({{QStringLiteral("op"), QStringLiteral("status")}})
            .value(QStringLiteral("accepted"))
            .toInt(-1);
    }

    void submitFeedback(const QString& text)
    {
        ASSERT_TRUE(click(QStringLiteral("m_feedbackBtn")));
        ASSERT_TRUE(shows("VeskInputDialog"));
        ASSERT_TRUE(m_child.request(QStringLiteral("type m_input ") + text));
        ASSERT_TRUE(click(QStringLiteral("m_submitBtn")));
        ASSERT_TRUE(shows("VeskPubMain"));
        ASSERT_TRUE(answers(QStringLiteral("text m_feedbackLabel"), QStringLiteral("正在上传日志")));
    }
    QString status()
    {
        QString text;
        m_child.request(QStringLiteral("text m_statusTextBrowser"), &text);
        return text;
    }

    // Kills the chat service as a crash would; it stays down until restartChat(). What it
    // knew of its sessions is kept for that.
    void killChat()
    {
        rememberSessionKeys();
        m_lastSessions = m_chat->sessions();
        m_chat->kill();
    }
    // Starts the chat service again on its port; with keepSessions, it takes over the
    // sessions it had.
    void restartChat(bool keepSessions)
    {
        if (m_chat->isRunning())
            killChat();
        ASSERT_TRUE(m_chat->restart(keepSessions ? m_lastSessions : QJsonObject()))
            << m_chat->errorString().toStdString();
        ASSERT_TRUE(m_chat->setAccount(kAccount, {{QStringLiteral("password"), kPassword}}));
    }
    // The window keeps showing the broadcast until `until` holds.
    ::testing::AssertionResult staysLive(const std::function<bool()>& until)
    {
        return keepsAnswering(QStringLiteral("text m_togglePublishBtn"), QStringLiteral("结束直播"), until);
    }

    void rememberSessionKeys()
    {
        if (!m_chat->isRunning())
            return;
        for (const QString& key : m_chat->issuedSessionKeys())
            m_sessionKeys.insert(key.toLatin1());
    }

    void closeMain()
    {
        ASSERT_TRUE(click(QStringLiteral("m_closeToolBtn")));
        ASSERT_TRUE(shows("VeskPubLogin"));
    }
    // Closes the login window, which ends the program, and checks the end and what the run
    // left behind.
    void closeProgram()
    {
        ASSERT_TRUE(click(QStringLiteral("m_closeToolBtn")));
        ASSERT_TRUE(m_child.waitForExit(kExitMs)) << "no exit after the close";
        expectCleanEnd();
    }
    void closeAll()
    {
        ASSERT_NO_FATAL_FAILURE(closeMain());
        ASSERT_NO_FATAL_FAILURE(closeProgram());
    }

    void expectCleanEnd()
    {
        EXPECT_TRUE(m_child.exitedNormally());
        EXPECT_EQ(m_child.exitCode(), 0) << m_child.standardError().right(4000).constData();
        EXPECT_FALSE(m_child.groupAlive());
        EXPECT_EQ(ProgramRun::dumpFiles(), QStringList());
        const QStringList threads = m_child.events().filter(QStringLiteral("threads "));
        ASSERT_EQ(threads.size(), 1) << joined(m_child.events()).toStdString();
        EXPECT_FALSE(threads.first().contains(QStringLiteral("ConnCore"))) << threads.first().toStdString();
        expectNoSecrets();
        // What Qt and GLib say about objects used across threads or after their end.
        const QString errors = QString::fromUtf8(m_child.standardError());
        for (const char* symptom :
             {"QObject::", "QThread", "QSocketNotifier", "QBasicTimer", "QMutex", "CRITICAL"})
            EXPECT_FALSE(errors.contains(QLatin1String(symptom))) << symptom;
    }

    void expectNoSecrets()
    {
        rememberSessionKeys();
        const QByteArray hash = md5Hex(kPassword);
        QList<QByteArray> plain{kPassword.toLatin1(), kDemoPasswordHash, kDemoPasswordHash.left(16)};
        // The AES keys are the first 16 characters of the hash and of a session key.
        plain << hash << hash.left(16);
        for (const QByteArray& key : qAsConst(m_sessionKeys))
            plain << key << key.left(16);
        // Written out as bytes, too.
        QList<QByteArray> secrets;
        for (const QByteArray& secret : qAsConst(plain))
            secrets << secret << secret.toHex() << secret.toBase64();
        EXPECT_FALSE(m_sessionKeys.isEmpty()) << "the session keys are looked for too";
        // The search sees the run's files, the engine's logs among them: the account is
        // logged at every login, and the engine logs the media user named after it.
        const QStringList withAccount = ProgramRun::filesHolding({kAccount.toLatin1()});
        EXPECT_FALSE(
            withAccount.filter(QRegularExpression(QStringLiteral("/veskpublishlogs/[^/]+\\.log$"))).isEmpty())
            << joined(withAccount).toStdString();
        if (m_wentLive) {
            EXPECT_FALSE(withAccount.filter(QStringLiteral("/veskpublishlogs/ZegoLog/")).isEmpty())
                << joined(withAccount).toStdString();
        }
        EXPECT_EQ(ProgramRun::filesHolding(secrets), QStringList());
        EXPECT_FALSE(ProgramRun::holds(m_child.standardError(), secrets));
        EXPECT_FALSE(ProgramRun::holds(m_child.standardOutput(), secrets));
    }

    LocalServices m_services{QDir(TestEnvironment::home()).filePath(QStringLiteral("services"))};
    DevServer* m_chat = nullptr;
    WebServer* m_web = nullptr;
    ProgramProcess m_child;
    QSet<QByteArray> m_sessionKeys;
    QJsonObject m_lastSessions;
    // The media engine, which writes logs of its own, logged into a room.
    bool m_wentLive = false;
};

// ---- The chat service goes away -------------------------------------------------------------

// Killed and, after a while, started again with the sessions it had (a service whose
// sessions outlive the process): the program reconnects and joins the room again under the
// same session, the broadcast never stops, and the window shows it live throughout. The
// seat is then checked with the new service and a new broadcast starts.
TEST_F(ProgramFaults, ChatServiceKilledAndRestartedWhilePublishingKeepsTheBroadcast)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    const std::uint32_t ssrc = newestSsrc();
    const QString loss = QStringLiteral("netCore receive onDisconnected");
    const QString rejoined = QStringLiteral("OnVeskJoinRoom ret 0");
    const int losses = logged(loss);

    // Gone: the connection breaks and every new attempt is refused.
    ASSERT_NO_FATAL_FAILURE(killChat());
    EXPECT_TRUE(staysLive([&] { return logged(loss) >= losses + 2; }));
    EXPECT_TRUE(answers(QStringLiteral("enabled m_togglePublishBtn"), QStringLiteral("1")));
    EXPECT_TRUE(moreRtp(kSecondOfRtp));

    // Back: the room is joined again under the same session.
    ASSERT_NO_FATAL_FAILURE(restartChat(true));
    EXPECT_TRUE(staysLive([&] { return logged(rejoined) >= 2; }));
    ASSERT_EQ(m_chat->requests(2084).size(), 1);
    EXPECT_TRUE(button(QStringLiteral("结束直播")));
    EXPECT_TRUE(moreRtp(kSecondOfRtp));
    EXPECT_EQ(newestSsrc(), ssrc) << "the stream went on";
    EXPECT_EQ(m_chat->requests(10).size(), 0) << "no second login";

    ASSERT_TRUE(click(QStringLiteral("m_togglePublishBtn")));
    ASSERT_TRUE(button(QStringLiteral("开始推流")));
    ASSERT_TRUE(click(QStringLiteral("m_togglePublishBtn")));
    ASSERT_TRUE(button(QStringLiteral("结束直播")));
    EXPECT_EQ(m_chat->requests(2085).size(), 1);
    EXPECT_TRUE(moreRtp(kSecondOfRtp));
    EXPECT_NE(newestSsrc(), ssrc) << "a new stream";
    EXPECT_EQ(warningsShown(), 0);

    ASSERT_NO_FATAL_FAILURE(closeAll());
}

// Killed and started again without the sessions: the window stays live until the re-join
// is refused as an expired session, the user is told so and signs in again, and the seat
// check and the broadcast start anew.
TEST_F(ProgramFaults, ChatServiceRestartedWithoutSessionsSendsTheUserBackToSignIn)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    const std::uint32_t ssrc = newestSsrc();

    // The kick-out's first step leaves the media room.
    const QString leaving = QStringLiteral("audio service logout room");
    const int left = logged(leaving);
    ASSERT_NO_FATAL_FAILURE(restartChat(false));
    EXPECT_TRUE(staysLive([&] { return logged(leaving) > left; }));
    EXPECT_EQ(acceptBox(), kExpired);
    ASSERT_TRUE(shows("VeskPubLogin"));
    EXPECT_EQ(warningsShown(), 1);

    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    EXPECT_EQ(m_chat->requests(2085).size(), 1);
    EXPECT_NE(newestSsrc(), ssrc) << "a new stream";
    ASSERT_NO_FATAL_FAILURE(closeAll());
}

TEST_F(ProgramFaults, ClosedWhileTheChatServiceIsGone)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    const int losses = logged(QStringLiteral("netCore receive onDisconnected"));
    ASSERT_NO_FATAL_FAILURE(killChat());
    ASSERT_TRUE(waitForLog(QStringLiteral("netCore receive onDisconnected"), losses + 2));
    ASSERT_NO_FATAL_FAILURE(closeMain());
    EXPECT_TRUE(answers(QStringLiteral("enabled m_loginBtn"), QStringLiteral("0")));
    ASSERT_NO_FATAL_FAILURE(closeProgram());
}

// ---- Answers later than the program waits ---------------------------------------------------

// The user sees the failure, nothing hangs, and the next attempt works.
struct LateAnswer
{
    int cmd;
    // What the user sees, and the window the failure leaves them in.
    const char* warning;
    const char* window;
    // The main window's button after the warning: where the user goes on from.
    const char* button;
};

void PrintTo(const LateAnswer& c, std::ostream* os)
{
    *os << "cmd " << c.cmd;
}

class LateAnswers : public ProgramFaults, public ::testing::WithParamInterface<LateAnswer>
{
protected:
    QString delays() const override { return kShortRequestDelays; }

    // Up to the request whose answer comes late.
    void askLate(int cmd)
    {
        if (cmd == 10) {
            ASSERT_NO_FATAL_FAILURE(typeAccountAndPassword());
        } else {
            ASSERT_NO_FATAL_FAILURE(signIn());
            if (cmd == 2085) {
                ASSERT_NO_FATAL_FAILURE(enterRoom());
            }
        }
        ASSERT_TRUE(m_chat->delayNext(cmd, kLateMs));
        const int before = m_chat->requests(cmd).size();
        ASSERT_TRUE(click(cmd == 10 ? QStringLiteral("m_loginBtn") : QStringLiteral("m_togglePublishBtn")));
        ASSERT_TRUE(m_chat->waitForRequests(cmd, before + 1, kStepMs));
    }
};

TEST_P(LateAnswers, FailAfterTheTimeOutAndTheNextAttemptWorks)
{
    const LateAnswer c = GetParam();
    ASSERT_NO_FATAL_FAILURE(askLate(c.cmd));
    EXPECT_EQ(acceptBox(), QString::fromUtf8(c.warning));
    ASSERT_TRUE(shows(c.window));
    EXPECT_EQ(warningsShown(), 1);

    if (QLatin1String(c.window) == QLatin1String("VeskPubLogin")) {
        ASSERT_NO_FATAL_FAILURE(signIn());
    } else {
        ASSERT_TRUE(button(QString::fromUtf8(c.button)));
    }
    if (QLatin1String(c.button) == QLatin1String("开始推流")) {
        ASSERT_TRUE(click(QStringLiteral("m_togglePublishBtn")));
        ASSERT_TRUE(button(QStringLiteral("结束直播")));
        m_wentLive = true;
        ASSERT_TRUE(moreRtp(kSecondOfRtp));
    } else {
        ASSERT_NO_FATAL_FAILURE(goLive());
    }
    EXPECT_EQ(warningsShown(), 1);
    ASSERT_NO_FATAL_FAILURE(closeAll());
}

TEST_P(LateAnswers, ClosedWhileTheAnswerIsAwaited)
{
    const LateAnswer c = GetParam();
    ASSERT_NO_FATAL_FAILURE(askLate(c.cmd));
    if (c.cmd != 10) {
        ASSERT_NO_FATAL_FAILURE(closeMain());
    }
    ASSERT_NO_FATAL_FAILURE(closeProgram());
    EXPECT_EQ(warningsShown(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LateAnswers,
    ::testing::Values(LateAnswer{10, "系统繁忙", "VeskPubLogin", ""},
                      LateAnswer{2084, "系统繁忙", "VeskPubMain", "进入房间"},
                      // A seat check that got no answer says nothing about the
                      // room: the user stays in it and starts again from there.
                      LateAnswer{2085, "无法推流，原因：系统繁忙", "VeskPubMain", "开始推流"}),
    [](const ::testing::TestParamInfo<LateAnswer>& info) { return "Cmd" + std::to_string(info.param.cmd); });

// ---- A service that stops answering without closing -----------------------------------------

class StalledService : public ProgramFaults
{
protected:
    QString delays() const override { return kShortRequestDelays; }
};

// Nothing arrives and nothing is read: the next request times out, the program drops the
// connection, and every new one whose connect heartbeat goes unanswered is dropped again,
// until the service serves again.
TEST_F(StalledService, HalfOpenConnectionTimesOutAndReconnects)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    const int accepted = acceptedConnections();
    ASSERT_TRUE(m_chat->stall(true));
    ASSERT_TRUE(click(QStringLiteral("m_togglePublishBtn")));
    EXPECT_EQ(acceptBox(), kBusy);
    ASSERT_TRUE(button(QStringLiteral("进入房间")));
    // A new connection, whose heartbeat times out too, and another one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return acceptedConnections() >= accepted + 2; }, kStepMs));

    ASSERT_TRUE(m_chat->stall(false));
    ASSERT_NO_FATAL_FAILURE(goLive());
    EXPECT_EQ(warningsShown(), 1);
    ASSERT_NO_FATAL_FAILURE(closeAll());
}

TEST_F(ProgramFaults, ClosedWhileTheServiceStopsAnswering)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_TRUE(m_chat->stall(true));
    // A stop needs no answer; the next start waits for its seat check.
    ASSERT_TRUE(click(QStringLiteral("m_togglePublishBtn")));
    ASSERT_TRUE(button(QStringLiteral("开始推流")));
    ASSERT_TRUE(click(QStringLiteral("m_togglePublishBtn")));
    ASSERT_TRUE(button(QStringLiteral("正在检查麦位")));
    ASSERT_NO_FATAL_FAILURE(closeAll());
    EXPECT_EQ(warningsShown(), 0);
}

// ---- Garbage from the service ----------------------------------------------------------------

struct Garbage
{
    const char* name;
    QByteArray bytes;
    // Bytes that cannot be framed end the connection; framed nonsense is dropped.
    bool endsTheConnection;
};

void PrintTo(const Garbage& c, std::ostream* os)
{
    *os << c.name;
}

class ServiceGarbage : public ProgramFaults, public ::testing::WithParamInterface<Garbage>
{
};

TEST_P(ServiceGarbage, WhileLiveLeavesTheBroadcastRunning)
{
    const Garbage c = GetParam();
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    const std::uint32_t ssrc = newestSsrc();
    const int joins = m_chat->requests(2084).size();
    const int accepted = acceptedConnections();
    const int notices = logged(QStringLiteral("receive NOTIFY"));

    // A notice after the garbage shows that what followed it was read.
    ASSERT_EQ(m_chat->sendRaw(c.bytes + packet(4, 0, QByteArray()), kUid), 1);
    if (c.endsTheConnection) {
        ASSERT_TRUE(m_chat->waitForRequests(2084, joins + 1, kStepMs)) << "joined again after reconnecting";
        EXPECT_EQ(logged(QStringLiteral("receive NOTIFY")), notices);
    } else {
        ASSERT_TRUE(waitForLog(QStringLiteral("receive NOTIFY"), notices + 1));
        EXPECT_EQ(acceptedConnections(), accepted);
    }
    EXPECT_TRUE(button(QStringLiteral("结束直播")));
    EXPECT_TRUE(moreRtp(kSecondOfRtp));
    EXPECT_EQ(newestSsrc(), ssrc);
    EXPECT_EQ(warningsShown(), 0);
    ASSERT_NO_FATAL_FAILURE(closeAll());
}

TEST_P(ServiceGarbage, ClosedAsItArrives)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_EQ(m_chat->sendRaw(GetParam().bytes, kUid), 1);
    ASSERT_NO_FATAL_FAILURE(closeAll());
    EXPECT_EQ(warningsShown(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ServiceGarbage,
    ::testing::Values(Garbage{"NoPacketAtAll", garbage(4096), true},
                      Garbage{"LengthBeyondAnyPacket", packet(6, 0, garbage(64), 0x7FFFFFF0), true},
                      Garbage{"FramedNonsense",
                              packet(2084, 99999, garbage(200)) + packet(74, 77777, garbage(3)) +
                                  packet(6, 0, garbage(300000)) + packet(9, 0, garbage(10)) +
                                  packet(32, 5, QByteArray()),
                              false}),
    [](const ::testing::TestParamInfo<Garbage>& info) { return info.param.name; });

// Answers to the program's own request that cannot be read: the room is not entered, the
// user is told, and the next attempt enters it.
struct BrokenAnswer
{
    const char* name;
    // The codec frame, as the chat service's "set_frame" takes it.
    QJsonObject frame;
};

void PrintTo(const BrokenAnswer& c, std::ostream* os)
{
    *os << c.name;
}

class BrokenAnswers : public ProgramFaults, public ::testing::WithParamInterface<BrokenAnswer>
{
};

TEST_P(BrokenAnswers, FailTheRequestAndTheNextAttemptWorks)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_TRUE(m_chat->answerNextWithFrame(2084, GetParam().frame));
    ASSERT_TRUE(click(QStringLiteral("m_togglePublishBtn")));
    // An answer that does not decode has no text of its own.
    EXPECT_EQ(acceptBox(), kBusy);
    ASSERT_TRUE(button(QStringLiteral("进入房间")));
    EXPECT_EQ(logged(QStringLiteral("OnVeskJoinRoom ret -1 ")), 1);

    ASSERT_NO_FATAL_FAILURE(goLive());
    EXPECT_EQ(warningsShown(), 1);
    ASSERT_NO_FATAL_FAILURE(closeAll());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BrokenAnswers,
    ::testing::Values(
        BrokenAnswer{"Garbage", {{QStringLiteral("hex"), QString::fromLatin1(garbage(300).toHex())}}},
        // A body that claims to unpack to 2 GiB.
        BrokenAnswer{"HugeUnpackedSize",
                     {{QStringLiteral("plain_hex"), QString(QStringLiteral("41")).repeated(300)},
                      {QStringLiteral("header"), QJsonObject{{QStringLiteral("raw_length"), 0x7FFFFFFF}}}}},
        // A frame length far beyond the packet.
        BrokenAnswer{"FrameLongerThanItsPacket", {{QStringLiteral("length_delta"), 0x3FFFFFFF}}}),
    [](const ::testing::TestParamInfo<BrokenAnswer>& info) { return info.param.name; });

// ---- Kick-outs ---------------------------------------------------------------------------------

TEST_F(ProgramFaults, KickoutStormWarnsOnceAndReturnsToSignIn)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    QByteArray storm;
    for (int i = 0; i < 50; ++i)
        storm += kickoutPacket(kElsewhere);
    ASSERT_EQ(m_chat->sendRaw(storm, kUid), 1);
    // More while the warning is open, on whatever connection there is.
    for (int i = 0; i < 20; ++i)
        m_chat->kickout(0, kElsewhere, false);
    EXPECT_EQ(acceptBox(), kElsewhere);
    ASSERT_TRUE(shows("VeskPubLogin"));
    // And on the connection the login window waits on.
    ASSERT_TRUE(answers(QStringLiteral("text m_loginBtn"), QStringLiteral("登录")));
    const int dropped = logged(QStringLiteral("kick-out without a session dropped"));
    ASSERT_GE(m_chat->sendRaw(storm), 1);
    ASSERT_TRUE(waitForLog(QStringLiteral("kick-out without a session dropped"), dropped + 50));
    EXPECT_TRUE(answers(QStringLiteral("text m_loginBtn"), QStringLiteral("登录")));
    EXPECT_EQ(warningsShown(), 1);

    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    EXPECT_EQ(warningsShown(), 1);
    ASSERT_NO_FATAL_FAILURE(closeAll());
}

// The main window hides behind the feedback dialog; a kick-out warns over the dialog, and
// once the user has closed the dialog too the login window is back.
TEST_F(ProgramFaults, KickoutWhileTheFeedbackDialogIsOpen)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_TRUE(click(QStringLiteral("m_feedbackBtn")));
    ASSERT_TRUE(shows("VeskInputDialog"));
    ASSERT_EQ(m_chat->kickout(kUid, kElsewhere), 1);
    EXPECT_EQ(acceptBox(), kElsewhere);
    ASSERT_TRUE(shows("VeskInputDialog"));
    ASSERT_TRUE(click(QStringLiteral("m_cancelBtn")));
    ASSERT_TRUE(shows("VeskPubLogin"));
    EXPECT_EQ(m_web->requests(QStringLiteral("/")).size(), 0) << "no feedback sent";
    ASSERT_NO_FATAL_FAILURE(closeProgram());
    EXPECT_EQ(warningsShown(), 1);
}

TEST_F(ProgramFaults, ClosedDuringAKickoutStorm)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    QByteArray storm;
    for (int i = 0; i < 50; ++i)
        storm += kickoutPacket(kElsewhere);
    ASSERT_EQ(m_chat->sendRaw(storm, kUid), 1);
    EXPECT_EQ(acceptBox(), kElsewhere);
    ASSERT_TRUE(shows("VeskPubLogin"));
    ASSERT_TRUE(answers(QStringLiteral("text m_loginBtn"), QStringLiteral("登录")));
    ASSERT_GE(m_chat->sendRaw(storm), 1);
    ASSERT_NO_FATAL_FAILURE(closeProgram());
    EXPECT_EQ(warningsShown(), 1);
}

// ---- The media receiver goes away --------------------------------------------------------------

TEST_F(ProgramFaults, MediaReceiverGoneWhileLiveTheStreamGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(loseTheMediaReceiverWhileLive());
    EXPECT_TRUE(button(QStringLiteral("结束直播")));

    m_services.restoreReceiver();
    EXPECT_TRUE(moreRtp(kSecondOfRtp));
    EXPECT_TRUE(button(QStringLiteral("结束直播")));
    EXPECT_EQ(warningsShown(), 0);
    ASSERT_NO_FATAL_FAILURE(closeAll());
}

TEST_F(ProgramFaults, ClosedWhileTheMediaReceiverIsGone)
{
    ASSERT_NO_FATAL_FAILURE(loseTheMediaReceiverWhileLive());
    ASSERT_NO_FATAL_FAILURE(closeAll());
    EXPECT_EQ(warningsShown(), 0);
}

// ---- Web services that never answer ------------------------------------------------------------

TEST_F(ProgramFaults, UpdateCheckHangingAfterSignInLeavesTheProgramUsableAndTheExitBounded)
{
    ASSERT_TRUE(m_web->failNext(QStringLiteral("/static/pcupdate.json"),
                                QJsonObject{{QStringLiteral("kind"), QStringLiteral("hang")}}, 0));
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_TRUE(m_web->waitForRequests(QStringLiteral("/static/pcupdate.json"), 1, kStepMs));
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_NO_FATAL_FAILURE(closeAll());
    EXPECT_EQ(logged(QStringLiteral("web tasks still running at exit: 1")), 1)
        << joined(ProgramRun::logMessages()).toStdString();
}

class HangingWebService : public ProgramFaults
{
protected:
    QString delays() const override { return kShortWebDelays; }
};

TEST_F(HangingWebService, FeedbackUploadHangingFailsByItsTimeOutAndTheNextOneIsSent)
{
    ASSERT_TRUE(m_web->failNext(QStringLiteral("/"),
                                QJsonObject{{QStringLiteral("kind"), QStringLiteral("hang")}}, 0));
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(submitFeedback(QStringLiteral("first-feedback")));
    EXPECT_TRUE(answers(QStringLiteral("enabled m_feedbackBtn"), QStringLiteral("0")));
    ASSERT_TRUE(m_web->waitForRequests(QStringLiteral("/"), 1, kStepMs));
    // Usable meanwhile.
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_TRUE(answers(QStringLiteral("text m_feedbackLabel"), QStringLiteral("反馈意见"), kWebStepMs));
    EXPECT_TRUE(status().contains(QStringLiteral("反馈失败："))) << status().toStdString();
    EXPECT_TRUE(answers(QStringLiteral("enabled m_feedbackBtn"), QStringLiteral("1")));

    ASSERT_TRUE(m_web->clearFaults());
    ASSERT_NO_FATAL_FAILURE(submitFeedback(QStringLiteral("second-feedback")));
    ASSERT_TRUE(m_web->waitForReports(1, kStepMs));
    ASSERT_TRUE(answers(QStringLiteral("text m_feedbackLabel"), QStringLiteral("反馈意见")));
    EXPECT_TRUE(status().endsWith(QStringLiteral("反馈成功"))) << status().toStdString();
    EXPECT_TRUE(button(QStringLiteral("结束直播")));
    ASSERT_NO_FATAL_FAILURE(closeAll());
}

class FeedbackHang : public ProgramFaults, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(FeedbackHang, ClosedWhileTheFeedbackIsSent)
{
    const QString path = QString::fromLatin1(GetParam());
    ASSERT_TRUE(m_web->failNext(path, QJsonObject{{QStringLiteral("kind"), QStringLiteral("hang")}}, 0));
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(submitFeedback(QStringLiteral("feedback")));
    ASSERT_TRUE(m_web->waitForRequests(path, 1, kStepMs));
    ASSERT_NO_FATAL_FAILURE(closeAll());
    EXPECT_EQ(logged(QStringLiteral("web tasks still running at exit: 1")), 1)
        << joined(ProgramRun::logMessages()).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Steps, FeedbackHang, ::testing::Values("/", "/p/diagnostic/feedback.do"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? std::string("LogUpload") : std::string("Report");
                         });

// ---- Signing in again ------------------------------------------------------------------------

// The logout drops the connection; the new login window waits for the new one, and a
// login at the first moment it can be made goes through.
TEST_F(ProgramFaults, SignInAgainAtOnceAfterSigningOut)
{
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(closeMain());
    ASSERT_NO_FATAL_FAILURE(signIn());
    EXPECT_EQ(warningsShown(), 0);
    ASSERT_NO_FATAL_FAILURE(closeAll());
}

} // namespace

/*
 * Runs the manager against a scripted development server that the fixture starts. The cases drive
 * the manager through its public calls and watch four things: its signals through SessionEvents,
 * the server's record of requests, the codec's uid and the saved settings. The fixture shortens
 * the reconnect delay through an environment variable, starts the server, then builds a manager
 * and waits for its first connection, so every case begins connected and logged out. Server calls
 * such as answerNext*, dropNext, delayNext, mergeNext, dropConnections, kickout and the push calls
 * each script one answer or event. The cases then check what the manager reports, what it sends
 * next, and what it keeps or forgets.
 */
#include "VeskManager.h"

#include "DelaySettings.h"
#include "DevServer.h"
#include "LogCapture.h"
#include "LogHandler.h"
#include "PacketCodec.h"
#include "SessionEvents.h"
#include "TestEnvironment.h"

#include "auth.pb.h"
#include "channel_.pb.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <thread>

namespace {

// The upper bound for every wait. A wait that succeeds returns as soon as its condition holds.
constexpr int kWaitMs = 20000;
// The reconnect after a drop, which most cases wait for, shortened; the request time-out
// keeps its value, longer than any answer a case delays.
const QByteArray kDelays = QByteArray(DelaySettings::kReconnect) + "=100";
// The uid and room the server assigns to kAccount. The cases compare them with what the manager
// reports after login and join.
constexpr quint32 kUid = 10001;
constexpr quint32 kRoom = 1234567;
const QString kAccount = QStringLiteral("13800000001");
const QString kPassword = QStringLiteral("123456");
// The reason that accompanies the kick-out the manager raises itself when an answer comes back
// -11.
const QString kSessionExpired = QStringLiteral("登录信息已失效，请重新登录");

// Lower-case hex MD5, the form the login request carries in its "pwd" field.
QString md5Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

template <typename Message> QByteArray bytesOf(const Message& message)
{
    // SerializePartialAsString skips the required-field check, so an incomplete message can still
    // be serialized as a scripted answer.
    const std::string s = message.SerializePartialAsString();
    return QByteArray(s.data(), int(s.size()));
}

class VeskManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Vesk"));
        QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
        // The codec state is process-wide; every case starts logged out.
        PacketCodec::instance().setUid(0);
        PacketCodec::instance().setSessionKey(QByteArray());
        // reload() makes the new environment value take effect. TearDown removes the variable and
        // reloads again, so no later case inherits the short delay.
        qputenv(DelaySettings::kEnvironment, kDelays);
        DelaySettings::reload();
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
        startManager();
    }

    void TearDown() override
    {
        // The recorder goes first, so nothing the manager emits while shutting down is recorded.
        // The server stops only after the manager is gone.
        events.reset();
        manager.reset();
        server.stop();
        qunsetenv(DelaySettings::kEnvironment);
        DelaySettings::reload();
    }

    void startManager()
    {
        // Also serves as a program restart. The old recorder is dropped, then a new manager is
        // built and awaited until it reports its first connection.
        events.reset();
        manager = std::make_unique<VeskManager>();
        events = std::make_unique<SessionEvents>(manager.get());
        ASSERT_FALSE(events->waitFor(QStringLiteral("connected")).isEmpty());
    }

    QString login(const QString& account = kAccount, const QString& password = kPassword, bool hashed = false)
    {
        // Each helper clears the record first, so the line it returns and any later sessionLines()
        // belong to this request only. It returns the first matching line, or empty on timeout.
        events->clear();
        manager->Login(account, password, hashed);
        return events->waitFor(QStringLiteral("login *"));
    }

    QString join()
    {
        events->clear();
        manager->JoinRoom();
        return events->waitFor(QStringLiteral("join *"));
    }

    QString checkMic()
    {
        events->clear();
        manager->CheckMic();
        return events->waitFor(QStringLiteral("mic *"));
    }

    void loginAndJoin()
    {
        // An ASSERT inside a helper returns only from the helper, so a caller carries on after a
        // failure here.
        ASSERT_EQ(login(), QStringLiteral("login 0 "));
        ASSERT_EQ(join(), QStringLiteral("join 0 %1 ").arg(kRoom));
    }

    // Waits for the connection to go and come back.
    void awaitReconnect()
    {
        ASSERT_FALSE(events->waitFor(QStringLiteral("disconnected")).isEmpty());
        // Counts the connected lines at the moment of the drop, then waits for one more, so a
        // connection recorded earlier does not count.
        const int before = events->count(QStringLiteral("connected"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return events->count(QStringLiteral("connected")) > before; }, kWaitMs));
    }

    QPair<QString, QString> savedAccount() const
    {
        // Returns an empty pair when nothing is saved, which is what the refused-login cases
        // expect.
        QString account;
        QString credential;
        manager->settings()->GetAccount(account, credential);
        return {account, credential};
    }

    QString iniPath() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
               QStringLiteral("/app_setting.ini");
    }

    QJsonObject lastRequest(int cmd)
    {
        // The server's record of one command's requests, newest last. With none recorded, an empty
        // object comes back, so lookups on it give 0 or an empty string.
        const QJsonArray all = server.requests(cmd);
        return all.isEmpty() ? QJsonObject() : all.last().toObject();
    }

    DevServer server;
    std::unique_ptr<VeskManager> manager;
    std::unique_ptr<SessionEvents> events;
};

TEST_F(VeskManagerTest, LoginSavesAliasAndProtectedCredentialForNextStart)
{
    ASSERT_TRUE(server.setAccount(kAccount, {{"user_account", "vesk-user-1"}}));
    int updateChecks = 0;
    // The hook counts update checks. This case expects exactly one after a successful login.
    manager->setUpdateCheckHook([&] { ++updateChecks; });

    ASSERT_EQ(login(), QStringLiteral("login 0 "));
    EXPECT_EQ(updateChecks, 1);
    EXPECT_EQ(manager->authInfo.uid, kUid);
    EXPECT_EQ(manager->authInfo.account, QStringLiteral("vesk-user-1"));
    EXPECT_EQ(manager->authInfo.nickname, QStringLiteral("演示主播"));
    EXPECT_EQ(PacketCodec::instance().uid(), int(kUid));

    const QString hash = md5Hex("123456");
    // The login request's body carries the typed account as user_phone and the password as its
    // MD5.
    const QJsonObject auth = lastRequest(10).value("body").toObject();
    EXPECT_EQ(auth.value("user_phone").toString(), kAccount);
    EXPECT_EQ(auth.value("pwd").toString(), hash);
    // The session check follows the login; the server accepts it under the new key.
    ASSERT_TRUE(server.waitForRequests(74, 1, kWaitMs));
    EXPECT_EQ(lastRequest(74).value("uid").toInt(), int(kUid));

    // The saved account is the alias from the server's answer, not the typed account and not the
    // user_account set above.
    EXPECT_EQ(savedAccount(), qMakePair(QStringLiteral("vesk10001"), hash));

    // Next start: the store pre-fills alias and credential, and the credential logs in
    // as it stands.
    manager.reset();
    {
        QSettings raw(iniPath(), QSettings::IniFormat);
        EXPECT_EQ(raw.value("users/veskaccount").toString(), QStringLiteral("vesk10001"));
        EXPECT_TRUE(raw.value("users/veskpwd").toString().startsWith(QStringLiteral("dp1:")));
        // After a successful login, the pending credential used during it is no longer in the
        // file.
        EXPECT_FALSE(raw.contains("users/tmp"));
    }
    QFile ini(iniPath());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_FALSE(ini.readAll().contains(hash.toLatin1()));

    startManager();
    const auto [account, credential] = savedAccount();
    EXPECT_EQ(account, QStringLiteral("vesk10001"));
    EXPECT_EQ(credential, hash);
    // A 32-character credential is passed as already hashed, so it is sent unchanged instead of
    // being hashed a second time.
    ASSERT_EQ(login(account, credential, credential.size() == 32), QStringLiteral("login 0 "));
    EXPECT_EQ(lastRequest(10).value("body").toObject().value("pwd").toString(), hash);
}

TEST_F(VeskManagerTest, PasswordIsHashedFromLatin1UnlessAlreadyHashed)
{
    struct Row
    {
        QString password;
        bool hashed;
        QString sent;
    };
    const Row rows[] = {
        {QStringLiteral("123456"), false, md5Hex("123456")},
        {md5Hex("123456"), true, md5Hex("123456")},
        {QStringLiteral("pässwörd"), false, md5Hex("p\xe4ssw\xf6rd")},
        {QStringLiteral("密码"), false, md5Hex("??")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.password.toStdString());
        // Every row logs in on the same manager, and only the sent hash is checked, not the
        // outcome.
        login(kAccount, row.password, row.hashed);
        EXPECT_EQ(lastRequest(10).value("body").toObject().value("pwd").toString(), row.sent);
    }
}

TEST_F(VeskManagerTest, RefusedLoginsSaveNothing)
{
    // Builds a login answer that reports success but may lack the user info, carry uid 0 or carry
    // an empty session key. Each of these must end as the parse error -100003.
    auto authResp = [](quint32 uid, const std::string& key, bool withInfo) {
        orv::AuthResp resp;
        resp.mutable_base_resp()->set_ret(0);
        resp.mutable_base_resp()->set_err_msg("");
        resp.set_login_type(1);
        if (withInfo) {
            resp.mutable_auth_info()->set_uid(uid);
            resp.mutable_auth_info()->set_session_key(key);
            resp.mutable_auth_info()->set_alias("vesk10001");
        }
        return bytesOf(resp);
    };
    struct Row
    {
        const char* name;
        std::function<void()> script;
        QString password;
        QString expected;
        bool pendingKept;
    };
    // pendingKept: only the plain wrong-password answer leaves a pending credential to take. Every
    // other refusal here clears it.
    const Row rows[] = {
        {"wrong password", [] {}, QStringLiteral("654321"), QStringLiteral("login -104 密码或用户名错误"),
         true},
        {"refused in body", [&] { server.answerNextInBody(10, -1234, QStringLiteral("不行")); }, kPassword,
         QStringLiteral("login -1234 不行"), false},
        {"refusal before unreadable bytes",
         [&] {
             orv::AuthResp resp;
             resp.mutable_base_resp()->set_ret(-1234);
             resp.mutable_base_resp()->set_err_msg("不行");
             // A readable refusal followed by one junk byte still reports the refusal's code and
             // text, not a parse error.
             server.answerNextWithBody(10, bytesOf(resp) + QByteArray::fromHex("ff"));
         },
         kPassword, QStringLiteral("login -1234 不行"), false},
        {"unreadable body", [&] { server.answerNextWithBody(10, QByteArray::fromHex("0a05ffff")); },
         kPassword, QStringLiteral("login -100003 解析协议错误"), false},
        {"success without user", [&] { server.answerNextWithBody(10, authResp(0, "", false)); }, kPassword,
         QStringLiteral("login -100003 解析协议错误"), false},
        {"success with uid 0", [&] { server.answerNextWithBody(10, authResp(0, "0123456789abcdef", true)); },
         kPassword, QStringLiteral("login -100003 解析协议错误"), false},
        {"success without key", [&] { server.answerNextWithBody(10, authResp(kUid, "", true)); }, kPassword,
         QStringLiteral("login -100003 解析协议错误"), false},
    };
    int updateChecks = 0;
    manager->setUpdateCheckHook([&] { ++updateChecks; });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The script arms the server for the next login only, so each row meets exactly one
        // scripted answer.
        row.script();
        EXPECT_EQ(login(kAccount, row.password), row.expected);
        EXPECT_EQ(events->sessionLines(), QStringList{row.expected});
        EXPECT_EQ(savedAccount(), qMakePair(QString(), QString()));
        EXPECT_EQ(manager->authInfo.uid, 0u);
        EXPECT_EQ(PacketCodec::instance().uid(), 0);
        // Take also empties the pending credential, so the next row starts without one.
        EXPECT_EQ(!manager->settings()->TakePendingPassword().isEmpty(), row.pendingKept);
    }
    // No refused or unreadable login leads to an update check.
    EXPECT_EQ(updateChecks, 0);
}

TEST_F(VeskManagerTest, LoginAnsweredSessionExpiredKicksOutFirst)
{
    ASSERT_TRUE(server.answerNextWith(10, -11));
    EXPECT_EQ(login(), QStringLiteral("login -11 系统繁忙"));
    // The kick-out must come first. The -11 that follows carries the default busy text, since -11
    // is not in the message table.
    EXPECT_EQ(events->sessionLines(), (QStringList{QStringLiteral("kickout ") + kSessionExpired,
                                                   QStringLiteral("login -11 系统繁忙")}));
    EXPECT_EQ(manager->currentChannelId, 0u);
    EXPECT_EQ(PacketCodec::instance().uid(), 0);
}

TEST_F(VeskManagerTest, LoginLostWithConnectionKeepsPendingCredential)
{
    // The server swallows this login, so a connection loss is the only thing that can end it. The
    // wait makes sure the login was sent before the drop.
    ASSERT_TRUE(server.dropNext(10));
    events->clear();
    manager->Login(kAccount, kPassword, false);
    ASSERT_TRUE(server.waitForRequests(10, 1, kWaitMs));
    server.dropConnections();
    EXPECT_EQ(events->waitFor(QStringLiteral("login *")), QStringLiteral("login -100001 系统繁忙"));
    // A login lost with its connection ends as -100001, and the pending credential, already
    // hashed, stays in the store.
    EXPECT_EQ(manager->settings()->TakePendingPassword(), md5Hex("123456"));
}

TEST_F(VeskManagerTest, JoinRoomAnswers)
{
    ASSERT_EQ(login(), QStringLiteral("login 0 "));
    EXPECT_EQ(join(), QStringLiteral("join 0 %1 ").arg(kRoom));
    EXPECT_EQ(manager->currentChannelId, kRoom);
    // The join request names the client through app_id 13 in its base_req.
    EXPECT_EQ(lastRequest(2084).value("body").toObject().value("base_req").toObject().value("app_id").toInt(),
              13);

    // Refused in the body while in a room: the room is kept and reported.
    server.answerNextInBody(2084, -2118, QStringLiteral("用户没有加入任何房间"));
    EXPECT_EQ(join(), QStringLiteral("join -2118 %1 用户没有加入任何房间").arg(kRoom));
    EXPECT_EQ(manager->currentChannelId, kRoom);

    // Refused in the header: no room in the signal, the known one stays.
    server.answerNextWith(2084, -2128);
    EXPECT_EQ(join(), QStringLiteral("join -2128 0 你被管理员踢出房间 暂时无法进入"));
    EXPECT_EQ(manager->currentChannelId, kRoom);

    // An unreadable join answer still reports the known room, with -100003.
    server.answerNextWithBody(2084, QByteArray::fromHex("ff"));
    EXPECT_EQ(join(), QStringLiteral("join -100003 %1 解析协议错误").arg(kRoom));

    // The phone left the room.
    server.setChannel(kAccount, 0);
    EXPECT_EQ(join(), QStringLiteral("join 0 0 "));
    // A successful answer with room 0 clears the known room, unlike the refusals above, which kept
    // it.
    EXPECT_EQ(manager->currentChannelId, 0u);
}

// The program's log handler for the length of a test: its file and the lines in it.
class ProgramLog
{
public:
    // Installs the program's log handler from construction until close(). It writes to a file
    // named from the pattern and the start time, and lines() opens that file again to read it
    // back.
    ProgramLog() : m_start(QDateTime::currentDateTime())
    {
        LogHandler::storeMainThread();
        LogHandler::setUp(LogHandler::kPublisherPattern, m_start);
    }
    ~ProgramLog() { close(); }
    void close()
    {
        LogHandler::tearDown();
        g_mainThreadId = 0;
    }
    QStringList lines() const
    {
        QFile file(LogHandler::logFilePath(LogHandler::kPublisherPattern, m_start));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Splitting on CRLF means a bare LF or U+2028 left inside an entry would show up within
        // one line, which the test checks for.
        return QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    }

private:
    const QDateTime m_start;
};

// A refusal text and a kick-out reason from the server reach the windows whole, and the
// log file on one bounded line, escaped once, so the line reads back to the server's text.
TEST_F(VeskManagerTest, PeerTextIsLoggedBoundedOnOneLine)
{
    loginAndJoin();
    ProgramLog log;
    // 20 characters (a line feed, a fake log level, U+2028 and a literal backslash-n) plus 5000
    // x's make 5020, long enough that the log must cut it.
    const QString refusal = QStringLiteral("不行\n[Error] forged\u2028\\n") + QString(5000, QLatin1Char('x'));
    ASSERT_TRUE(server.answerNextInBody(2084, -1234, refusal));
    EXPECT_EQ(join(), QStringLiteral("join -1234 %1 ").arg(kRoom) + refusal);
    const QString reason = QStringLiteral("在别处登录\r\n") + QString(3000, QLatin1Char('y'));
    ASSERT_EQ(server.kickout(kUid, reason), 1);
    EXPECT_EQ(events->waitFor(QStringLiteral("kickout *")), QStringLiteral("kickout ") + reason);
    // Closing the handler before reading makes sure every entry is in the file.
    log.close();

    QStringList peerLines;
    for (const QString& line : log.lines()) {
        // No entry may hold a raw CR, LF or U+2028, any of which would break it across lines when
        // read.
        EXPECT_FALSE(line.contains(QRegularExpression(QStringLiteral("[\\r\\n\\x{2028}]"))));
        if (line.contains(QStringLiteral("base_resp ret -1234")) || line.contains(QStringLiteral("KICKOUT")))
            peerLines.append(line);
    }
    // Exactly one line each for the refusal and the kick-out. On failure, the first 300 characters
    // of both are shown.
    ASSERT_EQ(peerLines.size(), 2) << peerLines.join(QLatin1Char('|')).left(300).toStdString();
    // The peer's line feed as \n, its own backslash as \\: one level of escapes.
    EXPECT_TRUE(peerLines[0].contains(QStringLiteral("errMsg 不行\\n[Error] forged\\u2028\\\\nxxx")))
        << peerLines[0].left(200).toStdString();
    // A cut line ends with the original length: "x... (5020 chars)" here, and "y... (3007 chars)"
    // for the 7-character reason plus 3000 y's.
    EXPECT_TRUE(peerLines[0].endsWith(QStringLiteral("x... (%1 chars)").arg(refusal.size())));
    EXPECT_TRUE(peerLines[1].contains(QStringLiteral("KICKOUT 在别处登录\\r\\nyyy")))
        << peerLines[1].left(200).toStdString();
    EXPECT_TRUE(peerLines[1].endsWith(QStringLiteral("y... (%1 chars)").arg(reason.size())));
    // 1200 bounds the whole line, log prefix included, far below the 5020 and 3007 characters
    // sent.
    for (const QString& line : peerLines)
        EXPECT_LT(line.size(), 1200);
}

TEST_F(VeskManagerTest, MicCheckOutcomes)
{
    loginAndJoin();
    // A mic-check answer with a failing base_resp but a usable seat. The row that uses it expects
    // success, because the seat decides the outcome, not base_resp.
    auto micResp = [](int baseRet, int state) {
        orv::ChannelPcHelperMicCheckResp resp;
        resp.mutable_base_resp()->set_ret(baseRet);
        resp.mutable_base_resp()->set_err_msg("x");
        resp.mutable_mic_info()->set_mic_id(1);
        resp.mutable_mic_info()->set_mic_state(uint32_t(state));
        return bytesOf(resp);
    };
    struct Row
    {
        const char* name;
        std::function<void()> script;
        QString expected;
    };
    // The manager's own results are -1 for no seat and -2 for an unusable seat, both with room 0.
    // Only a usable seat reports the room.
    const QString ok = QStringLiteral("mic 0 %1 ").arg(kRoom);
    const QString noSeat = QStringLiteral("mic -1 0 APP不在麦上");
    const QString unusable = QStringLiteral("mic -2 0 已被禁言或锁麦，无法推流");
    const Row rows[] = {
        {"normal seat", [&] { server.setSeat(kAccount, 1, 1); }, ok},
        {"no seat", [&] { server.clearSeat(kAccount); }, noSeat},
        {"muted", [&] { server.setSeat(kAccount, 2, 3); }, unusable},
        {"disabled", [&] { server.setSeat(kAccount, 3, 2); }, unusable},
        {"seat without state",
         [&] {
             // A seat whose state is null counts as unusable, like the muted and disabled seats.
             server.setAccount(kAccount, {{"mic_id", 1}, {"mic_state", QJsonValue()}});
         },
         unusable},
        {"refusal in base_resp is not consulted", [&] { server.answerNextWithBody(2085, micResp(-5, 1)); },
         ok},
        {"refused in the header", [&] { server.answerNextWith(2085, -2127); },
         QStringLiteral("mic -2127 0 你被管理员设为旁听 暂时无法上麦")},
        {"unreadable answer", [&] { server.answerNextWithBody(2085, QByteArray::fromHex("0a02")); },
         QStringLiteral("mic -100003 0 解析协议错误")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.script();
        EXPECT_EQ(checkMic(), row.expected);
        // Every check, refused ones included, is sent for the joined room.
        EXPECT_EQ(lastRequest(2085).value("body").toObject().value("channel_id").toInt(), int(kRoom));
    }
    // None of the outcomes leaves the room.
    EXPECT_EQ(manager->currentChannelId, kRoom);
}

TEST_F(VeskManagerTest, RequestPendingWhenConnectionDropsFailsWithTimeout)
{
    loginAndJoin();
    // The server holds this answer for 8 s, so the drop that follows is what ends the request.
    ASSERT_TRUE(server.delayNext(2085, 8000));
    events->clear();
    manager->CheckMic();
    ASSERT_TRUE(server.waitForRequests(2085, 1, kWaitMs));
    server.dropConnections();
    EXPECT_EQ(events->waitFor(QStringLiteral("mic *")), QStringLiteral("mic -100001 0 系统繁忙"));
    // The drop is recorded before the failed check it causes.
    EXPECT_EQ(events->lines().first(), QStringLiteral("disconnected"));
}

TEST_F(VeskManagerTest, ReconnectRejoinsTheRoom)
{
    loginAndJoin();
    // The state reads 3 while joined, 2 after the drop, and 3 again once the rejoin succeeds.
    EXPECT_EQ(manager->connectionState(), 3);
    events->clear();
    server.dropConnections();
    ASSERT_FALSE(events->waitFor(QStringLiteral("disconnected")).isEmpty());
    EXPECT_EQ(manager->connectionState(), 2);
    EXPECT_EQ(events->waitFor(QStringLiteral("join *")), QStringLiteral("join 0 %1 ").arg(kRoom));
    EXPECT_EQ(events->lines(),
              (QStringList{"disconnected", "connected", QStringLiteral("join 0 %1 ").arg(kRoom)}));
    EXPECT_EQ(manager->connectionState(), 3);
    // Two joins reached the server: the one from loginAndJoin and the automatic rejoin.
    EXPECT_EQ(server.requests(2084).size(), 2);
    // Same session: the rejoin is accepted under the key of the login.
    EXPECT_EQ(lastRequest(2084).value("uid").toInt(), int(kUid));
}

TEST_F(VeskManagerTest, RoomEventsThatConcernTheUser)
{
    loginAndJoin();
    struct Row
    {
        const char* name;
        QJsonObject push;
        QString expected;
    };
    const QJsonObject changeMic{{"op_uid", int(kUid)}, {"target_mic_id", 2}, {"target_mic_state", 3}};
    const Row rows[] = {
        {"left the mic queue",
         {{"type", 5}, {"from_uid", int(kUid)}},
         QStringLiteral("micDisabled APP已下麦")},
        {"kicked off the mic",
         {{"type", 11}, {"target_uid", int(kUid)}},
         QStringLiteral("micDisabled 已被踢下麦")},
        {"seat muted",
         {{"type", 26},
          {"mic_opt",
           QJsonObject{{"all_mic_list",
                        QJsonArray{QJsonObject{{"mic_id", 2}, {"mic_state", 1}, {"uid", 10002}},
                                   QJsonObject{{"mic_id", 1}, {"mic_state", 3}, {"uid", int(kUid)}}}}}}},
         QStringLiteral("micDisabled 麦位被关闭")},
        {"seat without state",
         {{"type", 26},
          {"mic_opt",
           QJsonObject{{"all_mic_list", QJsonArray{QJsonObject{{"mic_id", 1}, {"uid", int(kUid)}}}}}}},
         QStringLiteral("micDisabled 麦位被关闭")},
        {"moved to a closed seat",
         {{"type", 30}, {"change_mic_pos_opt", changeMic}},
         QStringLiteral("micDisabled 麦位被关闭")},
        {"moved to a seat without state",
         {{"type", 30}, {"change_mic_pos_opt", QJsonObject{{"op_uid", int(kUid)}}}},
         QStringLiteral("micDisabled 麦位被关闭")},
    };
    // Each of these pushes leaves exactly one micDisabled line and keeps the room, so they report
    // a change without ending the session or the room.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        events->clear();
        ASSERT_EQ(server.pushChannelMsg(kUid, row.push), 1);
        EXPECT_EQ(events->waitFor(row.expected), row.expected);
        EXPECT_EQ(events->sessionLines(), QStringList{row.expected});
        EXPECT_EQ(manager->currentChannelId, kRoom);
    }
}

TEST_F(VeskManagerTest, RoomEventsThatDoNotConcernTheUserAreIgnored)
{
    loginAndJoin();
    const QJsonObject seatOf{{"mic_id", 1}, {"mic_state", 1}, {"uid", int(kUid)}};
    const QJsonObject closedSeatOf{{"mic_id", 1}, {"mic_state", 2}, {"uid", int(kUid)}};
    // Pushes that concern another user, lack their detail, name another room, carry a push_cmd or
    // an omitted field, or have an unknown type.
    const QJsonObject ignored[] = {
        {{"type", 3}, {"from_uid", 10002}},
        {{"type", 5}, {"from_uid", 10002}},
        {{"type", 10}, {"target_uid", 10002}},
        {{"type", 11}, {"target_uid", 10002}},
        {{"type", 12}, {"to_channel_id", 999}},
        {{"type", 3}, {"from_uid", int(kUid)}, {"to_channel_id", 999}},
        {{"type", 17}},
        {{"type", 26}},
        // The first entry of the user decides: a later closed one does not count.
        {{"type", 26}, {"mic_opt", QJsonObject{{"all_mic_list", QJsonArray{seatOf, closedSeatOf}}}}},
        {{"type", 26},
         {"mic_opt", QJsonObject{{"all_mic_list", QJsonArray{QJsonObject{
                                                      {"mic_id", 1}, {"mic_state", 2}, {"uid", 10002}}}}}}},
        {{"type", 30}, {"change_mic_pos_opt", QJsonObject{{"op_uid", int(kUid)}, {"target_mic_state", 1}}}},
        {{"type", 30}, {"change_mic_pos_opt", QJsonObject{{"op_uid", 10002}, {"target_mic_state", 3}}}},
        {{"type", 30}},
        {{"type", 12}, {"omit", QJsonArray{"content"}}},
        {{"type", 12}, {"push_cmd", 2}},
        {{"type", 99}, {"from_uid", int(kUid)}},
    };
    events->clear();
    for (const QJsonObject& push : ignored)
        ASSERT_EQ(server.pushChannelMsg(kUid, push), 1) << QJsonDocument(push).toJson().constData();
    // Two malformed raw frames. They must be dropped without a signal and without breaking the
    // connection.
    ASSERT_EQ(server.pushRaw(QByteArray::fromHex("000000"), kUid), 1);
    ASSERT_EQ(server.pushRaw(QByteArray::fromHex("00000004ffffffff"), kUid), 1);
    // Pushes arrive in order: once this one is handled, all the others were.
    const QString marker = QStringLiteral("micDisabled APP已下麦");
    ASSERT_EQ(server.pushChannelMsg(kUid, {{"type", 5}, {"from_uid", int(kUid)}}), 1);
    EXPECT_EQ(events->waitFor(marker), marker);
    // Only the marker was recorded, so no ignored push raised a signal or caused a reconnect.
    EXPECT_EQ(events->lines(), QStringList{marker});
    EXPECT_EQ(manager->currentChannelId, kRoom);
}

// Leaving the room keeps the session but drops the connection; with no room known the
// reconnect does not join again.
TEST_F(VeskManagerTest, RoomEventsThatEndTheRoom)
{
    ASSERT_EQ(login(), QStringLiteral("login 0 "));
    struct Row
    {
        const char* name;
        QJsonObject push;
        QString expected;
    };
    const Row rows[] = {
        {"user left", {{"type", 3}, {"from_uid", int(kUid)}}, QStringLiteral("quit APP已退出房间")},
        {"user kicked", {{"type", 10}, {"target_uid", int(kUid)}}, QStringLiteral("quit 你已被踢出房间")},
        {"room dismissed", {{"type", 12}, {"from_uid", 10002}}, QStringLiteral("dismiss")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row joins again, because the previous row's event left the room.
        ASSERT_EQ(join(), QStringLiteral("join 0 %1 ").arg(kRoom));
        // The join count is taken now, so any join the reconnect sent would raise it.
        const int joins = server.requests(2084).size();
        events->clear();
        ASSERT_EQ(server.pushChannelMsg(kUid, row.push), 1);
        EXPECT_EQ(events->waitFor(row.expected), row.expected);
        EXPECT_EQ(manager->currentChannelId, 0u);
        awaitReconnect();
        // A mic check after the reconnect: had a join gone out first, it would be logged.
        EXPECT_EQ(checkMic(), QStringLiteral("mic -1 0 APP不在麦上"));
        EXPECT_EQ(server.requests(2084).size(), joins);
        // The mic check still carries the login uid, so leaving the room did not end the session.
        EXPECT_EQ(lastRequest(2085).value("uid").toInt(), int(kUid)) << "session kept";
        EXPECT_EQ(events->sessionLines(), QStringList{QStringLiteral("mic -1 0 APP不在麦上")});
    }
}

TEST_F(VeskManagerTest, KickoutEndsTheSession)
{
    loginAndJoin();
    events->clear();
    ASSERT_EQ(server.kickout(kUid, QStringLiteral("您的账号在其他地方登录")), 1);
    EXPECT_EQ(events->waitFor(QStringLiteral("kickout *")), QStringLiteral("kickout 您的账号在其他地方登录"));
    // The kick-out clears the room and the codec uid at once, before any reconnect.
    EXPECT_EQ(manager->currentChannelId, 0u);
    EXPECT_EQ(PacketCodec::instance().uid(), 0);
    awaitReconnect();
    // No session, no room: the reconnect sends only its heartbeat.
    EXPECT_EQ(server.requests(2084).size(), 1);
    EXPECT_EQ(events->sessionLines(), QStringList{QStringLiteral("kickout 您的账号在其他地方登录")});
}

TEST_F(VeskManagerTest, ExpiredSessionAnswerKicksOutThenReports)
{
    loginAndJoin();
    // The server expires the session, after which the mic check comes back -11. The manager then
    // kicks itself out with the fixed reason before it reports the check.
    ASSERT_TRUE(server.expireSession(kUid));
    EXPECT_EQ(checkMic(), QStringLiteral("mic -11 0 系统繁忙"));
    EXPECT_EQ(events->sessionLines(), (QStringList{QStringLiteral("kickout ") + kSessionExpired,
                                                   QStringLiteral("mic -11 0 系统繁忙")}));
    EXPECT_EQ(manager->currentChannelId, 0u);
    EXPECT_EQ(PacketCodec::instance().uid(), 0);
}

TEST_F(VeskManagerTest, ExpiredSessionOnSyncCheckKicksOut)
{
    // The -11 is on the session check that follows the login, so the login itself succeeds and the
    // kick-out comes after it.
    ASSERT_TRUE(server.answerNextWith(74, -11));
    ASSERT_EQ(login(), QStringLiteral("login 0 "));
    EXPECT_EQ(events->waitFor(QStringLiteral("kickout *")), QStringLiteral("kickout ") + kSessionExpired);
    EXPECT_EQ(PacketCodec::instance().uid(), 0);
}

TEST_F(VeskManagerTest, LogoutForgetsSessionAndRoom)
{
    loginAndJoin();
    events->clear();
    manager->Logout();
    // At once, before anything else happens.
    EXPECT_EQ(events->lines(), QStringList{"logout"});
    EXPECT_EQ(manager->currentChannelId, 0u);
    EXPECT_EQ(PacketCodec::instance().uid(), 0);
    awaitReconnect();
    // Without a session the request goes out with uid 0 and comes back -11, as the uid check below
    // confirms.
    EXPECT_EQ(checkMic(), QStringLiteral("mic -11 0 系统繁忙")) << "no session after logout";
    EXPECT_EQ(server.requests(2084).size(), 1) << "no rejoin after logout";
    EXPECT_EQ(lastRequest(2085).value("uid").toInt(), 0);

    // The -11 dropped the connection once more; then a new login works as the first did.
    awaitReconnect();
    loginAndJoin();
}

// A request made while the connection is down waits for it. When the session ends in
// that time, no loss follows to fail it (there is no connection to abort): it must fail
// with the session instead of going out after the reconnect, under whatever uid and key
// the codec holds by then.
TEST_F(VeskManagerTest, RequestWaitingForTheConnectionEndsWithTheSession)
{
    loginAndJoin();
    const int checksBefore = server.requests(2085).size();
    events->clear();
    ASSERT_EQ(server.dropConnections(), 1);
    ASSERT_FALSE(events->waitFor(QStringLiteral("disconnected")).isEmpty());
    // The next attempt is 3 s away.
    manager->CheckMic();
    // Logout right after the queued check must end that check with -100001 instead of letting it
    // out after the reconnect.
    manager->Logout();
    EXPECT_EQ(events->waitFor(QStringLiteral("mic *")), QStringLiteral("mic -100001 0 系统繁忙"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return events->count(QStringLiteral("connected")) > 0; }, kWaitMs));
    // The login goes out after anything queued before it.
    ASSERT_EQ(login(), QStringLiteral("login 0 "));
    // No check reached the server: the queued one was failed, not sent late.
    EXPECT_EQ(server.requests(2085).size(), checksBefore);
}

// A burst of kick-outs, or one that comes after the session has ended, ends nothing more
// and is reported once.
TEST_F(VeskManagerTest, KickoutOfAnEndedSessionIsNotReportedAgain)
{
    loginAndJoin();
    const QString kicked = QStringLiteral("kickout 您的账号在其他地方登录");
    LogCapture log;
    // Counts the log lines for kick-outs dropped because no session was left to end.
    auto dropped = [&] {
        int n = 0;
        for (const QString& line : log.lines())
            n += line.startsWith(QStringLiteral("kick-out without a session dropped")) ? 1 : 0;
        return n;
    };
    // Two in one read: the second is handled right after the first.
    ASSERT_TRUE(server.mergeNext(2, 5));
    events->clear();
    ASSERT_EQ(server.kickout(kUid, QStringLiteral("您的账号在其他地方登录")), 1);
    ASSERT_EQ(server.kickout(kUid, QStringLiteral("您的账号在其他地方登录")), 1);
    // Each kick-out ends as either a report or a dropped line, so the sum reaching 2 means both
    // have been handled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dropped() + events->count(kicked) == 2; }, kWaitMs));
    awaitReconnect();

    // One more on the new connection, where nobody has logged in.
    ASSERT_EQ(server.kickout(0, QStringLiteral("再次踢出")), 1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return dropped() + events->count(kicked) + events->count(QStringLiteral("kickout 再次踢出")) == 3;
        },
        kWaitMs));
    EXPECT_EQ(events->sessionLines(), QStringList{kicked});
    // Two drops: the second kick-out of the burst and the one on the new connection, against a
    // single report.
    EXPECT_EQ(dropped(), 2);

    // A new session is kicked out as the first was.
    ASSERT_EQ(login(), QStringLiteral("login 0 "));
    events->clear();
    ASSERT_EQ(server.kickout(kUid, QStringLiteral("您的账号在其他地方登录")), 1);
    EXPECT_EQ(events->waitFor(kicked), kicked);
}

// Room events after the session ended: the room is 0 then, so a message for channel 0
// would match and act (leave, disconnect, report) for a user who is no longer logged in.
TEST_F(VeskManagerTest, PushesWithoutASessionAreDropped)
{
    loginAndJoin();
    ASSERT_EQ(server.kickout(kUid, QStringLiteral("您的账号在其他地方登录")), 1);
    ASSERT_FALSE(events->waitFor(QStringLiteral("kickout *")).isEmpty());
    awaitReconnect();

    LogCapture log;
    auto dropped = [&] {
        int n = 0;
        for (const QString& line : log.lines())
            n += line == QStringLiteral("push without a session dropped") ? 1 : 0;
        return n;
    };
    const QJsonObject pushes[] = {
        {{"type", 12}, {"to_channel_id", 0}},
        {{"type", 3}, {"from_uid", int(kUid)}, {"to_channel_id", 0}},
        {{"type", 5}, {"from_uid", int(kUid)}, {"to_channel_id", 0}},
        {{"type", 10}, {"target_uid", int(kUid)}, {"to_channel_id", 0}},
    };
    events->clear();
    // Sent to uid 0, the uid of a connection without a session.
    for (const QJsonObject& push : pushes)
        ASSERT_EQ(server.pushChannelMsg(0, push), 1) << QJsonDocument(push).toJson().constData();
    // Waits until every push has been either dropped or reported, then expects all four dropped
    // and nothing recorded, not even a connection change.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return dropped() + events->sessionLines().size() >= int(std::size(pushes)); }, kWaitMs));
    EXPECT_EQ(events->lines(), QStringList());
    EXPECT_EQ(dropped(), int(std::size(pushes)));
}

// An answer and a kick-out read together, in either order. A kick-out is handled at
// once and answers go through the event queue, so the answer is always handled after the
// session has ended. It must not report a success, nor bring back a uid, a key, a saved
// credential or a room (the reconnect would then join again without a session).
struct StaleAnswerCase
{
    const char* name;
    // The command whose answer goes stale: 10, 2084 or 2085, as send() maps them.
    int cmd;
    // Whether the kick-out is read before the answer or after it.
    bool kickoutFirst;
};

// Lets googletest print a case by its name in failure messages.
void PrintTo(const StaleAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class StaleAnswer : public VeskManagerTest, public ::testing::WithParamInterface<StaleAnswerCase>
{
protected:
    void send(int cmd)
    {
        // Issues the request for cmd: 10 logs in, 2084 joins, and anything else checks the mic.
        if (cmd == 10)
            manager->Login(kAccount, kPassword, false);
        else if (cmd == 2084)
            manager->JoinRoom();
        else
            manager->CheckMic();
    }
};

TEST_P(StaleAnswer, AnswerReadWithAKickoutIsDropped)
{
    const StaleAnswerCase& c = GetParam();
    int updateChecks = 0;
    manager->setUpdateCheckHook([&] { ++updateChecks; });
    // Join and mic cases need a session and a room first. The login case starts logged out.
    if (c.cmd != 10) {
        loginAndJoin();
        // Nothing in flight: the session check that follows the login has been answered.
        ASSERT_TRUE(server.waitForRequests(74, 1, kWaitMs));
        // One more round trip, so no earlier answer is still on its way when the kick-out is read.
        checkMic();
        // Reset so that only an update check caused by the stale answer would count.
        updateChecks = 0;
    }
    const QString kicked = QStringLiteral("kickout 您的账号在其他地方登录");
    const int requestsBefore = server.requests(c.cmd).size();
    const int joinsBefore = server.requests(2084).size();

    if (c.kickoutFirst) {
        // The kick-out is held until the answer, which waits a moment, follows it.
        ASSERT_TRUE(server.mergeNext(2, 5));
        ASSERT_TRUE(server.delayNext(c.cmd, 2000));
    } else {
        ASSERT_TRUE(server.mergeNext(2, c.cmd));
    }
    LogCapture log;
    events->clear();
    send(c.cmd);
    // Waits until the request has reached the server before the kick-out is sent.
    ASSERT_TRUE(server.waitForRequests(c.cmd, requestsBefore + 1, kWaitMs));
    ASSERT_EQ(server.kickout(kUid, QStringLiteral("您的账号在其他地方登录")), 1);
    ASSERT_EQ(events->waitFor(kicked), kicked);
    // The dropped answer leaves a log line mentioning an ended session. Waiting for it proves the
    // answer was read before the checks below.
    ASSERT_TRUE(log.waitFor(QStringLiteral("of an ended session"), kWaitMs))
        << "the answer arrived and was dropped";

    EXPECT_EQ(events->sessionLines(), QStringList{kicked});
    EXPECT_EQ(manager->currentChannelId, 0u);
    EXPECT_EQ(PacketCodec::instance().uid(), 0);
    EXPECT_EQ(updateChecks, 0);
    if (c.cmd == 10) {
        EXPECT_EQ(manager->authInfo.uid, 0u);
        EXPECT_EQ(savedAccount(), qMakePair(QString(), QString()));
    }

    awaitReconnect();
    // No session and no room: a join after the reconnect would go out before this check.
    EXPECT_EQ(checkMic(), QStringLiteral("mic -11 0 系统繁忙"));
    // Only the join case adds one join, its own stale request. The reconnect adds none.
    EXPECT_EQ(server.requests(2084).size(), joinsBefore + (c.cmd == 2084 ? 1 : 0));
    EXPECT_EQ(lastRequest(2085).value("uid").toInt(), 0);
}

// Runs each command with the kick-out read both before and after its answer. The lambda names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(Answers, StaleAnswer,
                         ::testing::Values(StaleAnswerCase{"LoginThenKickout", 10, false},
                                           StaleAnswerCase{"KickoutThenLogin", 10, true},
                                           StaleAnswerCase{"JoinThenKickout", 2084, false},
                                           StaleAnswerCase{"KickoutThenJoin", 2084, true},
                                           StaleAnswerCase{"MicCheckThenKickout", 2085, false},
                                           StaleAnswerCase{"KickoutThenMicCheck", 2085, true}),
                         [](const ::testing::TestParamInfo<StaleAnswerCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(VeskManagerTest, UploadLogHandsCopiesToTheTaskAndReportsQueued)
{
    ASSERT_EQ(login(), QStringLiteral("login 0 "));
    // The upload token comes with the session check; a round trip after it makes sure
    // its answer has been handled.
    ASSERT_TRUE(server.waitForRequests(74, 1, kWaitMs));
    // One round trip after the session check, so its answer, which carries the upload token, has
    // been handled.
    checkMic();

    QString gotContent;
    VeskAuthInfo gotUser;
    QString gotToken;
    std::thread worker;
    // The hook receives the content, the user and the token, keeps copies of them, and emits the
    // result from a separate thread.
    manager->setUploadLogHook(
        [&](VeskManager* m, const QString& content, const VeskAuthInfo& user, const QString& token) {
            gotContent = content;
            gotUser = user;
            gotToken = token;
            // The signal is emitted off the main thread. The uploadThread check below shows it was
            // still delivered on the main thread.
            worker = std::thread([m] { emit m->sigVeskOnUploadLog(-3, QStringLiteral("上传失败")); });
        });
    events->clear();
    manager->UploadLog(QStringLiteral("声音断断续续\n第二行"));
    EXPECT_EQ(events->waitFor(QStringLiteral("upload *")), QStringLiteral("upload -3 上传失败"));
    // Joined after the wait, so the thread's emit has finished before worker goes out of scope. A
    // std::thread that is still joinable when destroyed terminates the program.
    worker.join();
    EXPECT_EQ(events->uploadThread, QThread::currentThread());
    EXPECT_EQ(gotContent, QStringLiteral("声音断断续续\n第二行"));
    EXPECT_EQ(gotUser.uid, kUid);
    EXPECT_EQ(gotUser.nickname, QStringLiteral("演示主播"));
    EXPECT_EQ(gotToken, QStringLiteral("devserver-upload-token-10001"));
}

TEST_F(VeskManagerTest, WithoutHooksUpdateAndUploadDoNothing)
{
    ASSERT_EQ(login(), QStringLiteral("login 0 "));
    manager->UploadLog(QStringLiteral("x"));
    // A round trip after the upload request, so anything it started has had time to arrive.
    checkMic();
    EXPECT_EQ(events->count(QStringLiteral("upload *")), 0);
}

} // namespace

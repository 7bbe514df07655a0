// NetCore against the local chat service, which decodes and answers independently of
// the client's codec.
#include "DevServer.h"
#include "LogCapture.h"
#include "NetCore.h"
#include "NetCoreFixture.h"
#include "PacketCodec.h"

#include <auth.pb.h>
#include <channel_.pb.h>
#include <push_.pb.h>
#include <sync.pb.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

constexpr int kWait = 30000;
constexpr quint32 kChannel = 1234567;
const QString kAccount = QStringLiteral("13800000001");
const quint32 kUid = 10001;
// The local chat service is another process; an answer takes milliseconds even under load.
const QByteArray kDelays =
    QByteArray(DelaySettings::kRequestTimeout) + "=1500," + DelaySettings::kReconnect + "=100";

QString md5Hex(const QString& password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Md5).toHex());
}

class NetCoreDevServerTest : public NetCoreFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dev.start()) << dev.errorString().toStdString();
        PacketCodec::instance().setUid(0);
        PacketCodec::instance().setSessionKey(QByteArray());
        PacketCodec::instance().setDeviceId(QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100"));
        useDelays(kDelays);
        createNetCore();
        net->Start();
        ASSERT_TRUE(answerAfter(0, 1).has_value()) << "the connect heartbeat";
    }

    void TearDown() override
    {
        net.reset();
        dev.stop();
    }

    // Sends a request and waits for its answer. A request that waited in the queue goes
    // out, and is answered, under a later number than the one returned, so the answer is
    // found by its command among the answers that came after the call.
    std::optional<QList<QVariant>> request(int cmd, const QByteArray& body)
    {
        const int before = responses->count();
        net->SendRequest(cmd, body);
        return answerAfter(before, cmd);
    }

    std::optional<QList<QVariant>> answerAfter(int index, int cmd)
    {
        std::optional<QList<QVariant>> found;
        (void)QTest::qWaitFor(
            [&] {
                for (int i = index; i < responses->count() && !found; ++i) {
                    if (responses->at(i).at(1).toInt() == cmd)
                        found = responses->at(i);
                }
                return found.has_value();
            },
            kWait);
        return found;
    }

    // Logs in as the session layer would and returns the answer's auth info.
    orv::AuthInfo login(const QString& account = kAccount, const QString& password = QStringLiteral("123456"))
    {
        const int before = responses->count();
        net->Auth(account, md5Hex(password));
        const std::optional<QList<QVariant>> args = answerAfter(before, 10);
        EXPECT_TRUE(args.has_value());
        if (!args)
            return {};
        EXPECT_EQ(args->at(0).toInt(), 0);
        const QByteArray body = args->at(3).toByteArray();
        orv::AuthResp resp;
        EXPECT_TRUE(resp.ParsePartialFromArray(body.constData(), body.size()));
        const orv::AuthInfo& info = resp.auth_info();
        PacketCodec::instance().setUid(int(info.uid()));
        net->SetUid(int(info.uid()));
        PacketCodec::instance().setSessionKey(fromStd(info.session_key()));
        return info;
    }

    static QByteArray joinBody()
    {
        orv::ChannelPcHelperEnterReq req;
        req.mutable_base_req()->set_app_id(13);
        return fromStd(req.SerializeAsString());
    }

    int join() { return net->SendRequest(2084, joinBody()); }

    // Joins and returns the answer's channel id, or -1.
    qint64 joinedChannel()
    {
        const std::optional<QList<QVariant>> args = request(2084, joinBody());
        if (!args || args->at(0).toInt() != 0)
            return -1;
        const QByteArray body = args->at(3).toByteArray();
        orv::ChannelPcHelperEnterResp resp;
        if (!resp.ParsePartialFromArray(body.constData(), body.size()))
            return -1;
        return resp.channel_id();
    }

    DevServer dev;
};

TEST_F(NetCoreDevServerTest, LoginSyncCheckJoinAndMicCheck)
{
    const orv::AuthInfo info = login();
    EXPECT_EQ(info.uid(), kUid);
    EXPECT_FALSE(info.session_key().empty());

    // What the service read from the login, with its own RSA key.
    const QJsonArray logins = dev.requests(10);
    ASSERT_EQ(logins.size(), 1);
    const QJsonObject entry = logins.at(0).toObject();
    EXPECT_EQ(entry.value(QStringLiteral("crypt_algo")).toInt(), 1);
    EXPECT_EQ(entry.value(QStringLiteral("device_id")).toString(),
              QStringLiteral("0f0e0d0c0b0a09080706050403020100"));
    const QJsonObject body = entry.value(QStringLiteral("body")).toObject();
    EXPECT_EQ(body.value(QStringLiteral("user_phone")).toString(), kAccount);
    EXPECT_EQ(body.value(QStringLiteral("pwd")).toString(), md5Hex(QStringLiteral("123456")));
    EXPECT_EQ(body.value(QStringLiteral("login_account_type")).toInt(), 1);
    const QJsonArray beats = dev.requests(1);
    ASSERT_FALSE(beats.isEmpty());
    EXPECT_EQ(beats.at(0).toObject().value(QStringLiteral("seq")).toInt(), 2);

    // The sync-key check runs under the new session key and brings the upload token.
    net->CheckSync();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !net->crashLogToken().isEmpty(); }, kWait));
    EXPECT_EQ(net->crashLogToken(), QStringLiteral("devserver-upload-token-10001"));

    EXPECT_EQ(joinedChannel(), qint64(kChannel));

    orv::ChannelPcHelperMicCheckReq check;
    check.mutable_base_req()->set_app_id(13);
    check.set_channel_id(kChannel);
    const std::optional<QList<QVariant>> mic = request(2085, fromStd(check.SerializeAsString()));
    ASSERT_TRUE(mic.has_value());
    EXPECT_EQ(mic->at(0).toInt(), 0);
    orv::ChannelPcHelperMicCheckResp resp;
    const QByteArray micBody = mic->at(3).toByteArray();
    ASSERT_TRUE(resp.ParseFromArray(micBody.constData(), micBody.size()));
    ASSERT_TRUE(resp.has_mic_info());
    EXPECT_EQ(resp.mic_info().mic_id(), 1u);
    EXPECT_EQ(timeouts->count(), 0);
}

TEST_F(NetCoreDevServerTest, WrongPasswordIsTheServersResult)
{
    net->Auth(kAccount, md5Hex(QStringLiteral("wrong")));
    const std::optional<QList<QVariant>> args = answerAfter(0, 10);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->at(0).toInt(), -104);
    EXPECT_TRUE(args->at(3).toByteArray().isEmpty());
}

TEST_F(NetCoreDevServerTest, PushAndKickoutArrive)
{
    login();
    ASSERT_EQ(dev.pushChannelMsg(kUid, {{QStringLiteral("type"), 12}}), 1);
    ASSERT_TRUE(pushes->wait(kWait));
    const QByteArray data = pushes->at(0).at(0).toByteArray();
    ASSERT_GT(data.size(), 4);
    orv::PushMessage push;
    ASSERT_TRUE(push.ParseFromArray(data.constData() + 4, data.size() - 4))
        << "the prefix is kept, the rest parses";
    EXPECT_EQ(push.cmd(), 3u);

    const QString reason = QStringLiteral("您的账号在其他地方登录");
    ASSERT_EQ(dev.kickout(kUid, reason), 1);
    ASSERT_TRUE(kickouts->wait(kWait));
    EXPECT_EQ(kickouts->at(0).at(0).toString(), reason);
}

TEST_F(NetCoreDevServerTest, UnansweredRequestTimesOutAndLinkIsRenewed)
{
    login();
    ASSERT_TRUE(dev.dropNext(2084));
    const int seq = join();
    ASSERT_TRUE(timeouts->wait(kWait));
    EXPECT_EQ(timeouts->at(0).at(0).toInt(), 2084);
    EXPECT_EQ(timeouts->at(0).at(1).toInt(), seq);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 2; }, kWait));
    EXPECT_EQ(joinedChannel(), qint64(kChannel)) << "the session outlives the renewal";
}

// An answer is matched by its sequence number and its command: one under the right number
// but another command is not the request's answer.
TEST_F(NetCoreDevServerTest, AnswerUnderAnotherCommandIsNotTaken)
{
    login();
    LogCapture log;
    // The answers to the join and the mic check after index (a renewed link's heartbeat
    // may come too).
    const auto commandsAfter = [this](int index) {
        QList<int> cmds;
        for (int i = index; i < responses->count(); ++i) {
            const int cmd = responses->at(i).at(1).toInt();
            if (cmd == 2084 || cmd == 2085)
                cmds.append(cmd);
        }
        return cmds;
    };

    // First under the mic check's number, then under its own: the second one is taken.
    ASSERT_TRUE(dev.answerNextAs(2084, 2085, true));
    int before = responses->count();
    EXPECT_EQ(joinedChannel(), qint64(kChannel));
    EXPECT_TRUE(log.contains(QStringLiteral("cmd 2085 for a request of cmd 2084 drop it")));
    EXPECT_EQ(commandsAfter(before), QList<int>{2084});

    // Only the wrong one: the request stays in flight until its time-out.
    ASSERT_TRUE(dev.answerNextAs(2084, 2085));
    before = responses->count();
    const int seq = join();
    ASSERT_TRUE(timeouts->wait(kWait));
    EXPECT_EQ(timeouts->at(0).at(0).toInt(), 2084);
    EXPECT_EQ(timeouts->at(0).at(1).toInt(), seq);
    EXPECT_EQ(commandsAfter(before), QList<int>{});
}

TEST_F(NetCoreDevServerTest, ServerTimeoutResultOnSyncCheckIsHandedOn)
{
    login();
    ASSERT_TRUE(dev.answerNextWith(74, -100001));
    const int before = responses->count();
    net->CheckSync();
    const std::optional<QList<QVariant>> args = answerAfter(before, 74);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->at(0).toInt(), -100001);
}

TEST_F(NetCoreDevServerTest, ServerDropFailsPendingAndSessionComesBack)
{
    login();
    ASSERT_TRUE(dev.delayNext(2084, 20000));
    const int inFlight = join();
    const int queued = join();
    ASSERT_TRUE(dev.waitForRequests(2084, 1));
    ASSERT_GE(dev.dropConnections(), 1);

    ASSERT_TRUE(disconnectedSpy->wait(kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return timeouts->count() == 2; }, kWait));
    EXPECT_EQ(timeouts->at(0).at(1).toInt(), inFlight);
    EXPECT_EQ(timeouts->at(1).at(1).toInt(), queued);

    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 2; }, kWait));
    EXPECT_EQ(net->uid(), int(kUid));
    EXPECT_EQ(PacketCodec::instance().uid(), int(kUid));
    // The service checks the session key of the uid: the join succeeds only with it.
    EXPECT_EQ(joinedChannel(), qint64(kChannel));
}

TEST_F(NetCoreDevServerTest, SplitAndMergedPacketsAreReassembled)
{
    login();
    ASSERT_TRUE(dev.splitNext(1, 5, 1, 2084));
    EXPECT_EQ(joinedChannel(), qint64(kChannel));

    ASSERT_TRUE(dev.mergeNext(2));
    const QByteArray prefix("\x00\x00\x00\x03", 4);
    ASSERT_EQ(dev.pushRaw(prefix + "abc"), 1);
    EXPECT_EQ(joinedChannel(), qint64(kChannel));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pushes->count() == 1; }, kWait));
    EXPECT_EQ(pushes->at(0).at(0).toByteArray(), prefix + "abc");
    EXPECT_EQ(disconnectedSpy->count(), 0);
}

TEST_F(NetCoreDevServerTest, BrokenAnswerFramesGiveMinusOne)
{
    login();
    const QJsonObject frames[] = {
        {{QStringLiteral("header"), QJsonObject{{QStringLiteral("compress_flag"), 3}}}},
        {{QStringLiteral("plain_hex"), QString(QStringLiteral("41")).repeated(300)},
         {QStringLiteral("header"), QJsonObject{{QStringLiteral("raw_length"), 299}}}},
        {{QStringLiteral("header"), QJsonObject{{QStringLiteral("magic0"), 0xBC}}}},
        {{QStringLiteral("length_delta"), 1}},
        // Compressed, so that zlib catches the wrong key: a stored body passes whenever
        // its garbage happens to end in a byte from 1 to 16 (one time in sixteen).
        {{QStringLiteral("plain_hex"), QString(QStringLiteral("41")).repeated(300)},
         {QStringLiteral("key"), QStringLiteral("0000000000000000")}},
        {{QStringLiteral("hex"), QStringLiteral("0000005f")}},
    };
    for (const QJsonObject& frame : frames) {
        ASSERT_TRUE(dev.answerNextWithFrame(2084, frame));
        const std::optional<QList<QVariant>> args = request(2084, joinBody());
        ASSERT_TRUE(args.has_value());
        EXPECT_EQ(args->at(0).toInt(), -1) << QJsonDocument(frame).toJson().toStdString();
    }
    EXPECT_EQ(joinedChannel(), qint64(kChannel));
}

TEST_F(NetCoreDevServerTest, GarbageAndOversizedPacketsDropAndReconnect)
{
    login();
    ASSERT_EQ(dev.sendPacket(6, 0, QByteArray(1, '\0'), 2147483632), 1);
    ASSERT_TRUE(disconnectedSpy->wait(kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 2; }, kWait));

    // A header that claims a 7-byte header length cannot be followed.
    ASSERT_TRUE(dev.waitForConnections(1));
    ASSERT_EQ(dev.sendRaw(QByteArray::fromHex("0000002000070002000000060000000000000000deadbeef")), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return disconnectedSpy->count() == 2; }, kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 3; }, kWait));
    EXPECT_EQ(joinedChannel(), qint64(kChannel));
    EXPECT_EQ(pushes->count(), 0);
}

TEST_F(NetCoreDevServerTest, ExpiredSessionOnSyncCheckEndsTheSession)
{
    login();
    ASSERT_TRUE(dev.expireSession(kUid));
    net->CheckSync();
    ASSERT_TRUE(kickouts->wait(kWait));
    EXPECT_EQ(kickouts->at(0).at(0).toString(), QString::fromUtf8("登录信息已失效，请重新登录"));
    EXPECT_EQ(net->uid(), 0);
    EXPECT_EQ(PacketCodec::instance().uid(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 2; }, kWait));
}

} // namespace

/*
 * Drives NetCore against an in-process FakeChatServer and checks, through the fixture's signal
 * spies and the packets the server records, how requests are numbered, held one at a time,
 * answered, timed out and failed when the link drops or the session ends. Before each case, SetUp
 * points the client at this server and the test RSA modulus, resets the shared PacketCodec to uid
 * 0 with kHash as session key, shortens the delays and builds the NetCore. Most cases call
 * startIdle first, so the connect heartbeat's answer is response 0 and their own answers count
 * from 1. Answers are encrypted with kKey through WireBuilder and FakeChatServer::reply.
 */
#include "NetCore.h"
#include "FakeChatServer.h"
#include "LogCapture.h"
#include "NetCoreFixture.h"
#include "PacketCodec.h"
#include "RsaTestKey.h"
#include "TestDeploy.h"
#include "WireBuilder.h"

#include <auth.pb.h>
#include <sync.pb.h>

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Upper bound for every wait below; each wait returns as soon as its condition holds, so the bound
// only comes into play when a case fails.
constexpr int kWait = 30000;
const QByteArray kHash = "e10adc3949ba59abbe56e057f20f883e";
// The first 16 characters of kHash; AesKnownAnswer in PacketCodecTest shows a 32-digit key
// encrypts the same as its first 16, so answers built with kKey open under the kHash session key,
// and requestBody opens what NetCore sends.
const QByteArray kKey = kHash.left(16);
// Text expected in the kick-out signal when a sync-key check answers -11; it is compared as it
// stands.
const QString kExpiredText = QString::fromUtf8("登录信息已失效，请重新登录");
// The fake server answers from this process at once; a second is ample.
const QByteArray kDelays =
    QByteArray(DelaySettings::kRequestTimeout) + "=1000," + DelaySettings::kReconnect + "=100";

// A NetCore against the fake server, with spies on every signal.
class NetCoreTest : public NetCoreFixture
{
protected:
    // PacketCodec is one process-wide instance, so its uid and key are set back here instead of
    // being inherited from the previous case; the deploy settings and delays are in place before
    // createNetCore builds the client.
    void SetUp() override
    {
        TestDeploy::write(server.port(), RsaTestKey::instance().modulusHex());
        PacketCodec::instance().setUid(0);
        PacketCodec::instance().setSessionKey(kHash);
        useDelays(kDelays);
        createNetCore();
    }

    // server is a member of this class and net of the base, so without this reset the server would
    // be destroyed first; resetting net closes the client while the server still exists.
    void TearDown() override { net.reset(); }

    void answerHeartbeats()
    {
        // Without an answer rule the server records packets and answers nothing; this rule answers
        // only heartbeats, echoing command and sequence with an empty body, so every other request
        // stays in flight until the case replies itself.
        server.setAnswer([](FakeChatServer& s, const FakeChatServer::Packet& p) {
            if (p.cmd == NetCore::CMD_HEART_BUMP)
                s.send(WireBuilder::packet(p.cmd, p.seq, QByteArray()));
        });
    }

    // Starts and waits until the connect heartbeat has been answered: idle and connected.
    void startIdle()
    {
        answerHeartbeats();
        net->Start();
        // The heartbeat answer becomes response 0; its second argument is the command.
        ASSERT_TRUE(waitForResponses(1));
        ASSERT_EQ(responses->at(0).at(1).toInt(), NetCore::CMD_HEART_BUMP);
    }

    // Counts are cumulative since createNetCore, so n includes the heartbeat answer from
    // startIdle.
    bool waitForResponses(int n)
    {
        return QTest::qWaitFor([&] { return responses->count() >= n; }, kWait);
    }
    bool waitForTimeouts(int n)
    {
        return QTest::qWaitFor([&] { return timeouts->count() >= n; }, kWait);
    }

    // Packets from every connection, in arrival order; after a reconnect the indexes keep
    // counting, which is why several cases note the count before acting.
    FakeChatServer::Packet packet(int i) const { return server.packets().at(i); }
    // Strips the frame and decrypts its AES body with kKey, giving the bytes the caller passed to
    // SendRequest.
    QByteArray requestBody(int i) const { return WireBuilder::requestBody(packet(i).body, kKey); }

    // sigOnTimeout carries command, sequence number and request body, in that order.
    static void expectTimeout(const QList<QVariant>& args, int cmd, int seq, const QByteArray& body)
    {
        EXPECT_EQ(args.at(0).toInt(), cmd);
        EXPECT_EQ(args.at(1).toInt(), seq);
        EXPECT_EQ(args.at(2).toByteArray(), body);
    }

    FakeChatServer server;
};

TEST_F(NetCoreTest, FirstRequestIsTheConnectHeartbeatWithSequenceTwo)
{
    net->Start();
    ASSERT_TRUE(server.waitForPackets(1));
    EXPECT_EQ(packet(0).cmd, 1);
    EXPECT_EQ(packet(0).seq, 2);
    EXPECT_TRUE(packet(0).body.isEmpty());
    // No answer rule is set, yet the connected signal comes without the heartbeat being answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 1; }, kWait));
    // 3 is the state once connected; DroppedConnectionCountsAsDownAtOnce reads 2 while the link is
    // going down.
    EXPECT_EQ(net->State(), 3);
}

TEST_F(NetCoreTest, OneRequestInFlightOthersQueuedAndRenumbered)
{
    startIdle();
    const QByteArray b1 = "first body";
    const QByteArray b2 = "second body";
    const int s1 = net->SendRequest(2084, b1);
    const int s2 = net->SendRequest(2085, b2);
    // Numbers are handed out at call time, one apart, though the second request is not sent yet.
    EXPECT_EQ(s2, s1 + 1);

    ASSERT_TRUE(server.waitForPackets(2));
    // Gives a wrongly sent second request time to arrive before the count is checked.
    QTest::qWait(100);
    ASSERT_EQ(server.packets().size(), 2) << "the second request must wait for the first answer";
    EXPECT_EQ(packet(1).cmd, 2084);
    EXPECT_EQ(packet(1).seq, s1);
    EXPECT_EQ(requestBody(1), b1);

    server.reply(packet(1), 0, "answer one", kKey);
    ASSERT_TRUE(waitForResponses(2));
    EXPECT_EQ(responses->at(1), (QList<QVariant>{0, 2084, s1, QByteArray("answer one")}));

    ASSERT_TRUE(server.waitForPackets(3));
    EXPECT_EQ(packet(2).cmd, 2085);
    // The held request leaves under a new number, s2 + 1 here, while its time-out below still
    // reports s2.
    EXPECT_EQ(packet(2).seq, s2 + 1);
    EXPECT_EQ(requestBody(2), b2);

    // No answer: the time-out reports the number the caller got, then the link is renewed.
    ASSERT_TRUE(waitForTimeouts(1));
    expectTimeout(timeouts->at(0), 2085, s2, b2);
    // The time-out also drops the link: a second server connection and a second connected signal
    // show it was rebuilt.
    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 2; }, kWait));
}

TEST_F(NetCoreTest, UnansweredConnectHeartbeatDoesNotBlockTheQueueForever)
{
    net->Start();
    ASSERT_TRUE(server.waitForPackets(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 1; }, kWait));
    // The heartbeat is never answered, so this request waits behind it.
    const int seq = net->SendRequest(2084, "waiting");

    ASSERT_TRUE(waitForTimeouts(2));
    // The heartbeat fails first with command 1, sequence 2 and an empty body, then the waiting
    // request, instead of the queue stalling for good.
    expectTimeout(timeouts->at(0), 1, 2, QByteArray());
    expectTimeout(timeouts->at(1), 2084, seq, "waiting");
    ASSERT_TRUE(server.waitForConnections(2));
}

TEST_F(NetCoreTest, ServerDropFailsEverythingAndSessionSurvivesReconnect)
{
    startIdle();
    // NetCore and the codec each hold a uid; both are set so the frame header carries 77.
    net->SetUid(77);
    PacketCodec::instance().setUid(77);
    const int s1 = net->SendRequest(2084, "in flight");
    const int s2 = net->SendRequest(2085, "queued");
    ASSERT_TRUE(server.waitForPackets(2));

    // Closing from the server side fails both the request in flight and the queued one, each under
    // the number its caller got.
    server.dropClient();
    ASSERT_TRUE(disconnectedSpy->wait(kWait));
    ASSERT_TRUE(waitForTimeouts(2));
    expectTimeout(timeouts->at(0), 2084, s1, "in flight");
    expectTimeout(timeouts->at(1), 2085, s2, "queued");

    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(waitForResponses(2)); // the new connect heartbeat was answered
    EXPECT_EQ(net->uid(), 77);
    EXPECT_EQ(PacketCodec::instance().uid(), 77);

    const int before = server.packets().size();
    net->SendRequest(2084, "after reconnect");
    ASSERT_TRUE(server.waitForPackets(before + 1));
    // The uid sits 52 bytes into the header after the 4-byte length prefix; 77 here shows it
    // outlived the reconnect.
    EXPECT_EQ(WireBuilder::u32(packet(before).body, 4 + 52), 77u);
    EXPECT_EQ(requestBody(before), QByteArray("after reconnect")) << "the session key must survive";
}

TEST_F(NetCoreTest, SyncAnswerEndsTheRequestWithoutASignal)
{
    startIdle();
    // A CMD_SYNC answer frees the queue but adds no response, so after the next answer the count
    // is 2: heartbeat plus the 2084 request.
    net->SendRequest(NetCore::CMD_SYNC, "sync");
    const int s2 = net->SendRequest(2084, "next");
    ASSERT_TRUE(server.waitForPackets(2));
    server.reply(packet(1), 0, "sync answer", kKey);
    ASSERT_TRUE(server.waitForPackets(3));
    server.reply(packet(2), 0, "join answer", kKey);
    ASSERT_TRUE(waitForResponses(2));
    // The second request went out under s2 + 1, after the sync answer released it.
    EXPECT_EQ(responses->at(1), (QList<QVariant>{0, 2084, s2 + 1, QByteArray("join answer")}));
    EXPECT_EQ(responses->count(), 2);
}

TEST_F(NetCoreTest, ExpiredSessionOnSyncKeyCheckKicksOut)
{
    startIdle();
    net->SetUid(5);
    PacketCodec::instance().setUid(5);
    net->SendCheckSyncKey();
    const int queued = net->SendRequest(2084, "queued");
    ASSERT_TRUE(server.waitForPackets(2));
    // 74 is the command SendCheckSyncKey sends; HeartbeatIsTheSyncKeyCheckWhileLoggedIn checks it
    // under the name CMD_CHECK_SYNC_KEY.
    EXPECT_EQ(packet(1).cmd, 74);
    EXPECT_EQ(requestBody(1).toHex(), QByteArray("0a02080d"));

    // A -11 result on this command ends the session: a kick-out with kExpiredText, both uids back
    // to 0, the queued request failed and a new connection made.
    server.send(WireBuilder::packet(74, packet(1).seq, WireBuilder::resultFrame(-11)));
    ASSERT_TRUE(kickouts->wait(kWait));
    EXPECT_EQ(kickouts->at(0).at(0).toString(), kExpiredText);
    EXPECT_EQ(net->uid(), 0);
    EXPECT_EQ(PacketCodec::instance().uid(), 0);
    ASSERT_TRUE(waitForTimeouts(1));
    expectTimeout(timeouts->at(0), 2084, queued, "queued");
    EXPECT_EQ(responses->count(), 1) << "no answer signal for the expired session";
    ASSERT_TRUE(server.waitForConnections(2));
}

TEST_F(NetCoreTest, SyncKeyCheckResults)
{
    startIdle();
    // Collects log lines from here on, for the check at the end.
    LogCapture log;

    orv::CheckSyncKeyResp resp;
    resp.mutable_base_resp()->set_ret(0);
    resp.mutable_base_resp()->set_err_msg("");
    resp.set_album_token("album");
    resp.set_crash_log_token("upload-token");
    // A full answer with result 0 to CheckSync's request stores its crash_log_token.
    net->CheckSync();
    ASSERT_TRUE(server.waitForPackets(2));
    server.reply(packet(1), 0, fromStd(resp.SerializeAsString()), kKey);
    ASSERT_TRUE(waitForResponses(2));
    EXPECT_EQ(net->crashLogToken(), QStringLiteral("upload-token"));

    // Missing a required field: the token is kept.
    orv::CheckSyncKeyResp partial = resp;
    // Clearing album_token leaves a required field unset, which is why SerializePartialAsString is
    // used below; the response still reports 0 but the stored token is kept.
    partial.clear_album_token();
    partial.set_crash_log_token("other");
    net->SendCheckSyncKey();
    ASSERT_TRUE(server.waitForPackets(3));
    server.reply(packet(2), 0, fromStd(partial.SerializePartialAsString()), kKey);
    ASSERT_TRUE(waitForResponses(3));
    EXPECT_EQ(responses->at(2).at(0).toInt(), 0);
    EXPECT_EQ(net->crashLogToken(), QStringLiteral("upload-token"));

    net->SendCheckSyncKey();
    ASSERT_TRUE(server.waitForPackets(4));
    // A -100001 result reaches the caller as a response with that result and is written to the
    // log.
    server.send(WireBuilder::packet(74, packet(3).seq, WireBuilder::resultFrame(-100001)));
    ASSERT_TRUE(waitForResponses(4));
    EXPECT_EQ(responses->at(3).mid(0, 3), (QList<QVariant>{-100001, 74, packet(3).seq}));
    EXPECT_TRUE(log.contains(QStringLiteral("Check Sync server ret timeout")));
}

TEST_F(NetCoreTest, EndingTheSessionForgetsTheUploadToken)
{
    startIdle();
    orv::CheckSyncKeyResp resp;
    resp.mutable_base_resp()->set_ret(0);
    resp.mutable_base_resp()->set_err_msg("");
    resp.set_album_token("album");
    resp.set_crash_log_token("first-user-token");
    net->CheckSync();
    ASSERT_TRUE(server.waitForPackets(2));
    server.reply(packet(1), 0, fromStd(resp.SerializeAsString()), kKey);
    ASSERT_TRUE(waitForResponses(2));
    ASSERT_EQ(net->crashLogToken(), QStringLiteral("first-user-token"));

    // The next user must never upload under the previous user's token.
    net->ResetSession();
    EXPECT_TRUE(net->crashLogToken().isEmpty());
}

TEST_F(NetCoreTest, AnswerResults)
{
    startIdle();
    // Each case answers a fresh request with one frame; ret and body are what sigOnResponse must
    // then carry.
    struct Case
    {
        const char* what;
        QByteArray frame;
        int ret;
        QByteArray body;
    };
    WireBuilder::Frame ok;
    ok.plain = "plain answer";
    ok.key = kKey;
    WireBuilder::Frame garbage;
    garbage.encrypt = false;
    // 20 bytes are not a whole number of AES blocks, so decryption fails and the response reports
    // -1 with no body.
    garbage.cipherOverride = "twenty bytes of junk";
    const Case cases[] = {
        {"success", WireBuilder::answerFrame(ok), 0, "plain answer"},
        {"undecodable", WireBuilder::answerFrame(garbage), -1, QByteArray()},
        {"server error", WireBuilder::resultFrame(-5), -5, QByteArray()},
        {"positive result", WireBuilder::resultFrame(7), 7, QByteArray()},
        {"no body", QByteArray(), 0, QByteArray()},
    };
    // Responses so far; 1 counts the heartbeat answer from startIdle.
    int n = 1;
    for (const Case& c : cases) {
        const int seq = net->SendRequest(2084, c.what);
        ASSERT_TRUE(server.waitForPackets(n + 1)) << c.what;
        // An answer under a number not in flight is dropped.
        server.send(WireBuilder::packet(2084, seq + 1000, WireBuilder::answerFrame(ok)));
        // The real answer follows the stray one, so a stray answer that was taken would show up as
        // a wrong body or an extra response.
        server.send(WireBuilder::packet(2084, seq, c.frame));
        ASSERT_TRUE(waitForResponses(n + 1)) << c.what;
        EXPECT_EQ(responses->at(n), (QList<QVariant>{c.ret, 2084, seq, c.body})) << c.what;
        ++n;
    }
    // Leaves time for any late response, such as one for a stray seq + 1000 answer, before the
    // count is checked.
    QTest::qWait(50);
    EXPECT_EQ(responses->count(), n);
}

TEST_F(NetCoreTest, ServerOwnPackets)
{
    startIdle();
    // Four bytes placed ahead of push and kick-out text; the push signal gets them along with the
    // text.
    const QByteArray prefix("\x00\x00\x00\x01", 4);
    // Commands 4 and 9 raise no response, time-out, push or kick-out; 6 is a push; each command-5
    // packet kicks out.
    server.send(WireBuilder::packet(4, 0, "notify"));
    server.send(WireBuilder::packet(9, 0, "ignored"));
    server.send(WireBuilder::packet(6, 0, prefix + "push message"));
    // "abc" is three bytes, shorter than the prefix, and the bare prefix leaves zero bytes after
    // it: both kick out with empty text.
    server.send(WireBuilder::packet(5, 0, "abc"));
    server.send(WireBuilder::packet(5, 0, prefix));
    server.send(WireBuilder::packet(5, 0, prefix + QString::fromUtf8("账号在别处登录\n").toUtf8()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return kickouts->count() == 3; }, kWait));
    ASSERT_EQ(pushes->count(), 1);
    EXPECT_EQ(pushes->at(0).at(0).toByteArray(), prefix + "push message");
    EXPECT_EQ(kickouts->at(0).at(0).toString(), QString());
    EXPECT_EQ(kickouts->at(1).at(0).toString(), QString());
    EXPECT_EQ(kickouts->at(2).at(0).toString(), QString::fromUtf8("账号在别处登录\n"));
    EXPECT_EQ(responses->count(), 1);
    EXPECT_EQ(timeouts->count(), 0);
}

TEST_F(NetCoreTest, ResetSessionForgetsUidAndReconnects)
{
    startIdle();
    net->SetUid(9);
    PacketCodec::instance().setUid(9);
    // Both uids are cleared at once, before the link drop that ResetSession starts is reported.
    net->ResetSession();
    EXPECT_EQ(net->uid(), 0);
    EXPECT_EQ(PacketCodec::instance().uid(), 0);
    ASSERT_TRUE(disconnectedSpy->wait(kWait));
    ASSERT_TRUE(server.waitForConnections(2));
}

// A logout drops the connection; the window made right after it must not offer a login
// over the connection that is going away.
TEST_F(NetCoreTest, DroppedConnectionCountsAsDownAtOnce)
{
    startIdle();
    net->ResetSession();
    // Already 2 right after the call, before sigOnDisconnected arrives.
    EXPECT_EQ(net->State(), 2);
    ASSERT_TRUE(disconnectedSpy->wait(kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 2; }, kWait));
    EXPECT_EQ(net->State(), 3);
}

// News of a connection that is gone again when it arrives: its loss follows, and nothing
// goes out over it nor is it announced.
TEST_F(NetCoreTest, ConnectionGoneBeforeItsNewsArrivesIsNotAnnounced)
{
    startIdle();
    const int sent = server.packets().size();
    // Disconnect, then onConnected called by name at once as stale news of the link just closed:
    // no connected signal and nothing sent over it.
    net->Disconnect();
    ASSERT_TRUE(QMetaObject::invokeMethod(net.get(), "onConnected"));
    EXPECT_EQ(connectedSpy->count(), 1);
    ASSERT_TRUE(disconnectedSpy->wait(kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedSpy->count() == 2; }, kWait));
    ASSERT_TRUE(waitForResponses(2));
    EXPECT_EQ(server.packets().size(), sent + 1) << "only the new connection's heartbeat";
    EXPECT_EQ(timeouts->count(), 0);
}

TEST_F(NetCoreTest, RequestMadeWhileDisconnectedGoesOutAfterTheConnectHeartbeat)
{
    startIdle();
    server.dropClient();
    ASSERT_TRUE(disconnectedSpy->wait(kWait));
    // Down; the request below is queued instead of sent.
    ASSERT_EQ(net->State(), 2);
    const int before = server.packets().size();
    const int seq = net->SendRequest(2084, "made while away");

    // After reconnecting, the heartbeat leaves first and the queued request follows it.
    ASSERT_TRUE(server.waitForPackets(before + 2));
    EXPECT_EQ(packet(before).cmd, NetCore::CMD_HEART_BUMP);
    EXPECT_EQ(packet(before + 1).cmd, 2084);
    EXPECT_GT(packet(before + 1).seq, seq) << "sent from the queue under a new number";
    EXPECT_EQ(requestBody(before + 1), QByteArray("made while away"));
    server.reply(packet(before + 1), 0, "welcome back", kKey);
    ASSERT_TRUE(waitForResponses(3));
    EXPECT_EQ(responses->at(2),
              (QList<QVariant>{0, 2084, packet(before + 1).seq, QByteArray("welcome back")}));
    EXPECT_EQ(timeouts->count(), 0);
}

TEST_F(NetCoreTest, HeartbeatIsTheSyncKeyCheckWhileLoggedIn)
{
    startIdle();
    // From here heartbeats get an empty answer and every other command a -5 result, so each tick
    // ends in a response.
    server.setAnswer([](FakeChatServer& s, const FakeChatServer::Packet& p) {
        s.send(WireBuilder::packet(p.cmd, p.seq, p.cmd == 1 ? QByteArray() : WireBuilder::resultFrame(-5)));
    });
    struct Case
    {
        int uid;
        int cmd;
        QByteArray body;
    };
    // With uid 0 the periodic tick sends a bare heartbeat; with a uid it sends the sync-key check
    // with its fixed body.
    const Case cases[] = {{0, NetCore::CMD_HEART_BUMP, QByteArray()},
                          {8, NetCore::CMD_CHECK_SYNC_KEY, QByteArray::fromHex("0a02080d")}};
    int n = 1;
    for (const Case& c : cases) {
        net->SetUid(c.uid);
        // The slot is invoked by name, so each tick runs at once instead of waiting on a timer.
        ASSERT_TRUE(QMetaObject::invokeMethod(net.get(), "onLiveHeartBump"));
        ASSERT_TRUE(server.waitForPackets(n + 1)) << c.uid;
        EXPECT_EQ(packet(n).cmd, c.cmd) << c.uid;
        // A heartbeat body is empty and compared raw; the sync-key body must be decrypted first.
        EXPECT_EQ(c.body.isEmpty() ? packet(n).body : requestBody(n), c.body) << c.uid;
        ASSERT_TRUE(waitForResponses(n + 1)) << c.uid;
        ++n;
    }
}

// The session layer resets the session from its kick-out slot, a direct connection that
// runs while the answer is still being handled.
TEST_F(NetCoreTest, KickoutHandlerMayResetTheSessionAtOnce)
{
    startIdle();
    net->SetUid(5);
    // A direct connection, so ResetSession runs inside the kick-out emission while NetCore is
    // still handling the -11 answer.
    QObject::connect(net.get(), &NetCore::sigOnKickout, net.get(), [this] { net->ResetSession(); });
    net->SendCheckSyncKey();
    const int queued = net->SendRequest(2084, "queued");
    ASSERT_TRUE(server.waitForPackets(2));
    server.send(WireBuilder::packet(74, packet(1).seq, WireBuilder::resultFrame(-11)));

    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(waitForResponses(2)) << "the new connect heartbeat is answered";
    // Leaves room for a doubled kick-out, disconnect or time-out to arrive before the counts
    // below.
    QTest::qWait(100);
    EXPECT_EQ(kickouts->count(), 1);
    EXPECT_EQ(disconnectedSpy->count(), 1);
    ASSERT_EQ(timeouts->count(), 1);
    expectTimeout(timeouts->at(0), 2084, queued, "queued");
}

// A kick-out read together with an answer, ahead of it: the session layer ends the
// session in its kick-out slot, so the answer belongs to a session that has ended. It
// finishes its request but is handed on to nobody, and takes nothing: a sync-key answer
// does not bring back the token of the user who was kicked out.
TEST_F(NetCoreTest, AnswerOfAnEndedSessionIsDropped)
{
    startIdle();
    net->SetUid(5);
    QObject::connect(net.get(), &NetCore::sigOnKickout, net.get(), [this] { net->ResetSession(); });
    LogCapture log;
    // The generation before the kick-out; ResetSession in the slot raises it, so the answer read
    // next belongs to the older value.
    const quint64 session = net->sessionGeneration();

    orv::CheckSyncKeyResp resp;
    resp.mutable_base_resp()->set_ret(0);
    resp.mutable_base_resp()->set_err_msg("");
    resp.set_album_token("album");
    resp.set_crash_log_token("kicked-out-user-token");
    WireBuilder::Frame answer;
    answer.plain = fromStd(resp.SerializeAsString());
    answer.key = kKey;
    net->CheckSync();
    ASSERT_TRUE(server.waitForPackets(2));
    const QByteArray prefix("\x00\x00\x00\x03", 4);
    // One write carries both packets, so NetCore reads the answer right after the kick-out slot
    // has ended the session.
    server.send(WireBuilder::packet(5, 0, prefix + "bye") +
                WireBuilder::packet(74, packet(1).seq, WireBuilder::answerFrame(answer)));

    // No signal is emitted for the dropped answer, so the case waits on its log line instead.
    ASSERT_TRUE(log.waitFor(QStringLiteral("of an ended session, drop it"), kWait));
    EXPECT_EQ(kickouts->count(), 1);
    EXPECT_GT(net->sessionGeneration(), session);
    EXPECT_TRUE(net->crashLogToken().isEmpty());
    EXPECT_EQ(responses->count(), 1) << "only the connect heartbeat's answer";
    // The request was finished by its answer: the loss that follows fails nothing.
    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(waitForResponses(2));
    EXPECT_EQ(timeouts->count(), 0);
}

// An account text and the login_account_type the AuthReq is expected to carry for it.
struct Login
{
    const char* account;
    unsigned type;
};

TEST_F(NetCoreTest, AuthSendsAnRsaLoginAndTheHashKeysItsAnswer)
{
    QList<orv::AuthReq> seen;
    server.setAnswer([&](FakeChatServer& s, const FakeChatServer::Packet& p) {
        if (p.cmd == NetCore::CMD_HEART_BUMP) {
            s.send(WireBuilder::packet(p.cmd, p.seq, QByteArray()));
            return;
        }
        ASSERT_EQ(p.cmd, NetCore::CMD_AUTH);
        // The field at 4 + 78 reads 1 for an RSA body; the sync-key frame in PacketCodecTest has 5
        // there.
        EXPECT_EQ(WireBuilder::u16(p.body, 4 + 78), 1) << "login is RSA-encrypted";
        QByteArray joined;
        // The body starts at byte 100, after the length prefix and the 96-byte header, and is a
        // run of 128-byte RSA blocks; a block that fails to decrypt adds a marker, which makes the
        // parse fail.
        const QByteArray cipher = p.body.mid(100);
        for (int off = 0; off < cipher.size(); off += 128)
            joined += RsaTestKey::instance().decrypt(cipher.mid(off, 128)).value_or("<bad block>");
        // Flag 1 at 4 + 76 means the login was compressed; 4 + 40 holds the length to inflate to.
        if (WireBuilder::u16(p.body, 4 + 76) == 1)
            joined = WireBuilder::zlibUncompress(joined, int(WireBuilder::u32(p.body, 4 + 40)));
        orv::AuthReq req;
        EXPECT_TRUE(req.ParseFromArray(joined.constData(), joined.size()));
        seen.append(req);
        s.reply(p, 0, "welcome", kKey);
    });
    net->Start();
    ASSERT_TRUE(waitForResponses(1));

    LogCapture log;
    const Login logins[] = {
        {"13800138000", 1}, {"9123456789012", 1},  {"138001380001", 1}, {"23800138000", 2},
        {"1380013800", 2},  {"13800138000123", 2}, {"nick", 2},
    };
    // The session key no longer matches kHash, yet answers built with kKey still decode: the hash
    // passed to Auth keys its own answer.
    PacketCodec::instance().setSessionKey("something else");
    for (const Login& l : logins)
        net->Auth(QString::fromLatin1(l.account), QString::fromLatin1(kHash));
    ASSERT_TRUE(waitForResponses(1 + int(std::size(logins))));
    ASSERT_EQ(seen.size(), int(std::size(logins)));
    for (int i = 0; i < seen.size(); ++i) {
        const orv::AuthReq& req = seen[i];
        EXPECT_EQ(req.base_req().app_id(), 13u);
        EXPECT_EQ(req.user_phone(), logins[i].account);
        EXPECT_EQ(fromStd(req.pwd()), kHash);
        EXPECT_EQ(req.login_type(), 1u);
        EXPECT_EQ(req.login_account_type(), logins[i].type) << logins[i].account;
        EXPECT_EQ(responses->at(1 + i).at(0).toInt(), 0);
        EXPECT_EQ(responses->at(1 + i).at(3).toByteArray(), QByteArray("welcome"));
    }
    // No log line may hold the 16-character key, in either case.
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QString::fromLatin1(kKey), Qt::CaseInsensitive)) << line.toStdString();
}

} // namespace

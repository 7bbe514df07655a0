#include "PublishFlow.h"

#include "AppContext.h"
#include "RecordingLiveRoom.h"

#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The publishing flow alone, over the recording stand-in of the media engine: the tests
// play the engine's and the session's answers by calling the flow and read what it asked
// of the engine and what it said. The retry waits 10 ms.
namespace {

constexpr quint32 kRoom = 1234567;
constexpr int kWaitMs = 5000;
constexpr int kCaptureLost = 40001;

RecordingLiveRoom& engine()
{
    return RecordingLiveRoom::instance();
}

int callCount(const QString& function)
{
    return engine().calls().filter(QRegularExpression(QStringLiteral("^%1\\(").arg(function))).size();
}

QString lastStreamId()
{
    static const QRegularExpression id(QStringLiteral("\"(swin-[^\"]*)\""));
    const QStringList starts =
        engine().calls().filter(QRegularExpression(QStringLiteral("^StartPublishing\\(")));
    return starts.isEmpty() ? QString() : id.match(starts.last()).captured(1);
}

} // namespace

class PublishFlowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine().reset();
        // As the engine: nothing to stop until a stream runs.
        engine().setResult(QStringLiteral("StopPublishing"), false);
        AppContext::create();
        warnings.clear();
        lost.clear();
        closes = 0;
        metering = false;
        flow = std::make_unique<PublishFlow>();
        flow->setRetryDelayMs(10);
        flow->setWarnHook([this](const QString& text) { warnings << text; });
        QObject::connect(flow.get(), &PublishFlow::closeRequested, [this] { ++closes; });
        QObject::connect(flow.get(), &PublishFlow::levelMeterChanged, [this](bool on) { metering = on; });
        QObject::connect(flow.get(), &PublishFlow::streamLost, [this](const QString& why) { lost << why; });
    }

    void TearDown() override
    {
        flow.reset();
        AppContext::destroy();
        engine().reset();
    }

    // The steps of a start, each from where the one before left the flow.
    void joined()
    {
        flow->toggle();
        AppContext::manager()->currentChannelId = kRoom;
        flow->onJoinRoom(0, kRoom, QString());
    }
    void checking()
    {
        joined();
        flow->toggle();
    }
    void connecting()
    {
        checking();
        flow->onCheckMic(0, kRoom, QString());
    }
    void starting()
    {
        connecting();
        flow->onLoginRoom(0);
    }
    void publishing()
    {
        starting();
        flow->onPublishState(0, lastStreamId());
        // As the engine: a stream runs now.
        engine().setResult(QStringLiteral("StopPublishing"), true);
    }
    // A media disconnect while live, its retry and the retry's media login.
    void retryChecking()
    {
        publishing();
        engine().setResult(QStringLiteral("StopPublishing"), false);
        const int logins = callCount(QStringLiteral("LoginRoom"));
        flow->onDisconnect(kCaptureLost);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return callCount(QStringLiteral("LoginRoom")) > logins; }, kWaitMs));
        flow->onLoginRoom(0);
        ASSERT_EQ(flow->state(), CheckingMic);
    }

    std::unique_ptr<PublishFlow> flow;
    QStringList warnings;
    QStringList lost;
    int closes = 0;
    bool metering = false;
};

TEST_F(PublishFlowTest, AMediaDisconnectResumesOnlyAStreamTheUserAskedFor)
{
    struct Case
    {
        const char* name;
        std::function<void()> reach;
        bool resumes;
        PublishUiState stateAfter;
    };
    const Case cases[] = {
        {"not in room", [] {}, false, NotInRoom},
        {"entering the room", [this] { flow->toggle(); }, false, EnteringRoom},
        {"in the room", [this] { joined(); }, false, InRoom},
        // The check's answer goes on to the media room by itself.
        {"checking the seat", [this] { checking(); }, false, CheckingMic},
        {"media login of a start", [this] { connecting(); }, true, ConnectingMedia},
        {"starting", [this] { starting(); }, true, ConnectingMedia},
        {"publishing", [this] { publishing(); }, true, ConnectingMedia},
        {"retry pending",
         [this] {
             publishing();
             flow->onDisconnect(kCaptureLost);
         },
         true, ConnectingMedia},
        {"stopped by the user",
         [this] {
             publishing();
             flow->toggle();
         },
         false, InRoom},
        {"stream refused",
         [this] {
             starting();
             flow->onPublishState(-5, lastStreamId());
         },
         false, InRoom},
        {"media login stopped by code -2",
         [this] {
             connecting();
             flow->onLoginRoom(-2);
         },
         false, InRoom},
        {"seat lost while live",
         [this] {
             publishing();
             flow->onMicDisabled(QStringLiteral("下麦"));
         },
         false, InRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.reach();
        const int starts = callCount(QStringLiteral("StartPublishing"));
        const int logins = callCount(QStringLiteral("LoginRoom"));
        engine().setResult(QStringLiteral("StopPublishing"), false);
        flow->onDisconnect(kCaptureLost);
        EXPECT_EQ(flow->state(), c.stateAfter);
        EXPECT_FALSE(metering);
        EXPECT_EQ(flow->retryPending(), c.resumes);
        if (!c.resumes) {
            // Nothing is pending, so nothing can start later either.
            EXPECT_EQ(callCount(QStringLiteral("StartPublishing")), starts);
            EXPECT_EQ(callCount(QStringLiteral("LoginRoom")), logins);
            continue;
        }
        // The retry logs in again, checks the seat and only then publishes.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return callCount(QStringLiteral("LoginRoom")) > logins; }, kWaitMs));
        flow->onLoginRoom(0);
        EXPECT_EQ(flow->state(), CheckingMic);
        EXPECT_EQ(callCount(QStringLiteral("StartPublishing")), starts);
        flow->onCheckMic(0, kRoom, QString());
        flow->onLoginRoom(0);
        EXPECT_EQ(callCount(QStringLiteral("StartPublishing")), starts + 1);
        EXPECT_EQ(flow->state(), Starting);
    }
}

// The engine tore the stream down itself, so its stop finds nothing (false): the live
// display goes all the same. A stream the flow brings back says why it was interrupted; one
// that ended for good says where the user is now.
TEST_F(PublishFlowTest, AStreamLostByTheEngineEndsTheLiveDisplayWhateverTheStopSays)
{
    struct Case
    {
        const char* name;
        std::function<void(PublishFlow&)> lose;
        PublishUiState stateAfter;
        QStringList lost;
    };
    const Case cases[] = {
        {"capture lost", [](PublishFlow& f) { f.onDisconnect(kCaptureLost); }, ConnectingMedia,
         QStringList{QStringLiteral("已断开媒体服务链接: 40001")}},
        {"kicked out", [](PublishFlow& f) { f.onKickOut(40002); }, NotInRoom, QStringList()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        publishing();
        ASSERT_TRUE(metering);
        engine().setResult(QStringLiteral("StopPublishing"), false);
        QList<PublishUiState> states;
        QObject::connect(flow.get(), &PublishFlow::stateChanged, [&](PublishUiState s) { states << s; });
        c.lose(*flow);
        EXPECT_FALSE(metering);
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(flow->state(), c.stateAfter);
        ASSERT_FALSE(states.isEmpty());
        EXPECT_NE(states.first(), Publishing);
        // A late success of the stream that went must not bring the live display back.
        const int starts = callCount(QStringLiteral("StartPublishing"));
        flow->onPublishState(0, lastStreamId());
        EXPECT_NE(flow->state(), Publishing);
        EXPECT_FALSE(metering);
        EXPECT_EQ(callCount(QStringLiteral("StartPublishing")), starts);
    }
}

// A failed check with no answer behind it says nothing about the user's room: they stay
// in it, warned once. A real refusal keeps its rule: its channel 0 is not the user's
// room, so the window closes.
TEST_F(PublishFlowTest, ACheckWithoutARealAnswerKeepsTheUserInTheRoom)
{
    struct Case
    {
        const char* name;
        bool duringRetry;
        int ret;
        QString text;
        bool closes;
    };
    const Case cases[] = {
        {"time-out during a start", false, -100001, QStringLiteral("系统繁忙"), false},
        {"unreadable answer during a start", false, -100003, QStringLiteral("解析协议错误"), false},
        {"time-out during a retry", true, -100001, QStringLiteral("系统繁忙"), false},
        {"unreadable answer during a retry", true, -100003, QStringLiteral("解析协议错误"), false},
        {"not on the seat during a start", false, -1, QStringLiteral("APP不在麦上"), true},
        {"seat locked during a retry", true, -2, QStringLiteral("已被禁言或锁麦，无法推流"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.duringRetry)
            retryChecking();
        else
            checking();
        ASSERT_EQ(flow->state(), CheckingMic);
        const int starts = callCount(QStringLiteral("StartPublishing"));
        flow->onCheckMic(c.ret, 0, c.text);
        EXPECT_EQ(warnings, QStringList{QStringLiteral("无法推流，原因：%1").arg(c.text)});
        EXPECT_EQ(closes, c.closes ? 1 : 0);
        if (!c.closes) {
            EXPECT_EQ(flow->state(), InRoom);
        }
        EXPECT_FALSE(flow->retryPending());
        EXPECT_EQ(callCount(QStringLiteral("StartPublishing")), starts);
        EXPECT_FALSE(metering);
    }
}

// A check that times out after the room was left leaves the user out of it: the button
// must not offer a start in a room they are no longer in.
TEST_F(PublishFlowTest, AnUnansweredCheckAfterTheRoomWasLeftKeepsTheUserOut)
{
    checking();
    flow->onQuitRoom(QStringLiteral("已退出房间"));
    ASSERT_EQ(flow->state(), NotInRoom);
    flow->onCheckMic(-100001, 0, QStringLiteral("系统繁忙"));
    EXPECT_EQ(flow->state(), NotInRoom);
    EXPECT_EQ(closes, 0);
}

// Every cause that ends the user's stream ends it in one order: the status line says why,
// the stream stops, the state follows, then the warning, then the close of the window.
TEST_F(PublishFlowTest, EveryEndingFollowsOneOrder)
{
    struct Case
    {
        const char* name;
        std::function<void(PublishFlow&)> end;
        QString why;
        bool warns;
        bool closes;
    };
    const Case cases[] = {
        {"media kick-out", [](PublishFlow& f) { f.onKickOut(40002); },
         QStringLiteral("已被踢出媒体服务，原因：40002"), true, false},
        {"join refused", [](PublishFlow& f) { f.onJoinRoom(-4, 0, QStringLiteral("进房失败")); },
         QStringLiteral("进房失败"), true, false},
        {"seat check refused", [](PublishFlow& f) { f.onCheckMic(-1, 0, QStringLiteral("APP不在麦上")); },
         QStringLiteral("APP不在麦上"), true, true},
        {"room left", [](PublishFlow& f) { f.onQuitRoom(QStringLiteral("APP已退出房间")); },
         QStringLiteral("APP已退出房间"), true, false},
        {"chat kick-out", [](PublishFlow& f) { f.onChatKickOut(QStringLiteral("下线")); },
         QStringLiteral("下线"), true, true},
        {"seat lost", [](PublishFlow& f) { f.onMicDisabled(QStringLiteral("APP已下麦")); },
         QStringLiteral("APP已下麦"), true, false},
        {"room dismissed", [](PublishFlow& f) { f.onRoomDismissed(); }, QStringLiteral("房间已解散"), true,
         false},
        {"no capture device",
         [](PublishFlow& f) {
             f.setCaptureDeviceCount(0);
             f.onDisconnect(kCaptureLost);
         },
         QStringLiteral("已断开媒体服务链接: 40001"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        publishing();
        QStringList events;
        engine().setAfterCall(QStringLiteral("StopPublishing"), [&] { events << QStringLiteral("stop"); });
        QObject::connect(flow.get(), &PublishFlow::status,
                         [&](const QString& text) { events << "status " + text; });
        QObject::connect(flow.get(), &PublishFlow::stateChanged, [&](PublishUiState) { events << "state"; });
        QObject::connect(flow.get(), &PublishFlow::closeRequested, [&] { events << "close"; });
        flow->setWarnHook([&](const QString&) { events << "warn"; });
        c.end(*flow);
        ASSERT_FALSE(events.isEmpty());
        EXPECT_EQ(events.first(), "status " + c.why) << events.join(" | ").toStdString();
        const int stop = events.indexOf(QStringLiteral("stop"));
        const int state = events.lastIndexOf(QStringLiteral("state"));
        const int warning = events.indexOf(QStringLiteral("warn"));
        const int close = events.indexOf(QStringLiteral("close"));
        EXPECT_GT(stop, 0) << events.join(" | ").toStdString();
        EXPECT_GT(state, stop) << events.join(" | ").toStdString();
        EXPECT_EQ(warning >= 0, c.warns);
        if (c.warns) {
            EXPECT_GT(warning, state) << events.join(" | ").toStdString();
        }
        EXPECT_EQ(close >= 0, c.closes);
        if (c.closes) {
            EXPECT_GT(close, warning) << events.join(" | ").toStdString();
        }
        EXPECT_FALSE(flow->retryPending());
        EXPECT_FALSE(metering);
    }
}

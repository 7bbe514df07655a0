/*
 * Tests AppContext against RecordingLiveRoom, a recording engine that logs each call as text and
 * answers with results the test sets. Each test writes a deploy.ini with fixed chat and media
 * settings and creates the context. It then compares the recorded calls, and where relevant the
 * media log lines caught by LogCapture, with exact expected lists. Teardown destroys the context
 * and resets the recorder, so every test starts with an engine that has seen no calls.
 * Parameterised suites cover the order of destruction and how each operation passes the engine's
 * result through.
 */
#include "AppContext.h"
#include "BridgeReceiver.h"
#include "DeploySettings.h"
#include "LocalPort.h"
#include "LogCapture.h"
#include "MediaLog.h"
#include "QZegoAVSignal.h"
#include "RecordingLiveRoom.h"
#include "TempRoot.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace ZEGO;

namespace {

// The recorder is a single process-wide instance, so the fixture resets it both before and after
// each test.
RecordingLiveRoom& fake()
{
    return RecordingLiveRoom::instance();
}

// Formats a pointer the same way the recorder writes it in call text, so expected strings that
// contain callback addresses match exactly.
QString ptr(const void* pointer)
{
    return RecordingLiveRoom::ptr(pointer);
}

// Written into deploy.ini as app_sign and expected back unchanged inside the recorded InitSDK
// call.
const char kAppSignHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

void useTestDeployment()
{
    const QString file = QDir(TestEnvironment::home()).filePath(QStringLiteral("deploy.ini"));
    QFile ini(file);
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(
        QStringLiteral("[chat]\nhost=127.0.0.1\nport=%1\n"
                       "[media]\napp_id=305419896\napp_sign=%2\nserver_host=10.1.2.3\nserver_port=6000\n")
            .arg(LocalPort::closed())
            .arg(QLatin1String(kAppSignHex))
            .toUtf8());
    ini.close();
    qputenv("VESK_DEPLOY_INI", QFile::encodeName(file));
    // The reload comes after the environment variable is set, so it reads the new file.
    DeploySettings::instance().reload();
}

class AppContextTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestDeployment();
        // The reset comes before create, so everything recorded from here on belongs to this test.
        fake().reset();
        AppContext::create();
        context = AppContext::instance();
        ASSERT_NE(context, nullptr);
        bridge = AppContext::avSignal();
    }

    void TearDown() override
    {
        // Destroy runs before the reset, so its engine calls land in a recorder that is then
        // cleared. Unsetting the variable and reloading stops later tests from reading this file.
        AppContext::destroy();
        fake().reset();
        qunsetenv("VESK_DEPLOY_INI");
        DeploySettings::instance().reload();
    }

    // This is the exact sequence of a first InitSDK. It sets up logging, the user and the
    // factories, then registers the bridge once for each of the four callback interfaces, then
    // sets the media server and calls InitSDK with the deployment's id and sign, and finally turns
    // the camera off. Each pointer is cast to its interface before formatting, because the
    // recorded address is that of the interface.
    QStringList firstInitCalls() const
    {
        const QString logDir = TempRoot::filePath(QStringLiteral("veskpublishlogs/ZegoLog"));
        return {
            QStringLiteral("SetLogDir(\"%1\")").arg(logDir),
            "SetVerbose(true)",
            "SetBusinessType(2)",
            "SetNetType(2)",
            "SetUseTestEnv(false)",
            R"(SetUser("", ""))",
            "SetVideoCaptureFactory(null, 0)",
            "SetVideoFilterFactory(null, 0)",
            "SetLivePublisherCallback(" + ptr(static_cast<LIVEROOM::ILivePublisherCallback*>(bridge)) + ")",
            "SetRoomCallback(" + ptr(static_cast<LIVEROOM::IRoomCallback*>(bridge)) + ")",
            "SetIMCallback(" + ptr(static_cast<LIVEROOM::IIMCallback*>(bridge)) + ")",
            "SetDeviceStateCallback(" + ptr(static_cast<AV::IZegoDeviceStateCallback*>(bridge)) + ")",
            R"(SetMediaServer("10.1.2.3", 6000))",
            QStringLiteral("InitSDK(305419896, %1, 32)").arg(QLatin1String(kAppSignHex)),
            "EnableCamera(false, 0)",
            "SetVideoDevice(null, 0)",
        };
    }

    // Every InitSDK makes these calls, after the engine setup when there is one. Tests either
    // append this list to firstInitCalls or expect it on its own.
    static QStringList audioDefaultCalls()
    {
        return {
            "EnableDTX(true)",
            "EnableAux(false)",
            "EnableNoiseSuppress(false)",
            "EnableCaptureStereo(true)",
            "EnableVirtualStereo(false, 0)",
            "SetAudioChannelCount(2)",
            "SetLatencyMode(2)",
            "SetPlayVolume(100, null)",
            "SetRoomConfig(true, true)",
        };
    }

    static QStringList uninitCalls()
    {
        // The player callback is cleared too, even though InitSDK never registers it, and all five
        // are cleared before UnInitSDK.
        return {
            "SetLivePublisherCallback(null)", "SetLivePlayerCallback(null)",
            "SetRoomCallback(null)",          "SetIMCallback(null)",
            "SetDeviceStateCallback(null)",   "UnInitSDK()",
        };
    }

    static bool callbacksCleared()
    {
        // True only when the recorder holds no interface of any of the five kinds.
        return !fake().roomCallback() && !fake().publisherCallback() && !fake().playerCallback() &&
               !fake().imCallback() && !fake().deviceCallback();
    }

    AppContext* context = nullptr;
    QZegoAVSignal* bridge = nullptr;
};

TEST_F(AppContextTest, AccessorsReachTheOneContext)
{
    EXPECT_NE(AppContext::manager(), nullptr);
    EXPECT_NE(bridge, nullptr);
    // The bridge has no QObject parent, so no parent's deletion ends it; AppContext::destroy has
    // to.
    EXPECT_EQ(bridge->parent(), nullptr);

    // A create while a context exists keeps the existing one.
    AppContext::create();
    EXPECT_EQ(AppContext::instance(), context) << "a second create must not replace the context";

    AppContext::destroy();
    EXPECT_EQ(AppContext::instance(), nullptr);
    // A destroy with no context left is a no-op.
    AppContext::destroy(); // nothing left to destroy
    EXPECT_EQ(AppContext::instance(), nullptr);
}

TEST_F(AppContextTest, FirstInitSetsUpEngineThenAudio)
{
    LogCapture log;
    EXPECT_TRUE(context->InitSDK());
    EXPECT_EQ(fake().calls(), firstInitCalls() + audioDefaultCalls());
    EXPECT_EQ(MediaLog::lines(log), QStringList({"SDK Init", "InitZegoSDK ret true"}));
    // The recorder holds a player callback only if one was registered, and InitSDK's list above
    // sets none.
    EXPECT_TRUE(fake().playerCallback() == nullptr) << "the player interface is never registered";
}

TEST_F(AppContextTest, SecondInitOnlyReappliesAudioDefaults)
{
    context->InitSDK();
    fake().clearCalls();
    LogCapture log;
    // Once the context is initialised, a repeat call skips engine setup and logging and makes only
    // the audio calls.
    EXPECT_TRUE(context->InitSDK());
    EXPECT_EQ(fake().calls(), audioDefaultCalls());
    EXPECT_TRUE(MediaLog::lines(log).isEmpty());
}

TEST_F(AppContextTest, FailedEngineInitStillCountsAsInitialised)
{
    fake().setResult("InitSDK", false);
    LogCapture log;
    // The engine's false is logged, yet InitSDK still answers true, and the next call is treated
    // as a repeat.
    EXPECT_TRUE(context->InitSDK());
    EXPECT_EQ(MediaLog::lines(log), QStringList({"SDK Init", "InitZegoSDK ret false"}));

    fake().clearCalls();
    context->InitSDK();
    EXPECT_EQ(fake().calls(), audioDefaultCalls());
}

TEST_F(AppContextTest, UnInitClearsCallbacksOnceAndAllowsAFreshInit)
{
    context->InitSDK();
    fake().clearCalls();
    LogCapture log;

    context->UnInitSDK();
    EXPECT_EQ(fake().calls(), uninitCalls());
    EXPECT_TRUE(callbacksCleared());

    context->UnInitSDK();
    // The first UnInitSDK clears the initialised state, so a second one does nothing and the
    // InitSDK below goes through full engine setup again.
    EXPECT_EQ(fake().calls(), uninitCalls()) << "a second UnInitSDK must not reach the engine";
    EXPECT_EQ(MediaLog::lines(log), QStringList({"SDK uninit"}));

    fake().clearCalls();
    context->InitSDK();
    EXPECT_EQ(fake().calls(), firstInitCalls() + audioDefaultCalls());
}

TEST_F(AppContextTest, UnInitWithoutInitDoesNothing)
{
    LogCapture log;
    // Without a prior InitSDK, nothing reaches the engine and nothing is logged.
    context->UnInitSDK();
    EXPECT_TRUE(fake().calls().isEmpty());
    EXPECT_TRUE(MediaLog::lines(log).isEmpty());
}

struct DestroyCase
{
    const char* name;
    bool initialised;
    // events is the expected recorder log, with destructor markers that the destroyed-signal
    // handlers record between engine calls. logLines is the expected media log.
    QStringList events;
    QStringList logLines;
};

// Lets gtest print a case by its name.
void PrintTo(const DestroyCase& c, std::ostream* out)
{
    *out << c.name;
}

class AppContextDestroyTest : public AppContextTest, public ::testing::WithParamInterface<DestroyCase>
{
};

// The session goes first, the engine stops calling the bridge next, the bridge last.
TEST_P(AppContextDestroyTest, DestroysSessionThenEngineThenBridge)
{
    const DestroyCase& c = GetParam();
    if (c.initialised)
        context->InitSDK();
    fake().clearCalls();
    // The manager's destruction is marked in the recorder, so its position relative to the engine
    // calls can be checked.
    QObject::connect(AppContext::manager(), &QObject::destroyed, [] { fake().record("~VeskManager"); });
    // The bridge records whether any callback still pointed at it when it was destroyed. The
    // expected lists require it to go only after all five are cleared.
    QObject::connect(bridge, &QObject::destroyed, [] {
        fake().record(callbacksCleared() ? "~QZegoAVSignal" : "~QZegoAVSignal while registered");
    });
    LogCapture log;

    AppContext::destroy();
    EXPECT_EQ(AppContext::instance(), nullptr);
    EXPECT_EQ(fake().calls(), c.events);
    EXPECT_EQ(MediaLog::lines(log), c.logLines);
}

// Without InitSDK, no engine call is made and no line is logged, but both objects are still
// destroyed in the same order.
INSTANTIATE_TEST_SUITE_P(
    Destroy, AppContextDestroyTest,
    ::testing::Values(DestroyCase{"Initialised",
                                  true,
                                  QStringList("~VeskManager") +
                                      QStringList({"SetLivePublisherCallback(null)",
                                                   "SetLivePlayerCallback(null)", "SetRoomCallback(null)",
                                                   "SetIMCallback(null)", "SetDeviceStateCallback(null)",
                                                   "UnInitSDK()"}) +
                                      QStringList("~QZegoAVSignal"),
                                  {"SDK uninit"}},
                      DestroyCase{"NotInitialised", false, {"~VeskManager", "~QZegoAVSignal"}, {}}),
    [](const ::testing::TestParamInfo<DestroyCase>& info) { return info.param.name; });

// Operations whose bool comes from one engine call; every other engine call of the
// operation answers the opposite, so a wrong pass-through shows.
struct OperationCase
{
    const char* name;
    std::function<bool(AppContext&)> operation;
    QStringList calls;
    // Names the recorded call whose result has to become the operation's return value.
    QString decidingCall;
};

void PrintTo(const OperationCase& c, std::ostream* out)
{
    *out << c.name;
}

class AppContextOperationTest : public AppContextTest, public ::testing::WithParamInterface<OperationCase>
{
};

TEST_P(AppContextOperationTest, PassesFixedValuesAndReturnsEngineResult)
{
    const OperationCase& c = GetParam();
    // Runs once with the deciding call answering true and once with it answering false, while
    // every other call answers the opposite. For example, with engineResult false, LoginRoom's
    // SetUser answers true and LoginRoom answers false, so the operation has to return false.
    for (const bool engineResult : {true, false}) {
        fake().clearCalls();
        fake().setDefaultResult(!engineResult);
        fake().setResult(c.decidingCall, engineResult);
        EXPECT_EQ(c.operation(*context), engineResult);
        EXPECT_EQ(fake().calls(), c.calls);
    }
}

// These lists also pin the fixed arguments the context adds, such as the 1 and the empty string
// after the room id, and the empty strings around the stream id.
INSTANTIATE_TEST_SUITE_P(
    Operations, AppContextOperationTest,
    ::testing::Values(
        OperationCase{"LoginRoom",
                      [](AppContext& c) { return c.LoginRoom("4021", "acct-win", "昵称"); },
                      {R"(SetUser("acct-win", "昵称"))", R"(LoginRoom("4021", 1, ""))"},
                      "LoginRoom"},
        OperationCase{
            "LogoutRoom", [](AppContext& c) { return c.LogoutRoom(); }, {"LogoutRoom()"}, "LogoutRoom"},
        OperationCase{"StartPublishing",
                      [](AppContext& c) { return c.StartPublishing("swin-7-1700000000000"); },
                      {R"(StartPublishing("", "swin-7-1700000000000", 0, ""))"},
                      "StartPublishing"},
        OperationCase{"StopPublishing",
                      [](AppContext& c) { return c.StopPublishing(); },
                      {"StopPublishing(0, null, 0)"},
                      "StopPublishing"},
        OperationCase{"SetAudioDevice",
                      [](AppContext& c) { return c.SetAudioDevice("hw:1,0"); },
                      {R"(SetAudioDevice(0, "hw:1,0"))"},
                      "SetAudioDevice"},
        OperationCase{
            "EnableAEC", [](AppContext& c) { return c.EnableAEC(true); }, {"EnableAEC(true)"}, "EnableAEC"},
        OperationCase{
            "EnableAGC", [](AppContext& c) { return c.EnableAGC(false); }, {"EnableAGC(false)"}, "EnableAGC"},
        OperationCase{"SetAudioBitrate",
                      [](AppContext& c) { return c.SetAudioBitrate(48000); },
                      {"SetAudioBitrate(48000)"},
                      "SetAudioBitrate"}),
    [](const ::testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

TEST_F(AppContextTest, OperationsWithoutResultPassTheirValues)
{
    context->SetMicDeviceVolume("hw:1,0", 55);
    context->SetLatencyMode(3);
    // Both values reach the engine unchanged and in the order of the calls.
    EXPECT_EQ(fake().calls(), QStringList({R"(SetMicDeviceVolume("hw:1,0", 55))", "SetLatencyMode(3)"}));
}

TEST_F(AppContextTest, EnableMicLogsRequestAndEngineResult)
{
    fake().setResult("EnableMic", false);
    LogCapture log;
    context->EnableMic(true);
    EXPECT_EQ(fake().calls(), QStringList({"EnableMic(true)"}));
    // The log line holds the requested value followed by the engine's answer, here true then
    // false.
    EXPECT_EQ(MediaLog::lines(log), QStringList({"EnableMic true false"}));
}

TEST_F(AppContextTest, MicVolumeComesBackUnchanged)
{
    // Negative, zero and ordinary volumes all come back exactly as the engine gave them.
    for (const int volume : {-1, 0, 73}) {
        fake().clearCalls();
        fake().setMicVolume(volume);
        EXPECT_EQ(context->GetMicDeviceVolume("hw:1,0"), volume);
        EXPECT_EQ(fake().calls(), QStringList({R"(GetMicDeviceVolume("hw:1,0"))"}));
    }
}

TEST_F(AppContextTest, DeviceListIsTheEnginesArrayAndGoesBackToIt)
{
    AV::DeviceInfo mic;
    std::memset(&mic, 0, sizeof mic);
    std::strcpy(mic.szDeviceId, "hw:1,0");
    std::strcpy(mic.szDeviceName, "USB Mic");

    for (const std::vector<AV::DeviceInfo>& devices :
         {std::vector<AV::DeviceInfo>{mic, mic}, std::vector<AV::DeviceInfo>{}}) {
        fake().clearCalls();
        fake().setDevices(devices);
        // Starting at -1 means a count the context never sets fails the check below.
        int count = -1;
        AV::DeviceInfo* list = context->GetAudioDeviceList(count);
        ASSERT_EQ(count, static_cast<int>(devices.size()));
        if (count > 0) {
            // Reading entry 1 through the returned pointer shows it is the same array the recorder
            // was given.
            EXPECT_STREQ(list[1].szDeviceName, "USB Mic");
        }
        context->FreeDeviceList(list);
        // FreeDeviceList gets back the very pointer GetAudioDeviceList handed out, and an empty
        // list is freed as well.
        EXPECT_EQ(fake().calls(),
                  QStringList({"GetAudioDeviceList(0)", "FreeDeviceList(" + ptr(list) + ")"}));
    }
}

TEST_F(AppContextTest, CaptureLevelTruncatesTowardZero)
{
    // Each case is traced to the int the level must give. The fraction is dropped toward zero, so
    // 37.9 becomes 37 and -1.7 becomes -1, while NaN and infinity both give 0.
    const struct
    {
        float level;
        int expected;
    } cases[] = {{37.9f, 37},
                 {0.99f, 0},
                 {-0.5f, 0},
                 {100.0f, 100},
                 {-1.7f, -1},
                 {std::numeric_limits<float>::quiet_NaN(), 0},
                 {std::numeric_limits<float>::infinity(), 0}};
    for (const auto& c : cases) {
        fake().setSoundLevel(c.level);
        EXPECT_EQ(context->GetCaptureSoundLevel(), c.expected) << c.level;
    }
}

// What the engine reports through the interfaces registered by InitSDK reaches a
// receiver on the GUI thread.
TEST_F(AppContextTest, EngineCallbacksReachTheGuiThread)
{
    // InitSDK runs first, so the recorder holds the bridge's interfaces for the engine thread to
    // call.
    context->InitSDK();
    BridgeReceiver receiver(bridge);
    // The callbacks are fired from another thread, the way the engine calls them.
    RecordingLiveRoom::runOnEngineThread([] {
        fake().roomCallback()->OnInitSDK(0);
        AV::DeviceInfo mic;
        std::memset(&mic, 0, sizeof mic);
        std::strcpy(mic.szDeviceId, "hw:3,0");
        std::strcpy(mic.szDeviceName, "Webcam Mic");
        fake().deviceCallback()->OnAudioDeviceChanged(AV::AudioDevice_Input, &mic, AV::Device_Added);
        LIVEROOM::ZegoPublishingStreamInfo info;
        std::memset(&info, 0, sizeof info);
        fake().publisherCallback()->OnPublishStateUpdate(0, "swin-7-1", info);
    });

    // Waits until all three signals have reached the receiver.
    ASSERT_TRUE(receiver.waitFor(3));
    EXPECT_EQ(
        receiver.described(),
        QStringList({"sigInitSDK(0)", R"(sigAudioDeviceChanged(type 0, "hw:3,0", "Webcam Mic", state 0))",
                     R"(sigPublishStateUpdate(0, "swin-7-1", {"swin-7-1" "" "" "" tag -1 publish plain )"
                     R"(urls [] [] []}))"}));
    // Each signal is delivered on the main thread, even though it was emitted on the engine
    // thread.
    for (const BridgeReceiver::Event& event : receiver.events)
        EXPECT_EQ(event.thread, QCoreApplication::instance()->thread());
}

} // namespace

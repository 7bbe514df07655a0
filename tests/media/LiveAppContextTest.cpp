#include "AppContext.h"
#include "AppSettings.h"
#include "BridgeReceiver.h"
#include "DeploySettings.h"
#include "LiveRoomTestDevices.h"
#include "LocalPort.h"
#include "QZegoAVSignal.h"
#include "RtpOpusDecoder.h"
#include "RtpReceiver.h"
#include "TempRoot.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace ZEGO;
namespace TESTDEVICES = ZEGO::LIVEROOM::TESTDEVICES;
using Packets = RtpReceiver::Packets;

// The media context over the real engine, driven in the order the main window uses it,
// with test tone devices and a local UDP receiver standing in for the media server.
namespace {

const int kWaitMs = 20000;

const char kLoudId[] = "tone-loud";
const char kLoudName[] = "Loud tone";
const char kQuietId[] = "tone-quiet";
const char kQuietName[] = "Quiet tone";
const char kRoom[] = "4021";
const char kStream[] = "swin-7-1700000000000";

// The chat connection goes to a closed local port; the media goes to the receiver.
void useLocalDeployment(int mediaPort)
{
    const QString file = QDir(TestEnvironment::home()).filePath(QStringLiteral("deploy.ini"));
    QFile ini(file);
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(QStringLiteral("[chat]\nhost=127.0.0.1\nport=%1\n"
                             "[media]\nserver_host=127.0.0.1\nserver_port=%2\n")
                  .arg(LocalPort::closed())
                  .arg(mediaPort)
                  .toUtf8());
    ini.close();
    qputenv("VESK_DEPLOY_INI", QFile::encodeName(file));
    DeploySettings::instance().reload();
}

// Keeps the GUI thread's event loop running while it polls.
bool waitUntil(const std::function<bool()>& done)
{
    const QDeadlineTimer deadline(kWaitMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

struct Listed
{
    QString id;
    QString name;
};

class LiveAppContextTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv(TESTDEVICES::kProviderVariable, TESTDEVICES::kProviderTest);
        TESTDEVICES::ClearTestInputDevices();
        ASSERT_TRUE(TESTDEVICES::AddTestInputDevice(kLoudId, kLoudName, 440.0, 0.5));
        ASSERT_TRUE(TESTDEVICES::AddTestInputDevice(kQuietId, kQuietName, 660.0, 0.05));
        useLocalDeployment(receiver.port());
        AppContext::create();
        context = AppContext::instance();
        ASSERT_NE(context, nullptr);
        receiverOnGui = std::make_unique<BridgeReceiver>(AppContext::avSignal());
    }

    void TearDown() override
    {
        receiverOnGui.reset();
        AppContext::destroy();
        TESTDEVICES::ClearTestInputDevices();
        qunsetenv(TESTDEVICES::kProviderVariable);
        qunsetenv("VESK_DEPLOY_INI");
        DeploySettings::instance().reload();
    }

    // The index of the next event of that signal after `from`; fails the test without one.
    int expectSignal(const char* signal, int from = 0)
    {
        const int index = bridge().waitForSignal(QLatin1String(signal), from);
        EXPECT_GE(index, 0) << signal << " did not arrive";
        return index;
    }

    BridgeReceiver& bridge() { return *receiverOnGui; }

    void initSdk()
    {
        ASSERT_TRUE(context->InitSDK());
        const int init = expectSignal("sigInitSDK", bridge().events.size());
        ASSERT_GE(init, 0);
        ASSERT_EQ(bridge().described()[init], QStringLiteral("sigInitSDK(0)"));
    }

    // As the window loads its list: every record read, then the array handed back.
    std::vector<Listed> listDevices()
    {
        int count = -1;
        AV::DeviceInfo* list = context->GetAudioDeviceList(count);
        std::vector<Listed> devices;
        for (int i = 0; i < count; ++i)
            devices.push_back(
                {QString::fromUtf8(list[i].szDeviceId), QString::fromUtf8(list[i].szDeviceName)});
        context->FreeDeviceList(list);
        return devices;
    }

    void loginRoom()
    {
        const int from = bridge().events.size();
        ASSERT_TRUE(context->LoginRoom(kRoom, "acct-win", "昵称"));
        const int login = expectSignal("sigLoginRoom", from);
        ASSERT_GE(login, 0);
        EXPECT_EQ(bridge().described()[login], QStringLiteral(R"(sigLoginRoom(0, "4021", []))"));
    }

    // What the window applies after every successful media-room login.
    void applyAudioSettings()
    {
        const QSharedPointer<AppSettings> settings = AppContext::manager()->settings();
        EXPECT_TRUE(context->SetAudioBitrate(settings->BitrateValue(QStringLiteral("48 kbps"))));
        context->SetLatencyMode(AppSettings::LatencyModeValue(QStringLiteral("NORMAL2")));
        EXPECT_TRUE(context->EnableAGC(settings->agc()));
        EXPECT_TRUE(context->EnableAEC(settings->aec()));
    }

    void startPublishing()
    {
        const int from = bridge().events.size();
        ASSERT_TRUE(context->StartPublishing(kStream));
        const int state = expectSignal("sigPublishStateUpdate", from);
        ASSERT_GE(state, 0);
        EXPECT_EQ(bridge().described()[state],
                  QStringLiteral(R"(sigPublishStateUpdate(0, "swin-7-1700000000000", )"
                                 R"({"swin-7-1700000000000" "" "" "" tag -1 publish plain urls [] [] []}))"));
        // The window enters its publishing state and turns the microphone on.
        context->EnableMic(true);
    }

    // Polls the level as the window's meter does; the last value read.
    int levelOnceIn(int low, int high)
    {
        int level = context->GetCaptureSoundLevel();
        waitUntil([&] {
            level = context->GetCaptureSoundLevel();
            return level >= low && level <= high;
        });
        return level;
    }

    // Packets of the newest stream from now on, once they span `seconds` of media.
    Packets streamFor(double seconds)
    {
        const size_t start = receiver.count();
        Packets packets;
        waitUntil([&] {
            packets = receiver.newestStreamSince(start);
            return RtpReceiver::spanSeconds(packets) >= seconds;
        });
        return packets;
    }

    // True once nothing has arrived for longer than any live stream pauses, however late
    // the packets already sent were read; false when packets keep coming.
    bool streamStopped()
    {
        return waitUntil([&] { return receiver.sinceLastPacket() >= std::chrono::milliseconds(1500); });
    }

    int count(const char* signal) const
    {
        return static_cast<int>(std::count_if(
            receiverOnGui->events.begin(), receiverOnGui->events.end(),
            [&](const BridgeReceiver::Event& event) { return event.signal == QLatin1String(signal); }));
    }

    void expectAllOnGuiThread()
    {
        for (const BridgeReceiver::Event& event : bridge().events)
            EXPECT_EQ(event.thread, qApp->thread()) << event.signal.toStdString();
    }

    RtpReceiver receiver;
    AppContext* context = nullptr;
    std::unique_ptr<BridgeReceiver> receiverOnGui;
};

TEST_F(LiveAppContextTest, ListGoLiveChangeSettingsAndStop)
{
    initSdk();
    const QString logDir = TempRoot::filePath(QStringLiteral("veskpublishlogs/ZegoLog"));
    EXPECT_FALSE(QDir(logDir).entryList({QStringLiteral("zegoavlog*.txt")}, QDir::Files).isEmpty())
        << "the engine logs beside the program's logs";

    const std::vector<Listed> devices = listDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, QLatin1String(kLoudId));
    EXPECT_EQ(devices[0].name, QLatin1String(kLoudName));
    EXPECT_EQ(devices[1].id, QLatin1String(kQuietId));
    const QByteArray first = devices[0].id.toUtf8();
    EXPECT_TRUE(context->SetAudioDevice(first.constData()));
    EXPECT_EQ(context->GetMicDeviceVolume(first.constData()), 100);
    context->SetMicDeviceVolume(first.constData(), 80);
    EXPECT_EQ(context->GetMicDeviceVolume(first.constData()), 80);
    EXPECT_EQ(context->GetMicDeviceVolume("no-such-device"), -1);

    loginRoom();
    applyAudioSettings();
    startPublishing();

    // Opus in RTP at the media server, stereo as set up by InitSDK, at the chosen bitrate.
    const Packets normal = streamFor(2.0);
    ASSERT_GE(normal.size(), 20u);
    const std::uint32_t ssrc = normal.front().ssrc;
    EXPECT_EQ(normal.front().version, 2u);
    EXPECT_GE(normal.front().payloadType, 96u);
    EXPECT_TRUE(normal.back().payload[0] & 0x04) << "the Opus TOC byte's stereo flag";
    EXPECT_GT(RtpReceiver::payloadBitrate(normal), 0.6 * 48000);
    EXPECT_LT(RtpReceiver::payloadBitrate(normal), 1.4 * 48000);

    // A tone at half of full scale, at 80 % volume, peaks about 8 dB down.
    const int loud = levelOnceIn(70, 100);
    EXPECT_GE(loud, 70);
    EXPECT_LE(loud, 100);

    // A device plugged in and pulled out while live reaches the window's slot.
    const int from = bridge().events.size();
    ASSERT_TRUE(TESTDEVICES::AddTestInputDevice("usb-mic", "USB 麦克风", 300.0, 0.3));
    const int added = expectSignal("sigAudioDeviceChanged", from);
    ASSERT_GE(added, 0);
    EXPECT_EQ(bridge().described()[added],
              QStringLiteral(R"(sigAudioDeviceChanged(type 0, "usb-mic", "USB 麦克风", state 0))"));
    EXPECT_EQ(listDevices().size(), 3u);
    ASSERT_TRUE(TESTDEVICES::RemoveTestInputDevice("usb-mic"));
    const int removed = expectSignal("sigAudioDeviceChanged", added + 1);
    ASSERT_GE(removed, 0);
    EXPECT_EQ(bridge().described()[removed],
              QStringLiteral(R"(sigAudioDeviceChanged(type 0, "usb-mic", "USB 麦克风", state 1))"));
    EXPECT_EQ(listDevices().size(), 2u);

    // Switching the capture device keeps the stream; the quiet tone is 20 dB lower.
    EXPECT_TRUE(context->SetAudioDevice(kQuietId));
    const int quiet = levelOnceIn(35, 75);
    EXPECT_GE(quiet, 35);
    EXPECT_LE(quiet, 75);
    EXPECT_TRUE(context->SetAudioDevice(kLoudId));
    EXPECT_GE(levelOnceIn(70, 100), 70);

    // The settings panel: echo cancellation, a higher bitrate, then a lower latency mode
    // with its highest bitrate. All of it live, on the same stream.
    EXPECT_TRUE(context->EnableAEC(true));
    EXPECT_TRUE(context->SetAudioBitrate(128000));
    streamFor(1.0);
    const Packets higher = streamFor(2.0);
    ASSERT_GE(higher.size(), 20u);
    EXPECT_EQ(higher.front().ssrc, ssrc);
    EXPECT_GT(RtpReceiver::payloadBitrate(higher), 0.6 * 128000);
    EXPECT_LT(RtpReceiver::payloadBitrate(higher), 1.4 * 128000);

    context->SetLatencyMode(AppSettings::LatencyModeValue(QStringLiteral("LOW")));
    EXPECT_TRUE(context->SetAudioBitrate(64000));
    streamFor(1.0);
    const Packets low = streamFor(2.0);
    ASSERT_GE(low.size(), 20u);
    EXPECT_EQ(low.front().ssrc, ssrc);
    EXPECT_LT(RtpReceiver::medianFrameMs(low), RtpReceiver::medianFrameMs(normal));
    EXPECT_GT(RtpReceiver::payloadBitrate(low), 0.6 * 64000);
    EXPECT_LT(RtpReceiver::payloadBitrate(low), 1.4 * 64000);
    EXPECT_GE(levelOnceIn(50, 100), 50) << "echo cancellation keeps a near-end tone";

    // Muting silences the meter but keeps the stream going.
    context->EnableMic(false);
    EXPECT_LE(levelOnceIn(0, 3), 3);
    const Packets muted = streamFor(1.0);
    ASSERT_GE(muted.size(), 10u);
    EXPECT_EQ(muted.front().ssrc, ssrc);
    context->EnableMic(true);

    const int quality = expectSignal("sigPublishQualityUpdate");
    ASSERT_GE(quality, 0);
    EXPECT_EQ(bridge().events[quality].args.value(0).toString(), QLatin1String(kStream));
    EXPECT_GT(bridge().events[quality].args.value(3).toDouble(), 0.0) << "kbps";

    EXPECT_TRUE(context->StopPublishing());
    EXPECT_TRUE(streamStopped());
    EXPECT_FALSE(context->StopPublishing()) << "nothing left to stop";

    const int beforeLogout = bridge().events.size();
    EXPECT_TRUE(context->LogoutRoom());
    const int quit = expectSignal("sigReceiveMeIfWantQuitApp", beforeLogout);
    const int logout = expectSignal("sigLogoutRoom", beforeLogout);
    ASSERT_GE(quit, 0);
    ASSERT_GE(logout, 0);
    EXPECT_LT(quit, logout);
    EXPECT_EQ(bridge().described()[logout], QStringLiteral(R"(sigLogoutRoom(0, "4021"))"));

    context->UnInitSDK();
    AppContext::destroy();
    EXPECT_EQ(AppContext::instance(), nullptr);
    EXPECT_EQ(count("sigDisconnect") + count("sigKickOut"), 0) << "the stream was never lost";
    expectAllOnGuiThread();
}

// Every bitrate that the settings offer for a latency mode, as the window applies them:
// the test tone, decoded from the received RTP, dominates what a listener hears.
class LiveToneTest : public LiveAppContextTest, public ::testing::WithParamInterface<QString>
{
};

TEST_P(LiveToneTest, EveryOfferedBitrateKeepsTheToneIntelligible)
{
    const QString mode = GetParam();
    initSdk();
    EXPECT_TRUE(context->SetAudioDevice(kLoudId));
    loginRoom();
    const QSharedPointer<AppSettings> settings = AppContext::manager()->settings();
    context->SetLatencyMode(AppSettings::LatencyModeValue(mode));
    for (const QString& name : settings->BitratesFor(mode)) {
        SCOPED_TRACE((mode + QLatin1Char(' ') + name).toStdString());
        EXPECT_TRUE(context->SetAudioBitrate(settings->BitrateValue(name)));
        startPublishing();
        const Packets packets = streamFor(1.5);
        ASSERT_GE(packets.size(), 20u);
        std::string error;
        const RtpOpusDecoder::Samples audio = RtpOpusDecoder::decode(packets, error);
        ASSERT_TRUE(error.empty()) << error;
        const double share = RtpOpusDecoder::toneShare(audio, 440.0);
        RecordProperty((mode + QLatin1Char(' ') + name).toStdString(),
                       QString::number(share, 'f', 3).toStdString());
        EXPECT_GT(share, 0.5);
        EXPECT_TRUE(context->StopPublishing());
    }
    EXPECT_EQ(count("sigDisconnect") + count("sigKickOut"), 0);
}

INSTANTIATE_TEST_SUITE_P(LatencyModes, LiveToneTest, ::testing::ValuesIn(AppSettings::LatencyModes()),
                         [](const ::testing::TestParamInfo<QString>& info) {
                             return info.param.toStdString();
                         });

// The window calls InitSDK after each login and UnInitSDK when it closes, so one run
// starts the engine several times.
TEST_F(LiveAppContextTest, EngineStartsAgainAfterUnInit)
{
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        initSdk();
        EXPECT_EQ(listDevices().size(), 2u);
        loginRoom();
        // The second round starts with echo cancellation, so its probe is there from the start.
        EXPECT_TRUE(context->EnableAEC(round == 2));
        startPublishing();
        ASSERT_GE(streamFor(0.5).size(), 5u);
        EXPECT_GE(levelOnceIn(50, 100), 50);
        context->UnInitSDK();
        EXPECT_TRUE(streamStopped());
    }
    EXPECT_EQ(count("sigDisconnect") + count("sigKickOut"), 0);
    expectAllOnGuiThread();
}

// Losing the live device ends the stream; the engine says so and the window hears it.
TEST_F(LiveAppContextTest, PullingTheLiveDeviceDisconnects)
{
    initSdk();
    EXPECT_TRUE(context->SetAudioDevice(kLoudId));
    loginRoom();
    startPublishing();
    ASSERT_GE(streamFor(0.5).size(), 5u);

    const int from = bridge().events.size();
    ASSERT_TRUE(TESTDEVICES::RemoveTestInputDevice(kLoudId));
    const int removed = expectSignal("sigAudioDeviceChanged", from);
    const int disconnect = expectSignal("sigDisconnect", from);
    ASSERT_GE(removed, 0);
    ASSERT_GE(disconnect, 0);
    EXPECT_EQ(bridge().events[removed].args.value(1).toString(), QLatin1String(kLoudId));
    EXPECT_EQ(bridge().events[disconnect].args.value(1).toString(), QLatin1String(kRoom));
    EXPECT_TRUE(streamStopped());
    expectAllOnGuiThread();
}

// The program's exit path destroys the context without closing the window first.
TEST_F(LiveAppContextTest, DestroyWhileLiveStopsTheStream)
{
    initSdk();
    loginRoom();
    startPublishing();
    ASSERT_GE(streamFor(0.5).size(), 5u);
    receiverOnGui.reset();
    AppContext::destroy();
    EXPECT_EQ(AppContext::instance(), nullptr);
    EXPECT_TRUE(streamStopped());
}

} // namespace

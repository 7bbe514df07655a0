#include "VeskPubMain.h"

#include "AppContext.h"
#include "DeploySettings.h"
#include "DevServer.h"
#include "LiveRoomTestDevices.h"
#include "MainWindowDriver.h"
#include "PacketCodec.h"
#include "RtpOpusDecoder.h"
#include "RtpReceiver.h"
#include "VeskPubLogin.h"
#include "ZegoMicrophoneButton.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

// The main window end to end on the virtual display: the local chat service, the real
// media engine with test tone devices, and a local RTP receiver as the media server. The
// shell's window swap is played by WindowSwap.
namespace {

namespace TESTDEVICES = ZEGO::LIVEROOM::TESTDEVICES;
using Packets = RtpReceiver::Packets;

constexpr int kWaitMs = 30000;
const char kLoudId[] = "tone-loud";
const char kQuietId[] = "tone-quiet";
constexpr double kLoudHz = 440.0;
constexpr double kQuietHz = 660.0;
// A 10 ms block carries the tone when it is louder than this.
constexpr double kToneFloorDbfs = -60.0;

// How much of a device's tone a listener hears in what the receiver got.
struct ToneFigures
{
    size_t blocks = 0;
    size_t toneBlocks = 0;
    double loudestDbfs = -200.0;

    std::string text() const
    {
        return std::to_string(toneBlocks) + " of " + std::to_string(blocks) + " blocks of 10 ms, loudest " +
               std::to_string(static_cast<int>(std::lround(loudestDbfs))) + " dBFS";
    }
};

ToneFigures toneFigures(const RtpReceiver::Packets& packets, double frequencyHz)
{
    std::string error;
    const RtpOpusDecoder::Samples audio = RtpOpusDecoder::decode(packets, error);
    EXPECT_TRUE(error.empty()) << error;
    ToneFigures figures;
    for (const double amplitude : RtpOpusDecoder::toneAmplitudes(audio, frequencyHz, 0.01)) {
        const double dbfs = 20.0 * std::log10(std::max(amplitude, 1e-10));
        ++figures.blocks;
        if (dbfs > kToneFloorDbfs)
            ++figures.toneBlocks;
        figures.loudestDbfs = std::max(figures.loudestDbfs, dbfs);
    }
    return figures;
}

class VeskPubMainLiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Vesk"));
        QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.1.11"));
        PacketCodec::instance().setUid(0);
        PacketCodec::instance().setSessionKey(QByteArray());
        qputenv(TESTDEVICES::kProviderVariable, TESTDEVICES::kProviderTest);
        TESTDEVICES::ClearTestInputDevices();
        ASSERT_TRUE(TESTDEVICES::AddTestInputDevice(kLoudId, "Loud tone", 440.0, 0.5));
        ASSERT_TRUE(TESTDEVICES::AddTestInputDevice(kQuietId, "Quiet tone", 660.0, 0.05));
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
        // The media goes to the receiver, beside the chat service's own settings.
        QFile ini(server.deployIni());
        ASSERT_TRUE(ini.open(QIODevice::Append));
        ini.write(QStringLiteral("\n[media]\nserver_host=127.0.0.1\nserver_port=%1\n")
                      .arg(receiver.port())
                      .toUtf8());
        ini.close();
        DeploySettings::instance().reload();
        AppContext::create();
    }

    void TearDown() override
    {
        swap.reset();
        AppContext::destroy();
        TESTDEVICES::ClearTestInputDevices();
        qunsetenv(TESTDEVICES::kProviderVariable);
        server.stop();
    }

    // The packets of the newest stream from now on, once they span `seconds` of media.
    Packets streamFor(double seconds)
    {
        const size_t start = receiver.count();
        Packets packets;
        // A short stream shows in the checks that follow.
        const bool spanned = QTest::qWaitFor(
            [&] {
                packets = receiver.newestStreamSince(start);
                return RtpReceiver::spanSeconds(packets) >= seconds;
            },
            kWaitMs);
        Q_UNUSED(spanned);
        return packets;
    }

    // The packets of a stream other than `previous` from packet `start` on, once they span
    // `seconds` of media.
    Packets nextStreamFor(size_t start, std::uint32_t previous, double seconds)
    {
        Packets packets;
        const bool spanned = QTest::qWaitFor(
            [&] {
                packets = receiver.newestStreamSince(start);
                return !packets.empty() && packets.front().ssrc != previous &&
                       RtpReceiver::spanSeconds(packets) >= seconds;
            },
            kWaitMs);
        EXPECT_TRUE(spanned) << packets.size() << " packets";
        return packets;
    }

    // Signs the demo user in and opens the main window, as the shell does after a login.
    void openMainWindow()
    {
        VeskManager* manager = AppContext::manager();
        ASSERT_TRUE(QTest::qWaitFor([&] { return manager->connectionState() == 3; }, kWaitMs));
        QSignalSpy answer(manager, &VeskManager::sigVeskOnLoginResponse);
        manager->Login(QStringLiteral("13800000001"), QStringLiteral("123456"), false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.count() > 0; }, kWaitMs));
        ASSERT_EQ(answer.first().first().toInt(), 0);
        swap = std::make_unique<WindowSwap>(false);
        window = swap->openMain();
        ui.setWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
        ASSERT_TRUE(ui.waitForStatus(QStringLiteral("获取设备列表成功！"), kWaitMs));
    }

    void goLive()
    {
        QTest::mouseClick(ui.toggleButton(), Qt::LeftButton);
        ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom"), kWaitMs)) << ui.state().toStdString();
        QTest::mouseClick(ui.toggleButton(), Qt::LeftButton);
        ASSERT_TRUE(ui.waitForState(QStringLiteral("Publishing"), kWaitMs)) << ui.state().toStdString();
    }

    QTimer* levelTimer() const
    {
        for (QTimer* timer : window->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (timer->interval() == 100)
                return timer;
        }
        return nullptr;
    }

    bool levelWithin(int low, int high)
    {
        ZegoMicrophoneButton* mic = ui.micButton();
        return QTest::qWaitFor([&] { return mic->currentLevel() >= low && mic->currentLevel() <= high; },
                               kWaitMs);
    }

    DevServer server;
    RtpReceiver receiver;
    std::unique_ptr<WindowSwap> swap;
    QPointer<VeskPubMain> window;
    MainWindowDriver ui;
};

TEST_F(VeskPubMainLiveTest, LogsInGoesLiveSwitchesDeviceStopsAndClosesBackToTheLogin)
{
    swap = std::make_unique<WindowSwap>();
    swap->start();
    VeskPubLogin* login = swap->login();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(login));
    auto* loginButton = login->findChild<QPushButton*>(QStringLiteral("m_loginBtn"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return loginButton->isEnabled(); }, kWaitMs)) << "connected";
    login->findChild<QLineEdit*>(QStringLiteral("m_accountEdit"))->setText(QStringLiteral("13800000001"));
    login->findChild<QLineEdit*>(QStringLiteral("m_passwdEdit"))->setText(QStringLiteral("123456"));
    QTest::mouseClick(loginButton, Qt::LeftButton);

    ASSERT_TRUE(QTest::qWaitFor([&] { return swap->main() != nullptr; }, kWaitMs));
    window = swap->main();
    ui.setWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("获取设备列表成功！"), kWaitMs))
        << ui.statusLines().join("|").toStdString();
    EXPECT_EQ(ui.rows(ui.deviceBox()),
              (QStringList{QStringLiteral("Loud tone"), QStringLiteral("Quiet tone")}));
    EXPECT_EQ(ui.volumeText(), QStringLiteral("100"));
    EXPECT_EQ(ui.state(), QStringLiteral("NotInRoom"));

    QTest::mouseClick(ui.toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom"), kWaitMs)) << ui.state().toStdString();
    QTest::mouseClick(ui.toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(ui.waitForState(QStringLiteral("Publishing"), kWaitMs)) << ui.state().toStdString();
    EXPECT_GE(ui.statusIndex(QStringLiteral("推流成功！")), 0);

    // Opus over RTP at the media server, at the 48 kbps every login applies.
    const Packets live = streamFor(2.0);
    ASSERT_GE(live.size(), 20u);
    const std::uint32_t ssrc = live.front().ssrc;
    EXPECT_EQ(live.front().version, 2u);
    EXPECT_GE(live.front().payloadType, 96u);
    ASSERT_FALSE(live.back().payload.empty());
    EXPECT_TRUE(live.back().payload[0] & 0x04) << "the Opus TOC byte's stereo flag";
    EXPECT_GT(RtpReceiver::payloadBitrate(live), 0.6 * 48000);
    EXPECT_LT(RtpReceiver::payloadBitrate(live), 1.4 * 48000);
    EXPECT_TRUE(levelWithin(60, 100)) << ui.micButton()->currentLevel();

    // Another device while live: the same stream goes on with the quiet tone.
    ui.deviceBox()->setCurrentIndex(1);
    EXPECT_GE(ui.statusIndex(QStringLiteral("更换录音设备tone-quiet")), 0);
    EXPECT_TRUE(levelWithin(20, 59)) << ui.micButton()->currentLevel();
    const Packets switched = streamFor(1.0);
    ASSERT_GE(switched.size(), 10u);
    EXPECT_EQ(switched.front().ssrc, ssrc);
    EXPECT_EQ(ui.state(), QStringLiteral("Publishing"));

    QTest::mouseClick(ui.toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom"), kWaitMs));
    QTest::qWait(300);
    const size_t settled = receiver.count();
    QTest::qWait(1500);
    EXPECT_EQ(receiver.count(), settled) << "the stream stopped";

    QTest::mouseClick(ui.child<QWidget>("m_closeToolBtn"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, kWaitMs));
    EXPECT_EQ(swap->logouts(), 1);
    ASSERT_NE(swap->login(), nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(swap->login()));
    // The session ended; the new login window offers to log in once the connection is back.
    auto* again = swap->login()->findChild<QPushButton*>(QStringLiteral("m_loginBtn"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return again->isEnabled() && again->text() == QStringLiteral("登录"); },
                                kWaitMs))
        << again->text().toStdString();
}

// The microphone unplugged while live: the engine ends the stream, and the window stops
// saying it is live at once, whatever the engine's stop says; the retry then goes on from
// the device that is left.
TEST_F(VeskPubMainLiveTest, CaptureDeviceRemovedWhileLiveEndsTheLiveDisplay)
{
    openMainWindow();
    goLive();
    ASSERT_TRUE(levelWithin(60, 100)) << ui.micButton()->currentLevel();
    QTimer* meter = levelTimer();
    ASSERT_NE(meter, nullptr);
    ASSERT_TRUE(meter->isActive());

    ASSERT_TRUE(TESTDEVICES::RemoveTestInputDevice(kLoudId));
    auto* hint = ui.child<QLabel>("m_hintLabel");
    const auto liveShown = [&] {
        return ui.state() == QStringLiteral("Publishing") || meter->isActive() ||
               window->windowTitle().contains(QStringLiteral("直播")) ||
               hint->text().contains(QStringLiteral("正在直播"));
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return !liveShown(); }, 1000))
        << ui.state().toStdString() << " " << window->windowTitle().toStdString() << " "
        << hint->text().toStdString();
    EXPECT_EQ(ui.micButton()->currentLevel(), 0);
    EXPECT_TRUE(hint->text().startsWith(QStringLiteral("直播已中断"))) << hint->text().toStdString();
    EXPECT_FALSE(ui.toggleButton()->property("publishing").toBool());

    // The stream the user asked for comes back from the quiet tone.
    ASSERT_TRUE(ui.waitForState(QStringLiteral("Publishing"), kWaitMs)) << ui.state().toStdString();
    EXPECT_TRUE(levelWithin(20, 59)) << ui.micButton()->currentLevel();
    EXPECT_TRUE(meter->isActive());
}

// Muted, the device in use unplugged while another is left: the stream the flow brings back
// on that device stays silent from its first packet, and the button says it is muted.
TEST_F(VeskPubMainLiveTest, MutedStreamResumedOnTheOtherDeviceSendsNoTone)
{
    openMainWindow();
    goLive();
    ZegoMicrophoneButton* mic = ui.micButton();
    QTest::mouseClick(mic, Qt::LeftButton);
    ASSERT_EQ(mic->text(), QStringLiteral("静音中"));
    const Packets live = streamFor(0.5);
    ASSERT_FALSE(live.empty());
    const size_t beforeLoss = receiver.count();

    ASSERT_TRUE(TESTDEVICES::RemoveTestInputDevice(kLoudId));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.state() != QStringLiteral("Publishing"); }, kWaitMs));
    ASSERT_TRUE(ui.waitForState(QStringLiteral("Publishing"), kWaitMs)) << ui.state().toStdString();
    RecordProperty("button_after_resume", mic->text().toStdString());
    EXPECT_EQ(mic->text(), QStringLiteral("静音中"));
    EXPECT_TRUE(mic->property("mute").toBool());
    EXPECT_FALSE(mic->isChecked());

    // What a listener decodes of the resumed stream, from its first packet on.
    const ToneFigures resumed = toneFigures(nextStreamFor(beforeLoss, live.back().ssrc, 2.0), kQuietHz);
    RecordProperty("resumed_muted", resumed.text());
    EXPECT_GE(resumed.blocks, 150u);
    EXPECT_EQ(resumed.toneBlocks, 0u) << resumed.text();

    // The stream is real: unmuted, the other device's tone goes out.
    QTest::mouseClick(mic, Qt::LeftButton);
    EXPECT_EQ(mic->text(), QStringLiteral("静音"));
    const ToneFigures unmuted = toneFigures(streamFor(1.5), kQuietHz);
    RecordProperty("resumed_unmuted", unmuted.text());
    EXPECT_GE(unmuted.toneBlocks * 10, unmuted.blocks * 8) << unmuted.text();
}

// A stop click while the flow brings the stream back ends it: with the retry pending, or
// with the retry's media login under way (the click is handled before its answer).
struct StopCase
{
    const char* name;
    bool duringLogin;
};

void PrintTo(const StopCase& row, std::ostream* os)
{
    *os << row.name;
}

class VeskPubMainLiveStopTest : public VeskPubMainLiveTest, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(VeskPubMainLiveStopTest, StopClickWhileResumingSendsNothingMore)
{
    // One 20 ms frame already on its way, with room for the receiver's thread.
    constexpr int kOneFrameMs = 60;
    openMainWindow();
    goLive();
    size_t atClick = 0;
    bool clicked = false;
    bool armed = false;
    const auto clickStop = [&] {
        atClick = receiver.count();
        QTest::mouseClick(ui.toggleButton(), Qt::LeftButton);
        clicked = true;
    };
    if (GetParam().duringLogin) {
        // Queued as the retry announces its login, so it runs before the login's answer.
        QObject::connect(ui.statusBrowser()->document(), &QTextDocument::contentsChanged, window.data(), [&] {
            if (!armed || ui.statusLines().last() != QStringLiteral("开始进入房间"))
                return;
            armed = false;
            QMetaObject::invokeMethod(window.data(), clickStop, Qt::QueuedConnection);
        });
    }
    armed = true;
    ASSERT_TRUE(TESTDEVICES::RemoveTestInputDevice(kLoudId));
    if (GetParam().duringLogin) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return clicked; }, kWaitMs));
    } else {
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return ui.statusIndex(QStringLiteral("2000毫秒后重试")) >= 0; }, kWaitMs));
        RecordProperty("button_while_retry_pending", ui.state().toStdString());
        clickStop();
    }
    QTest::qWait(kOneFrameMs);
    const size_t settled = receiver.count();
    // Well past the moment the resume would have been live again.
    QTest::qWait(5000);
    RecordProperty("packets_after_click", std::to_string(receiver.count() - atClick));
    EXPECT_EQ(receiver.count(), settled);
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));
}

INSTANTIATE_TEST_SUITE_P(Phases, VeskPubMainLiveStopTest,
                         ::testing::Values(StopCase{"RetryPending", false}, StopCase{"MediaLogin", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// The last capture device unplugged while live: the window says in words that there is no
// microphone and that the stream stopped, retries nothing, and offers the device once it is
// back; the user starts again with a click.
TEST_F(VeskPubMainLiveTest, LastDeviceRemovedWhileLiveSaysSoAndOffersItAgain)
{
    openMainWindow();
    goLive();
    auto* hint = ui.child<QLabel>("m_hintLabel");
    ASSERT_TRUE(TESTDEVICES::RemoveTestInputDevice(kQuietId));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.deviceBox()->count() == 1; }, kWaitMs));
    const int from = ui.statusLines().size();

    ASSERT_TRUE(TESTDEVICES::RemoveTestInputDevice(kLoudId));
    const QString words = QStringLiteral("没有可用的麦克风，直播已停止");
    EXPECT_TRUE(ui.waitForStatus(words, 10000));
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom"), kWaitMs)) << ui.state().toStdString();
    // Twice the time a retry waits: none is scheduled, nothing is sent.
    QTest::qWait(4000);
    const QStringList after = ui.statusLines().mid(from);
    RecordProperty("status_after_loss", after.join(QStringLiteral(" | ")).toStdString());
    RecordProperty("hint_after_loss", hint->text().toStdString());
    RecordProperty("retries_after_loss", std::to_string(after.filter(QStringLiteral("毫秒后重试")).size()));
    EXPECT_EQ(hint->text(), words);
    EXPECT_TRUE(after.filter(QStringLiteral("毫秒后重试")).isEmpty()) << after.join("|").toStdString();
    EXPECT_GE(receiver.sinceLastPacket().count(), 3000);
    EXPECT_EQ(ui.deviceBox()->count(), 0);

    // Back again: listed and selected, and nothing starts by itself.
    ASSERT_TRUE(TESTDEVICES::AddTestInputDevice(kLoudId, "Loud tone", kLoudHz, 0.5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.deviceBox()->count() == 1; }, kWaitMs));
    EXPECT_EQ(ui.rows(ui.deviceBox()), QStringList{QStringLiteral("Loud tone")});
    EXPECT_EQ(ui.deviceBox()->currentIndex(), 0);
    EXPECT_EQ(hint->text(), QStringLiteral("请上麦后点击下面开始直播"));
    const size_t quiet = receiver.count();
    QTest::qWait(1000);
    EXPECT_EQ(receiver.count(), quiet);
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));

    QTest::mouseClick(ui.toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(ui.waitForState(QStringLiteral("Publishing"), kWaitMs)) << ui.state().toStdString();
    const ToneFigures again = toneFigures(streamFor(1.0), kLoudHz);
    EXPECT_GE(again.toneBlocks * 10, again.blocks * 8) << again.text();
}

} // namespace

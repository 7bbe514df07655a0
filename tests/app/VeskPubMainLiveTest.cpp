#include "VeskPubMain.h"

#include "AppContext.h"
#include "DeploySettings.h"
#include "DevServer.h"
#include "LiveRoomTestDevices.h"
#include "MainWindowDriver.h"
#include "PacketCodec.h"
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
#include <QTimer>

#include <gtest/gtest.h>

// The main window end to end on the virtual display: the local chat service, the real
// media engine with test tone devices, and a local RTP receiver as the media server. The
// shell's window swap is played by WindowSwap.
namespace {

namespace TESTDEVICES = ZEGO::LIVEROOM::TESTDEVICES;
using Packets = RtpReceiver::Packets;

constexpr int kWaitMs = 30000;
const char kLoudId[] = "tone-loud";
const char kQuietId[] = "tone-quiet";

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

} // namespace

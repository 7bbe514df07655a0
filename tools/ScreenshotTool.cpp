// Shows the login window, the main window (live, with the real engine and test tone
// devices, and once more with its hidden audio-settings panel shown), the main window's
// form and the feedback dialog on a real display (run it under xvfb-run) and writes what
// the screen shows to PNG files.
// A developer's tool for reviewing the look; not a test and not part of the program.
//
//   vesk_screenshots <output folder>
#include "AppContext.h"
#include "AppSettings.h"
#include "DeploySettings.h"
#include "DevServer.h"
#include "LiveRoomTestDevices.h"
#include "MainWindowDriver.h"
#include "ProgramVersion.h"
#include "ResourceImages.h"
#include "RtpReceiver.h"
#include "VeskInputDialog.h"
#include "VeskPubLogin.h"
#include "VeskPubMain.h"
#include "ZegoMicrophoneButton.h"
#include "ui_VeskPubMain.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// Encodes the path as the file system expects it, so folder names outside ASCII reach the
// environment intact.
void setEnv(const char* name, const QString& value)
{
    qputenv(name, QFile::encodeName(value));
}

// What the display shows inside the window's frame.
bool shoot(QWidget* window, const QString& file)
{
    // Gives up after 5 s when the display never maps the window; the 300 ms pause after that gives
    // the window time to finish painting before the grab.
    if (!QTest::qWaitForWindowExposed(window, 5000)) {
        std::fprintf(stderr, "%s was not shown\n", qPrintable(file));
        return false;
    }
    QTest::qWait(300);
    const QRect frame = window->frameGeometry();
    // Grabs the screen itself (window id 0) over the frame rectangle, so the title bar drawn by
    // the window manager is in the picture too.
    const QPixmap shot = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (!shot.save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    // Each written file is listed on stdout with its size, for example "out/main-form.png
    // 800x600".
    std::printf("%s %dx%d\n", qPrintable(file), shot.width(), shot.height());
    return true;
}

// The main window as the program shows it: live on the first test device.
bool shootMainWindow(const QDir& out, DevServer& server, RtpReceiver& receiver)
{
    namespace TESTDEVICES = ZEGO::LIVEROOM::TESTDEVICES;
    // The provider variable is set before the two tone devices are added, so the engine started by
    // the window uses them.
    qputenv(TESTDEVICES::kProviderVariable, TESTDEVICES::kProviderTest);
    TESTDEVICES::AddTestInputDevice("tone-a", "内置麦克风 (Built-in Audio Analog Stereo)", 440.0, 0.5);
    TESTDEVICES::AddTestInputDevice("tone-b", "USB 麦克风", 660.0, 0.2);
    // Appends a media section naming the local RTP receiver to the dev server's deploy file and
    // reloads DeploySettings so the window built next reads it; an unwritable file ends these
    // shots with false.
    QFile ini(server.deployIni());
    if (!ini.open(QIODevice::Append))
        return false;
    ini.write(
        QStringLiteral("\n[media]\nserver_host=127.0.0.1\nserver_port=%1\n").arg(receiver.port()).toUtf8());
    ini.close();
    DeploySettings::instance().reload();

    // Each shot's result is folded in with &=; a state wait that times out is only reported, and
    // the shot is still taken of what the window shows.
    bool ok = true;
    auto window = std::make_unique<VeskPubMain>();
    MainWindowDriver ui(window.get());
    window->InitAudio();
    window->move(40, 40);
    window->show();
    if (!ui.waitForStatus(QStringLiteral("获取设备列表成功！")))
        std::fprintf(stderr, "no devices listed\n");
    // The same button first enters the room and then starts publishing; each click is followed by
    // a wait for the state it leads to.
    QTest::mouseClick(ui.toggleButton(), Qt::LeftButton);
    if (!ui.waitForState(QStringLiteral("InRoom")))
        std::fprintf(stderr, "not in the room: %s\n", qPrintable(ui.state()));
    QTest::mouseClick(ui.toggleButton(), Qt::LeftButton);
    if (!ui.waitForState(QStringLiteral("Publishing")))
        std::fprintf(stderr, "not live: %s\n", qPrintable(ui.state()));
    // Waits up to 10 s for the microphone button's level to pass 30, so the first shot is taken
    // while capture is running.
    if (!QTest::qWaitFor([&] { return ui.micButton()->currentLevel() > 30; }, 10000))
        std::fprintf(stderr, "no capture level\n");
    ok &= shoot(window.get(), out.filePath(QStringLiteral("main-publishing.png")));

    // The panel the program keeps hidden, for review only.
    window->findChild<QWidget*>(QStringLiteral("m_debugControlLayout"))->show();
    ok &= shoot(window.get(), out.filePath(QStringLiteral("main-settings-panel.png")));
    window->findChild<QWidget*>(QStringLiteral("m_debugControlLayout"))->hide();
    // The panel squeezed the status log; back at its end, it follows new lines again.
    QTest::qWait(50);
    QScrollBar* bar = ui.statusBrowser()->verticalScrollBar();
    bar->setValue(bar->maximum());

    // Muted here; the click after the device swap unmutes again, so the swap is shown with the
    // mute held.
    QTest::mouseClick(ui.micButton(), Qt::LeftButton);
    ok &= shoot(window.get(), out.filePath(QStringLiteral("main-muted.png")));

    // The live device unplugged while muted: the stream stops, the retry goes on from the
    // other one, and the mute holds there.
    TESTDEVICES::RemoveTestInputDevice("tone-a");
    if (!QTest::qWaitFor([&] { return ui.state() != QStringLiteral("Publishing"); }, 5000))
        std::fprintf(stderr, "still live after the device went\n");
    ok &= shoot(window.get(), out.filePath(QStringLiteral("main-capture-lost.png")));
    // Waits for publishing to come back on tone-b, the device still present.
    if (!ui.waitForState(QStringLiteral("Publishing")))
        std::fprintf(stderr, "not live again: %s\n", qPrintable(ui.state()));
    ok &= shoot(window.get(), out.filePath(QStringLiteral("main-muted-resumed.png")));
    QTest::mouseClick(ui.micButton(), Qt::LeftButton);

    // The last device unplugged: no microphone, the stream stopped.
    TESTDEVICES::RemoveTestInputDevice("tone-b");
    if (!ui.waitForState(QStringLiteral("InRoom")))
        std::fprintf(stderr, "not back in the room: %s\n", qPrintable(ui.state()));
    ok &= shoot(window.get(), out.filePath(QStringLiteral("main-no-device.png")));

    TESTDEVICES::AddTestInputDevice("tone-a", "内置麦克风 (Built-in Audio Analog Stereo)", 440.0, 0.5);
    // Adding tone-a back must leave exactly one entry in the device box, showing the window
    // noticed the device.
    if (!QTest::qWaitFor([&] { return ui.deviceBox()->count() == 1; }, 5000))
        std::fprintf(stderr, "the device did not come back\n");
    ok &= shoot(window.get(), out.filePath(QStringLiteral("main-in-room.png")));
    window->close();
    return ok;
}

// Style sheet rules that select on dynamic properties are not re-evaluated when a property
// changes; unpolishing and polishing again makes the style apply them.
void repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace

int main(int argc, char** argv)
{
    // A throwaway home with the usual XDG folders, set before QApplication is made, so settings
    // and the stored account land there and not in the real home; QTemporaryDir deletes it when
    // main returns.
    QTemporaryDir home;
    const char* const subdirs[] = {"tmp", ".config", ".local/share", ".cache"};
    for (const char* sub : subdirs)
        QDir(home.path()).mkpath(QString::fromLatin1(sub));
    setEnv("HOME", home.path());
    setEnv("TMPDIR", home.path() + QStringLiteral("/tmp"));
    setEnv("XDG_CONFIG_HOME", home.path() + QStringLiteral("/.config"));
    setEnv("XDG_DATA_HOME", home.path() + QStringLiteral("/.local/share"));
    setEnv("XDG_CACHE_HOME", home.path() + QStringLiteral("/.cache"));

    // Made before argc is checked, because QApplication takes the options Qt understands out of
    // argc and argv.
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // These names decide where QSettings keeps the program's data, here under the temporary home.
    QCoreApplication::setOrganizationName(QStringLiteral("Vesk"));
    QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_VERSION));
    const QDir out(QString::fromLocal8Bit(argv[1]));
    out.mkpath(QStringLiteral("."));
    bool ok = true;

    DevServer server;
    if (!server.start()) {
        std::fprintf(stderr, "chat service: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    AppContext::create();
    // Waits up to 20 s for the manager's connection state to reach 3; a timeout is only reported
    // and the shots go on.
    if (!QTest::qWaitFor([] { return AppContext::manager()->connectionState() == 3; }, 20000))
        std::fprintf(stderr, "not connected to the chat service\n");

    {
        VeskPubLogin login;
        login.move(40, 40);
        login.show();
        ok &= shoot(&login, out.filePath(QStringLiteral("login-first-start.png")));
        // The widgets are reached by the login form's object names; the login counts as done once
        // the button's text changes.
        auto* account = login.findChild<QLineEdit*>(QStringLiteral("m_accountEdit"));
        auto* password = login.findChild<QLineEdit*>(QStringLiteral("m_passwdEdit"));
        account->setText(QStringLiteral("vesk10001"));
        password->setText(QStringLiteral("123456"));
        auto* button = login.findChild<QPushButton*>(QStringLiteral("m_loginBtn"));
        QTest::mouseClick(button, Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return button->text() == QStringLiteral("已登录"); }, 20000))
            std::fprintf(stderr, "login did not succeed\n");
        ok &= shoot(&login, out.filePath(QStringLiteral("login-logged-in.png")));
    }
    {
        // The stored account of the login above pre-fills the next window.
        VeskPubLogin login;
        login.move(40, 40);
        login.show();
        ok &= shoot(&login, out.filePath(QStringLiteral("login-prefilled.png")));
    }
    {
        // The receiver lives only while the main window is shot; its port is what the deploy file
        // names.
        RtpReceiver receiver;
        ok &= shootMainWindow(out, server, receiver);
    }
    // Context and service both go away so the login windows after this find no server to connect
    // to.
    AppContext::destroy();
    server.stop();
    {
        // Without a server: connecting, then retrying after the first refused attempt.
        AppContext::create();
        VeskPubLogin login;
        login.move(40, 40);
        login.show();
        ok &= shoot(&login, out.filePath(QStringLiteral("login-server-down.png")));

        // A refused login whose server text is absurdly long: the warning still fits.
        QTimer poll;
        // Started before the emit so that it fires while the warning is open: the first visible
        // modal widget is shot and closed, and the timer stops.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (box == nullptr || !box->isVisible())
                return;
            poll.stop();
            ok &= shoot(box, out.filePath(QStringLiteral("login-warning-long-text.png")));
            box->close();
        });
        poll.start(20);
        // Emitting the manager's signal directly gives a refused login without any server.
        emit AppContext::manager()->sigVeskOnLoginResponse(
            -5, QStringLiteral("登录失败：") + QStringLiteral("服务器返回了很长的错误信息 ").repeated(400));
        // Done when the timer has stopped and no modal widget is left, that is once the box was
        // shot and closed.
        if (!QTest::qWaitFor([&] { return !poll.isActive() && QApplication::activeModalWidget() == nullptr; },
                             20000))
            std::fprintf(stderr, "the warning did not show\n");
    }

    {
        // Only the designer form, without VeskPubMain's logic, filled with sample values so its
        // static look can be shot.
        QMainWindow window;
        Ui::VeskPubMain ui;
        ui.setupUi(&window);
        ResourceImages::apply(&window);
        window.setWindowFlags(Qt::FramelessWindowHint);
        ui.m_audioDeviceComboBox->addItem(QStringLiteral("内置麦克风 (Built-in Audio Analog Stereo)"));
        ui.m_audioBitrateComboBox->addItem(QStringLiteral("48 kbps"));
        ui.m_latencyModeComboBox->addItem(QStringLiteral("普通模式"));
        ui.m_audioDeviceVolumeSlider->setValue(80);
        ui.m_audioDeviceVolumeText->setText(QStringLiteral("80"));
        ui.m_statusTextBrowser->append(QStringLiteral("登录成功"));
        window.move(40, 40);
        window.show();
        ok &= shoot(&window, out.filePath(QStringLiteral("main-form.png")));

        // The states the style sheets select on: publishing, microphone off.
        ui.m_debugControlLayout->hide();
        ui.m_togglePublishBtn->setText(QStringLiteral("停止直播"));
        // The property names are the ones the style sheets select on; without repolish the old
        // look would stay.
        ui.m_togglePublishBtn->setProperty("publishing", true);
        repolish(ui.m_togglePublishBtn);
        ui.m_audioDeviceEnable->setChecked(false);
        ui.m_audioDeviceEnable->setText(QStringLiteral("取消静音"));
        ui.m_audioDeviceEnable->setProperty("mute", true);
        repolish(ui.m_audioDeviceEnable);
        ok &= shoot(&window, out.filePath(QStringLiteral("main-form-publishing.png")));

        ui.m_togglePublishBtn->setEnabled(false);
        ui.m_audioDeviceEnable->setEnabled(false);
        ok &= shoot(&window, out.filePath(QStringLiteral("main-form-disabled.png")));

        // The feedback dialog, parented to the form but shown as a frameless window of its own,
        // with its title and placeholder set by object name.
        VeskInputDialog dialog(&window, Qt::Window | Qt::FramelessWindowHint);
        dialog.findChild<QLabel*>(QStringLiteral("m_titleLabel"))
            ->setText(QStringLiteral("Vesk语音直播助手-反馈建议"));
        dialog.findChild<QPlainTextEdit*>(QStringLiteral("m_input"))
            ->setPlaceholderText(QStringLiteral("请输入反馈建议"));
        dialog.move(60, 200);
        dialog.show();
        ok &= shoot(&dialog, out.filePath(QStringLiteral("feedback-dialog.png")));
    }
    // Destroys the context made for the serverless part; ok decides the exit code, 1 when any shot
    // failed.
    AppContext::destroy();
    return ok ? 0 : 1;
}

/*
 * Drives the publisher's main window end to end under Google Test. A local DevServer plays the
 * chat service. RecordingLiveRoom lists each engine call as text in calls() and delivers engine
 * callbacks from its own thread. MainWindowDriver reads the window's state name, status log and
 * controls. The fixture logs in, opens the window through a WindowSwap shell and answers each
 * modal box, so a test begins NotInRoom with the engine started and the devices listed; enterRoom,
 * checkMicAndConnect and acceptLoginAndStream (goLive runs all three) then walk the flow in that
 * order. Assertions compare counts taken before and after an event, parameterised suites repeat
 * one scenario over tables of cases, and Script and DelayOverride let steps run inside modal loops
 * and with shortened program delays.
 */
#include "VeskPubMain.h"

#include "AppContext.h"
#include "AppSettings.h"
#include "DelaySettings.h"
#include "DevServer.h"
#include "GuiTestHelpers.h"
#include "LogCapture.h"
#include "MainWindowDriver.h"
#include "PacketCodec.h"
#include "PublishFlow.h"
#include "RecordingLiveRoom.h"
#include "ZegoMicrophoneButton.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QByteArrayList>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

// The main window against the local chat service, with the recording stand-in of the
// media engine under it: the tests play the engine's callbacks, from a thread of their
// own as the engine does, and read the engine calls the window made.
namespace {

using ZEGO::AV::DeviceInfo;
using ZEGO::LIVEROOM::ILivePublisherCallback;
using ZEGO::LIVEROOM::IRoomCallback;
using ZEGO::LIVEROOM::ZegoPublishingStreamInfo;

// Upper bound for every qWaitFor and driver wait in this file. A wait that runs out returns false,
// so the ASSERT_TRUE around it fails the test instead of blocking it.
constexpr int kWaitMs = 20000;
// The value of VeskManager::connectionState() that logIn waits for before it sends the login
// request.
constexpr int kConnected = 3;
// The user id the server pushes channel messages and kick-outs to. The stream ids the window
// builds carry it, as in swin-10001-<milliseconds>, which the walk-through test matches.
constexpr quint32 kUid = 10001;
// Default account for logIn and for the server's seat arrangements. The engine's SetUser call
// shows it with "-win" appended, as "13800000001-win".
const QString kAccount = QStringLiteral("13800000001");
// The media room id. loginAnswer reports it and the LoginRoom calls are expected with it.
const QString kRoom = QStringLiteral("1234567");

// RecordingLiveRoom is used as one shared instance. SetUp and TearDown both reset it, so neither
// calls nor configured results carry over from one test to the next.
RecordingLiveRoom& engine()
{
    return RecordingLiveRoom::instance();
}

// Builds the DeviceInfo that the engine callbacks and setDevices take.
DeviceInfo device(const char* id, const char* name)
{
    // Zero-initialised, so the bytes after each copied string are zero.
    DeviceInfo info{};
    // qstrncpy copies at most size-1 characters and always terminates the copy, so an id longer
    // than the field is cut short and stays inside the fixed array.
    qstrncpy(info.szDeviceId, id, sizeof(info.szDeviceId));
    qstrncpy(info.szDeviceName, name, sizeof(info.szDeviceName));
    return info;
}

// The engine's callbacks, made on a thread of its own to whatever is registered.
void roomEvent(const std::function<void(IRoomCallback&)>& call)
{
    // The registered callback is looked up on the engine thread at the moment of the event. If
    // nothing is registered, the event is dropped without a call.
    RecordingLiveRoom::runOnEngineThread([&] {
        if (IRoomCallback* callback = engine().roomCallback())
            call(*callback);
    });
}

// Reports a publish state for streamId to the registered publisher callback, with an empty stream
// info. In these tests code 0 leads the window to Publishing; other codes, such as 30001, are
// refusals.
void publishState(int code, const QString& streamId)
{
    // The UTF-8 temporary made by toUtf8 lives until the end of the full call expression, so the
    // pointer from constData stays valid while the callback runs.
    RecordingLiveRoom::runOnEngineThread([&] {
        ZegoPublishingStreamInfo info{};
        if (ILivePublisherCallback* callback = engine().publisherCallback())
            callback->OnPublishStateUpdate(code, streamId.toUtf8().constData(), info);
    });
}

// Reports an audio device that was added or removed. The DeviceInfo is local to the engine-thread
// lambda and is passed by address, so it exists only for the length of the callback.
void deviceEvent(ZEGO::AV::AudioDeviceType type, const char* id, const char* name,
                 ZEGO::AV::DeviceState state)
{
    RecordingLiveRoom::runOnEngineThread([&] {
        DeviceInfo info = device(id, name);
        if (ZEGO::AV::IZegoDeviceStateCallback* callback = engine().deviceCallback())
            callback->OnAudioDeviceChanged(type, &info, state);
    });
}

// Answers the pending media LoginRoom for kRoom with no stream list (nullptr, 0). In these tests 0
// accepts, 20001 fails and schedules a retry, and -2 fails and ends the retrying.
void loginAnswer(int code)
{
    roomEvent([&](IRoomCallback& room) { room.OnLoginRoom(code, kRoom.toUtf8().constData(), nullptr, 0); });
}

// The engine calls of one function, in order, e.g. every "LoginRoom(...)".
QStringList callsOf(const QString& function)
{
    // The pattern is anchored at the start and needs the "(" after the name, so "LoginRoom" does
    // not match "LogoutRoom()" or any longer name. The name goes into the regular expression
    // unescaped, so callers pass plain identifiers only.
    return engine().calls().filter(QRegularExpression(QStringLiteral("^%1\\(").arg(function)));
}

// Delivers everything queued so far: signals the engine's threads emitted before this
// call reach the window first.
bool flushEvents()
{
    // Set only by the queued lambda, which runs on the main thread.
    bool delivered = false;
    // The marker is posted to qApp behind everything already queued for the main thread, so it
    // runs only after those events have been delivered.
    QMetaObject::invokeMethod(
        qApp, [&delivered] { delivered = true; }, Qt::QueuedConnection);
    // Spins the event loop until the marker ran, or fails after kWaitMs.
    return QTest::qWaitFor([&delivered] { return delivered; }, kWaitMs);
}

QString streamIdOf(const QString& startCall)
{
    // Takes the first quoted argument that begins with swin- from a StartPublishing call text. For
    // StartPublishing("", "swin-10001-<millis>", 0, "") this gives swin-10001-<millis>; a call
    // with no such argument gives an empty string.
    static const QRegularExpression id(QStringLiteral("\"(swin-[^\"]*)\""));
    // captured(1) is an empty QString when nothing matched.
    return id.match(startCall).captured(1);
}

// Steps run from a timer, so they also run while the window waits in a modal box or in
// its close sequence: each step acts once its condition holds, in order.
class Script : public QObject
{
public:
    // One step of a Script. ready is polled on every tick until it returns true, and act then runs
    // once.
    struct Step
    {
        std::function<bool()> ready;
        std::function<void()> act;
    };

    // Polling starts in the constructor, so steps can fire as soon as the event loop runs,
    // including inside a modal box that opens later in the test.
    explicit Script(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        // The timer ticks every 10 ms. It is a member, so polling ends when the Script goes out of
        // scope.
        m_timer.start(10);
    }

    // True once every step has acted. Tests wait on this with kWaitMs.
    bool done() const { return m_next == m_steps.size(); }
    // Index of the step still waiting. Tests print it on failure to show where the script stopped.
    size_t reached() const { return m_next; }

private:
    // Runs at most one step per tick. The steps act in list order, and a step's ready is not asked
    // until every earlier step has acted.
    void poll()
    {
        // m_busy stops a nested run: an act that opens or closes a modal box, or calls close(),
        // spins a nested event loop in which this timer fires again. Without the guard, the next
        // step would run inside the current one.
        if (m_busy || done() || !m_steps[m_next].ready())
            return;
        m_busy = true;
        // m_next advances before act runs, so reached() already points past the acting step while
        // it blocks.
        const size_t step = m_next++;
        m_steps[step].act();
        m_busy = false;
    }

    // The steps in the order they must act.
    std::vector<Step> m_steps;
    // Index of the next step to act; equal to the size of m_steps once the script is done.
    size_t m_next = 0;
    // Set while an act runs, so nested ticks return at once.
    bool m_busy = false;
    // Declared last, so it is destroyed first and no tick reaches the steps while they are being
    // destroyed.
    QTimer m_timer;
};

// Shortens the program's delays by name for one test (VESK_DELAYS), and restores them.
class DelayOverride
{
public:
    // Each delay by its name in DelaySettings, in milliseconds.
    DelayOverride(std::initializer_list<std::pair<const char*, int>> delays)
    {
        // Builds the variable's value as name=ms entries joined by commas. For example
        // {{kRequestTimeout, 1000}, {kPublishRetry, 50}} gives "<first name>=1000,<second
        // name>=50".
        QByteArrayList entries;
        for (const auto& [name, ms] : delays)
            entries << QByteArray(name) + '=' + QByteArray::number(ms);
        // The value is set in the process environment, so it holds for the whole process until the
        // destructor removes it.
        qputenv(DelaySettings::kEnvironment, entries.join(','));
        // The program reads the new values only through this reload; without it the override would
        // not take effect.
        DelaySettings::reload();
    }
    // Tests hold the override as a const local, so it ends with the test body, before TearDown
    // closes the window.
    ~DelayOverride()
    {
        // Removing the variable and reloading hands the next test the program's own delays.
        qunsetenv(DelaySettings::kEnvironment);
        DelaySettings::reload();
    }
};

// The warning boxes shown now.
int openWarnings()
{
    // Counts visible message boxes among the application's windows. A dialog is a window of its
    // own even when it has a parent, so boxes parented to the main window are counted too.
    int open = 0;
    // Tests use the count to show that no more than one warning is open at a time.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(widget) != nullptr && widget->isVisible())
            ++open;
    }
    return open;
}

// Returns a box only if it is the active modal widget and its text equals text exactly. A box
// opened inside another box is the active one, so the outer box is not returned.
QMessageBox* openBox(const QString& text)
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box != nullptr && box->isVisible() && box->text() == text ? box : nullptr;
}

// A Script ready condition: true while a box with this text is the active modal one.
std::function<bool()> boxShown(const QString& text)
{
    return [text] { return openBox(text) != nullptr; };
}

// A Script act that presses OK on the box with this text. If that box is no longer the active
// modal one, it does nothing.
std::function<void()> dismiss(const QString& text)
{
    return [text] {
        if (QMessageBox* box = openBox(text))
            dismissBox(box);
    };
}

// Each test gets a running DevServer and a reset engine. start() logs in, opens the window and
// lets a watcher press OK on every modal box, recording each one in seen.
class VeskPubMainTest : public ::testing::Test
{
protected:
    // The program's settings and names depend on these, so they are set before the context or
    // window is created.
    void SetUp() override
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Vesk"));
        QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
        // The codec keeps the uid and session key of the last login. Clearing them lets this
        // test's login begin from scratch.
        PacketCodec::instance().setUid(0);
        PacketCodec::instance().setSessionKey(QByteArray());
        // Clears the calls, results and callbacks left by an earlier test before new devices and
        // results are set.
        engine().reset();
        // Two microphones. The window selects the first, so the opening test expects mic-builtin.
        engine().setDevices({device("mic-builtin", "内置麦克风"), device("mic-usb", "USB 麦克风")});
        // The volume the engine reports for a device; the opening test expects 70 on the slider.
        engine().setMicVolume(70);
        // As the engine: nothing to stop until a stream runs.
        engine().setResult(QStringLiteral("StopPublishing"), false);
        // If the server cannot start, the failed ASSERT ends SetUp and Google Test does not run
        // the test body.
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    }

    // Takes things down in order. The box watcher goes first so it no longer answers boxes during
    // the teardown; the shell goes before the application context it worked with.
    void TearDown() override
    {
        boxes.reset();
        swap.reset();
        // Some tests already destroyed the context or never created it.
        if (AppContext::instance() != nullptr)
            AppContext::destroy();
        // Reset after the context is destroyed, so calls recorded by that teardown are cleared as
        // well.
        engine().reset();
        server.stop();
    }

    // Creates the application context if needed and signs the account in against the DevServer
    // with the password "123456". An ASSERT failure here returns only from this helper, not from
    // the test that called it.
    void logIn(const QString& account = kAccount)
    {
        if (AppContext::instance() == nullptr)
            AppContext::create();
        VeskManager* manager = AppContext::manager();
        // The login is sent only once the manager reports the connected state.
        ASSERT_TRUE(QTest::qWaitFor([&] { return manager->connectionState() == kConnected; }, kWaitMs));
        // The spy is set up before Login is called, so an answer that arrives at once is still
        // counted.
        QSignalSpy answer(manager, &VeskManager::sigVeskOnLoginResponse);
        manager->Login(account, QStringLiteral("123456"), false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.count() > 0; }, kWaitMs));
        // The first argument of the response is the result code and must be 0; the last is the
        // message printed on failure.
        ASSERT_EQ(answer.first().first().toInt(), 0) << answer.first().last().toString().toStdString();
    }

    // As the shell opens it after a login; the engine then reports its start-up.
    void openWindow()
    {
        // The shell is made once per test and reused. A second openWindow after the first window
        // closed opens the next main window from the same shell.
        if (!swap)
            swap = std::make_unique<WindowSwap>(false);
        window = swap->openMain();
        // The driver reads everything through this window from here on.
        ui.setWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
        // The window waits for the engine's start-up answer. Code 0 lets it go on and fetch the
        // device list.
        roomEvent([](IRoomCallback& room) { room.OnInitSDK(0); });
        // This status line comes after the device list is read, so when it appears the window is
        // ready for clicks.
        ASSERT_TRUE(ui.waitForStatus(QStringLiteral("获取设备列表成功！")));
    }

    // Records every box and presses its OK button.
    void dismissBoxes()
    {
        // Replaces any earlier watcher. Tests that let a Script handle boxes reset this member to
        // switch the automatic answers off.
        boxes = std::make_unique<ModalWatcher>([this](QWidget* modal) {
            // The state is read as the box appears, so a test can show which state the box was
            // shown over.
            statesAtBox << ui.state();
            // dismissBox returns the SeenBox data of the box it closed (text, title, parent,
            // format), which the tests compare.
            seen << dismissBox(modal);
        });
    }

    // Default setup: signed in, window open with the devices listed, every box answered.
    void start(const QString& account = kAccount)
    {
        logIn(account);
        openWindow();
        dismissBoxes();
    }

    // The window's single toggle button drives every user step: it enters the room, checks the
    // seat and connects, and stops a stream.
    void click() { QTest::mouseClick(ui.toggleButton(), Qt::LeftButton); }

    // Click from NotInRoom; waits until the room join is answered.
    void enterRoom()
    {
        click();
        // Prints the state reached on failure.
        ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom"))) << ui.state().toStdString();
    }

    // From InRoom to the engine's login answer pending.
    void checkMicAndConnect()
    {
        // Counts LoginRoom calls before the click, so the helper also works on later rounds after
        // earlier logins.
        const int logins = callsOf(QStringLiteral("LoginRoom")).size();
        click();
        // The media login follows the seat check. Waiting for the engine call shows that the check
        // passed.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() > logins; }, kWaitMs));
        // Checked at once: the engine's login answer has not been delivered yet.
        EXPECT_EQ(ui.state(), QStringLiteral("ConnectingMedia"));
    }

    // The engine accepts the login and then the stream; the id of that stream.
    QString acceptLoginAndStream()
    {
        // Counted before the answer, so only this round's StartPublishing ends the wait.
        const int starts = callsOf(QStringLiteral("StartPublishing")).size();
        // As the engine: a stop finds something to stop only while a stream runs.
        engine().setResult(QStringLiteral("StopPublishing"), false);
        // Accepting the login makes the window configure and start a stream. The walk-through test
        // shows a StopPublishing call before StartPublishing, which the false result above lets
        // return as "nothing to stop".
        loginAnswer(0);
        // EXPECT rather than ASSERT, because the helper returns a value. If no start came, the id
        // below is empty and the caller's later checks fail instead.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return callsOf(QStringLiteral("StartPublishing")).size() > starts; }, kWaitMs));
        // The window shows Starting here as well, but the flow state is checked because it is the
        // flow that must be in Starting.
        EXPECT_EQ(flowState(), Starting);
        // The id of the latest start, which the publish answer must carry.
        const QString streamId = streamIdOf(callsOf(QStringLiteral("StartPublishing")).last());
        publishState(0, streamId);
        EXPECT_TRUE(ui.waitForState(QStringLiteral("Publishing"))) << ui.state().toStdString();
        // From now on a stop finds a stream to stop, as the engine would report.
        engine().setResult(QStringLiteral("StopPublishing"), true);
        return streamId;
    }

    // From NotInRoom to Publishing in one call; returns the stream id of that stream.
    QString goLive()
    {
        enterRoom();
        checkMicAndConnect();
        return acceptLoginAndStream();
    }

    // The flow's own state, for phases the window shows alike (the steps of a resume).
    PublishUiState flowState() const
    {
        // Looked up each time, because the window may have been deleted. A missing window or flow
        // reads as Quitting.
        const PublishFlow* flow = window ? window->findChild<PublishFlow*>() : nullptr;
        return flow ? flow->state() : Quitting;
    }

    // Waits until the window has closed and the shell released it.
    bool waitUntilGone() const
    {
        // The QPointer becomes null only when the window object is deleted, not when it is merely
        // hidden.
        return QTest::qWaitFor([&] { return window.isNull(); }, kWaitMs);
    }

    QStringList boxTexts() const
    {
        // The texts of the boxes the watcher answered, in the order they were shown.
        QStringList texts;
        for (const SeenBox& box : seen)
            texts << box.text;
        return texts;
    }

    // Started in SetUp and stopped in TearDown; tests use it to push messages, arrange answers and
    // count requests by code.
    DevServer server;
    // The shell that opens the main window and counts logouts. It lives across the windows of one
    // test.
    std::unique_ptr<WindowSwap> swap;
    // Becomes null once the window is deleted; waitUntilGone relies on this.
    QPointer<VeskPubMain> window;
    // Reads and operates the window set with setWindow.
    MainWindowDriver ui;
    // The modal watcher; resetting it lets a test handle boxes by itself.
    std::unique_ptr<ModalWatcher> boxes;
    // One entry per box the watcher answered.
    QVector<SeenBox> seen;
    // The window state at each answered box, in the same order as seen.
    QStringList statesAtBox;
};

// The state right after start(): not in a room, the engine started once, the first device
// selected, and the room controls disabled until a stream runs.
TEST_F(VeskPubMainTest, OpensNotInRoomWithTheEngineStartedAndTheFirstDeviceSelected)
{
    start();
    // Exactly these flags, so the window has no system frame.
    EXPECT_EQ(window->windowFlags(), Qt::Window | Qt::FramelessWindowHint);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Veskdesk"));
    EXPECT_EQ(ui.state(), QStringLiteral("NotInRoom"));
    EXPECT_FALSE(ui.toggleButton()->property("publishing").toBool());
    EXPECT_EQ(ui.child<QLabel>("m_hintLabel")->text(), QStringLiteral("请登录Vesk语音并进入房间"));
    EXPECT_TRUE(ui.child<QWidget>("m_audioDeviceEnableLayout")->isHidden());
    EXPECT_TRUE(ui.child<QWidget>("m_debugControlLayout")->isHidden());
    EXPECT_FALSE(ui.deviceBox()->isEnabled());
    EXPECT_FALSE(ui.volumeSlider()->isEnabled());
    EXPECT_FALSE(ui.micButton()->isEnabled());
    // The microphone button starts checked, meaning the microphone is on.
    EXPECT_TRUE(ui.micButton()->isChecked());

    // The full status log from start-up: the engine start, the device list with one line per
    // device, then the switch to the first device's id.
    EXPECT_EQ(ui.statusLines(),
              (QStringList{QStringLiteral("正在初始化SDK"), QStringLiteral("初始化SDK成功"),
                           QStringLiteral("正在获取设备列表..."), QStringLiteral("内置麦克风"),
                           QStringLiteral("USB 麦克风"), QStringLiteral("获取设备列表成功！"),
                           QStringLiteral("更换录音设备mic-builtin")}));
    EXPECT_EQ(ui.rows(ui.deviceBox()),
              (QStringList{QStringLiteral("内置麦克风"), QStringLiteral("USB 麦克风")}));
    EXPECT_EQ(ui.deviceBox()->currentIndex(), 0);
    EXPECT_EQ(callsOf(QStringLiteral("InitSDK")).size(), 1);
    // The first device is handed to the engine once.
    EXPECT_EQ(callsOf(QStringLiteral("SetAudioDevice")),
              QStringList{QStringLiteral(R"(SetAudioDevice(0, "mic-builtin"))")});
    // The volume of the selected device is read once, and the value read (70) is shown on the
    // slider and its label.
    EXPECT_EQ(callsOf(QStringLiteral("GetMicDeviceVolume")),
              QStringList{QStringLiteral(R"(GetMicDeviceVolume("mic-builtin"))")});
    EXPECT_EQ(ui.volumeSlider()->value(), 70);
    EXPECT_EQ(ui.volumeText(), QStringLiteral("70"));
    EXPECT_TRUE(callsOf(QStringLiteral("SetMicDeviceVolume")).isEmpty())
        << "the loaded volume is not sent back";
    // The device list is freed once, after it was read.
    EXPECT_EQ(callsOf(QStringLiteral("FreeDeviceList")).size(), 1);
}

// With a failed engine start, the window never asks for devices and stays usable but empty.
TEST_F(VeskPubMainTest, EngineStartFailureLeavesTheDeviceListEmpty)
{
    logIn();
    // Opened directly, because openWindow would wait for the device-list status that never comes
    // here.
    swap = std::make_unique<WindowSwap>(false);
    window = swap->openMain();
    ui.setWindow(window);
    // A non-zero code for the start-up; the status line shows it as given.
    roomEvent([](IRoomCallback& room) { room.OnInitSDK(10001); });
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("初始化SDK失败: 10001")));
    EXPECT_TRUE(callsOf(QStringLiteral("GetAudioDeviceList")).isEmpty());
    EXPECT_EQ(ui.deviceBox()->count(), 0);
    EXPECT_EQ(ui.state(), QStringLiteral("NotInRoom"));
}

// Samples the state right after each click or answer. A click's own state (EnteringRoom,
// CheckingMic) is set synchronously, before any reply arrives.
TEST_F(VeskPubMainTest, WalksFromTheRoomToALiveStreamAndBack)
{
    start();
    QStringList states;

    click();
    states << ui.state();
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom")));
    states << ui.state();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Veskdesk - 正在房间中..."));
    EXPECT_EQ(ui.child<QLabel>("m_hintLabel")->text(), QStringLiteral("请上麦后点击下面开始直播"));
    // Entering the room sends one join request to the chat service.
    EXPECT_EQ(server.requests(2084).size(), 1);

    // Cleared so the next expectation can list the exact calls of the seat check and connection.
    engine().clearCalls();
    click();
    states << ui.state();
    // The button is disabled while the check runs, so a second click cannot start a second check.
    EXPECT_FALSE(ui.toggleButton()->isEnabled()) << "one microphone check per click";
    ASSERT_TRUE(QTest::qWaitFor([] { return !callsOf(QStringLiteral("LoginRoom")).isEmpty(); }, kWaitMs));
    states << ui.state();
    // One seat check per click.
    EXPECT_EQ(server.requests(2085).size(), 1);
    // The engine user is the account with "-win" appended and a display name, followed by the room
    // login with arguments 1 and "".
    EXPECT_EQ(engine().calls(), (QStringList{QStringLiteral(R"(SetUser("13800000001-win", "演示主播"))"),
                                             QStringLiteral(R"(LoginRoom("1234567", 1, ""))")}));

    engine().clearCalls();
    // Nothing is running, so the window's pre-start stop finds nothing to stop.
    engine().setResult(QStringLiteral("StopPublishing"), false);
    loginAnswer(0);
    ASSERT_TRUE(
        QTest::qWaitFor([] { return !callsOf(QStringLiteral("StartPublishing")).isEmpty(); }, kWaitMs));
    states << ui.state();
    const QString start = callsOf(QStringLiteral("StartPublishing")).first();
    const QString streamId = streamIdOf(start);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^swin-10001-\\d{13}$")).match(streamId).hasMatch())
        << start.toStdString();
    // section(2) takes everything after the second '-'. For swin-10001-<millis> this is the
    // millisecond part, which must lie within a minute of now.
    const qint64 millis = streamId.section(QLatin1Char('-'), 2).toLongLong();
    EXPECT_LE(qAbs(QDateTime::currentMSecsSinceEpoch() - millis), 60000) << "milliseconds since the epoch";
    // The exact order once the login is accepted: bitrate 48000 and latency mode 2, processing
    // off, a stop of anything left running, microphone on, then the start with the new id.
    EXPECT_EQ(engine().calls(),
              (QStringList{QStringLiteral("SetAudioBitrate(48000)"), QStringLiteral("SetLatencyMode(2)"),
                           QStringLiteral("EnableAGC(false)"), QStringLiteral("EnableAEC(false)"),
                           QStringLiteral("StopPublishing(0, null, 0)"), QStringLiteral("EnableMic(true)"),
                           QStringLiteral(R"(StartPublishing("", "%1", 0, ""))").arg(streamId)}));

    engine().clearCalls();
    publishState(0, streamId);
    ASSERT_TRUE(ui.waitForState(QStringLiteral("Publishing")));
    states << ui.state();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Veskdesk - 正在直播..."));
    EXPECT_EQ(ui.child<QLabel>("m_hintLabel")->text(), QStringLiteral("连接成功，正在直播中..."));
    EXPECT_TRUE(ui.toggleButton()->property("publishing").toBool());
    EXPECT_FALSE(ui.child<QWidget>("m_audioDeviceEnableLayout")->isHidden());
    for (QWidget* control : {static_cast<QWidget*>(ui.micButton()), static_cast<QWidget*>(ui.deviceBox()),
                             static_cast<QWidget*>(ui.volumeSlider()), static_cast<QWidget*>(ui.bitrateBox()),
                             static_cast<QWidget*>(ui.latencyBox())})
        EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
    // Nothing further enables the microphone once the stream is live.
    EXPECT_TRUE(callsOf(QStringLiteral("EnableMic")).isEmpty()) << "switched on before the start";
    EXPECT_TRUE(ui.micButton()->isChecked());
    EXPECT_EQ(ui.micButton()->text(), QStringLiteral("静音"));

    engine().clearCalls();
    // A stream now runs, so the stop reports that it stopped something.
    engine().setResult(QStringLiteral("StopPublishing"), true);
    click();
    states << ui.state();
    // The user's stop calls StopPublishing once.
    EXPECT_EQ(callsOf(QStringLiteral("StopPublishing")),
              QStringList{QStringLiteral("StopPublishing(0, null, 0)")});
    EXPECT_TRUE(callsOf(QStringLiteral("LogoutRoom")).isEmpty()) << "stopping keeps the media-room login";
    EXPECT_FALSE(ui.toggleButton()->property("publishing").toBool());

    // Seven states, from the first click back to InRoom after the stop.
    EXPECT_EQ(states, (QStringList{QStringLiteral("EnteringRoom"), QStringLiteral("InRoom"),
                                   QStringLiteral("CheckingMic"), QStringLiteral("ConnectingMedia"),
                                   QStringLiteral("Starting"), QStringLiteral("Publishing"),
                                   QStringLiteral("InRoom")}));
    const QStringList expectedStatus = {
        QStringLiteral("正在进入房间"),     QStringLiteral("正在检查麦位"), QStringLiteral("开始进入房间"),
        QStringLiteral("连接媒体服务成功"), QStringLiteral("NORMAL2"),      QStringLiteral("48 kbps"),
        QStringLiteral("开始推流"),         QStringLiteral("推流成功！"),   QStringLiteral("停止推流")};
    const QStringList lines = ui.statusLines();
    // Compares only the last lines of the log, so the start-up lines before them do not matter.
    EXPECT_EQ(lines.mid(lines.size() - expectedStatus.size()), expectedStatus);
    EXPECT_TRUE(seen.isEmpty());
}

// A second start checks the seat again, uses a new stream id and puts the audio settings back to
// their defaults, even after the user changed them in between.
TEST_F(VeskPubMainTest, EachStartChecksTheSeatAgainAndPublishesUnderANewStreamId)
{
    start();
    const QString first = goLive();
    click();
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom")));

    // The hidden panel: another latency mode replaces the bitrates and applies its last one.
    const int low = ui.latencyBox()->findText(QStringLiteral("LOW"));
    ASSERT_GE(low, 0);
    ui.latencyBox()->setCurrentIndex(low);
    const QSharedPointer<AppSettings> settings = AppContext::manager()->settings();
    // Choosing LOW replaces the bitrate rows with the list the settings hold for LOW.
    EXPECT_EQ(ui.rows(ui.bitrateBox()), settings->BitratesFor(QStringLiteral("LOW")));

    // Cleared after the check, so the call lists below hold this login's calls only.
    checkMicAndConnect();
    engine().clearCalls();
    const QString second = acceptLoginAndStream();
    EXPECT_NE(second, first);
    // Two starts, so two seat checks.
    EXPECT_EQ(server.requests(2085).size(), 2);
    // Every login applies NORMAL2 at 48 kbps again, and the lists are the same ones.
    EXPECT_EQ(callsOf(QStringLiteral("SetAudioBitrate")),
              QStringList{QStringLiteral("SetAudioBitrate(48000)")});
    EXPECT_EQ(callsOf(QStringLiteral("SetLatencyMode")), QStringList{QStringLiteral("SetLatencyMode(2)")});
    // After the second login the latency box again holds every mode, with NORMAL2 and 48 kbps
    // selected.
    EXPECT_EQ(ui.rows(ui.latencyBox()), AppSettings::LatencyModes());
    EXPECT_EQ(ui.rows(ui.bitrateBox()), settings->BitratesFor(QStringLiteral("NORMAL2")));
    EXPECT_EQ(ui.latencyBox()->currentText(), QStringLiteral("NORMAL2"));
    EXPECT_EQ(ui.bitrateBox()->currentText(), QStringLiteral("48 kbps"));
}

// The sequence checked: disconnect, Resuming with the flow in ConnectingMedia, a media login after
// about 2000 ms, the login answer, a seat check with no stream, a second login after the positive
// check, then the stream.
TEST_F(VeskPubMainTest, MediaDisconnectRetriesAfterTwoSecondsAndPublishesOnlyOnceTheSeatIsConfirmed)
{
    start();
    const QString first = goLive();
    // The seat check that follows the retry is held until the test has looked.
    ASSERT_TRUE(server.delayNext(2085, 1500));
    // Counts taken before the disconnect, so the expectations below measure only the retry.
    const int logins = callsOf(QStringLiteral("LoginRoom")).size();
    const int checks = server.requests(2085).size();

    QElapsedTimer sinceLoss;
    sinceLoss.start();
    roomEvent([](IRoomCallback& room) { room.OnDisconnect(3, "1234567"); });
    // The retry announces its delay in the status log once it is scheduled.
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("2000毫秒后重试")));
    EXPECT_EQ(ui.state(), QStringLiteral("Resuming"));
    EXPECT_EQ(flowState(), ConnectingMedia);
    EXPECT_GE(ui.statusIndex(QStringLiteral("已断开媒体服务链接: 3")), 0);
    EXPECT_GE(ui.statusIndex(QStringLiteral("停止推流")), 0);
    // The level shown on the microphone button falls to 0 when the stream is lost.
    EXPECT_EQ(ui.micButton()->currentLevel(), 0);

    ASSERT_TRUE(
        QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() > logins; }, kWaitMs));
    // 1800 ms leaves room for timer slack under the 2000 ms delay.
    EXPECT_GE(sinceLoss.elapsed(), 1800) << "the retry waits its 2000 ms";
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).last(), QStringLiteral(R"(LoginRoom("1234567", 1, ""))"));

    const int starts = callsOf(QStringLiteral("StartPublishing")).size();
    loginAnswer(0);
    // The check request arrived at the server; its answer is still held.
    ASSERT_TRUE(server.waitForRequests(2085, checks + 1, kWaitMs));
    // Lets queued engine signals reach the window before the StartPublishing count is read.
    ASSERT_TRUE(flushEvents());
    EXPECT_EQ(callsOf(QStringLiteral("StartPublishing")).size(), starts) << "no stream before the seat check";
    EXPECT_EQ(flowState(), CheckingMic);
    EXPECT_EQ(ui.state(), QStringLiteral("Resuming"));

    // The positive answer enters the media room again, which then publishes.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() > logins + 1; }, kWaitMs));
    // Accepting this second login publishes under a new id.
    const QString second = acceptLoginAndStream();
    EXPECT_NE(second, first);
    // The retry's login plus the login after the seat check.
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).size(), logins + 2) << "exactly one retry";
    EXPECT_EQ(server.requests(2085).size(), checks + 1);
}

// After "结束直播" the window stays in the media room; losing it then starts nothing: the
// user stopped, and the next stream waits for their click.
TEST_F(VeskPubMainTest, MediaDisconnectAfterTheUserStoppedStartsNoStream)
{
    // The user stops first, so the later disconnect finds no stream of theirs to bring back.
    start();
    goLive();
    click();
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom")));
    const int logins = callsOf(QStringLiteral("LoginRoom")).size();
    const int starts = callsOf(QStringLiteral("StartPublishing")).size();
    const int checks = server.requests(2085).size();
    // Nothing runs now, as the engine would report.
    engine().setResult(QStringLiteral("StopPublishing"), false);

    roomEvent([](IRoomCallback& room) { room.OnDisconnect(3, "1234567"); });
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("已断开媒体服务链接: 3")));
    // No retry was scheduled (it says so when it is), so nothing can start later.
    EXPECT_EQ(ui.statusIndex(QStringLiteral("2000毫秒后重试")), -1);
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));
    EXPECT_TRUE(ui.toggleButton()->isEnabled());
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).size(), logins);
    EXPECT_EQ(callsOf(QStringLiteral("StartPublishing")).size(), starts);
    // No seat check was sent either.
    EXPECT_EQ(server.requests(2085).size(), checks);
}

// A failed media login is retried, and a -2 failure stops the retrying. After that, a click starts
// the usual way.
TEST_F(VeskPubMainTest, FailedMediaLoginsRetryUntilMinusTwoStopsThem)
{
    start();
    enterRoom();
    checkMicAndConnect();
    const int logins = callsOf(QStringLiteral("LoginRoom")).size();
    // The first failure schedules the retry, and the window shows Resuming.
    loginAnswer(20001);
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("连接媒体服务失败，错误码：20001")));
    EXPECT_EQ(ui.state(), QStringLiteral("Resuming"));
    EXPECT_EQ(flowState(), ConnectingMedia);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() == logins + 1; }, kWaitMs));

    loginAnswer(-2);
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("停止重试")));
    EXPECT_GE(ui.statusIndex(QStringLiteral("连接媒体服务失败，错误码：-2")), 0);
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));
    // Stopping the retries also logs out of the media room, once.
    EXPECT_EQ(callsOf(QStringLiteral("LogoutRoom")).size(), 1);
    // 2600 ms is past the 2000 ms retry delay, so a retry still scheduled would have logged in by
    // now.
    QTest::qWait(2600);
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).size(), logins + 1) << "no retry after -2";

    // The retrying is over: the next start publishes right after its login.
    const int checks = server.requests(2085).size();
    checkMicAndConnect();
    acceptLoginAndStream();
    EXPECT_EQ(server.requests(2085).size(), checks + 1);
}

// Every event that ends the attempt also ends its pending retry.
struct RetryEndCase
{
    // Test name, taken from the case name by the name generator.
    const char* name;
    // Acts on the server or on the window while the retry waits.
    std::function<void(DevServer&, VeskPubMain*)> event;
    QString expectedState; // empty: the window closes
};

// Lets Google Test print a failing case by its name.
void PrintTo(const RetryEndCase& row, std::ostream* os)
{
    *os << row.name;
}

// Two engine or chat events that leave the room, a chat kick-out, and the user's close. Every case
// except Close shows one box.
const RetryEndCase kRetryEndCases[] = {
    {"MediaKickOut",
     [](DevServer&, VeskPubMain*) {
         roomEvent([](IRoomCallback& room) { room.OnKickOut(40002, "1234567"); });
     },
     QStringLiteral("NotInRoom")},
    {"RoomDismissed",
     [](DevServer& server, VeskPubMain*) {
         server.pushChannelMsg(kUid, {{"type", 12}});
     },
     QStringLiteral("NotInRoom")},
    {"LeftTheRoom",
     [](DevServer& server, VeskPubMain*) {
         server.pushChannelMsg(kUid, {{"type", 3}, {"from_uid", qint64(kUid)}});
     },
     QStringLiteral("NotInRoom")},
    {"ChatKickOut", [](DevServer& server, VeskPubMain*) { server.kickout(kUid, QStringLiteral("下线")); },
     QString()},
    {"Close", [](DevServer&, VeskPubMain* window) { window->close(); }, QString()},
};

// Runs the shared fixture once for each row of kRetryEndCases.
class RetryEndTest : public VeskPubMainTest, public ::testing::WithParamInterface<RetryEndCase>
{
};

// The stream is lost and its retry is scheduled; the event under test must cancel that retry.
TEST_P(RetryEndTest, NoRetryFiresAfterwards)
{
    start();
    goLive();
    roomEvent([](IRoomCallback& room) { room.OnDisconnect(3, "1234567"); });
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("2000毫秒后重试")));
    // The login count at the moment the retry is pending; it must not grow.
    const int logins = callsOf(QStringLiteral("LoginRoom")).size();

    GetParam().event(server, window);
    // Rows with an empty expected state close the window.
    if (GetParam().expectedState.isEmpty()) {
        // The window and its retry are gone.
        ASSERT_TRUE(waitUntilGone());
        // The shell saw exactly one logout from the close.
        EXPECT_EQ(swap->logouts(), 1);
    } else {
        ASSERT_TRUE(ui.waitForState(GetParam().expectedState)) << ui.state().toStdString();
        // Past the moment the retry was due.
        QTest::qWait(2600);
    }
    // No retry login ran in either branch.
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).size(), logins);
    // Only the user's own close goes without a warning box.
    EXPECT_EQ(seen.size(), GetParam().name == std::string("Close") ? 0 : 1);
}

// Names each instance after its row, e.g. Events/RetryEndTest.NoRetryFiresAfterwards/MediaKickOut.
// Google Test accepts only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Events, RetryEndTest, ::testing::ValuesIn(kRetryEndCases),
                         [](const ::testing::TestParamInfo<RetryEndCase>& info) { return info.param.name; });

// A retry from one window must not carry over into the next window opened from the same shell.
TEST_F(VeskPubMainTest, ARetryLeftByAClosedWindowDoesNotHoldUpTheNextWindowsStream)
{
    start();
    enterRoom();
    checkMicAndConnect();
    // The failure schedules a retry; its login is the second LoginRoom of the test.
    loginAnswer(20001);
    // Two logins: the one after the click and the retry's, which stays unanswered.
    ASSERT_TRUE(QTest::qWaitFor([] { return callsOf(QStringLiteral("LoginRoom")).size() == 2; }, kWaitMs));
    // The retry's login is still unanswered when the window closes.
    window->close();
    ASSERT_TRUE(waitUntilGone());

    // Signs in again and opens a new window from the same shell.
    logIn();
    openWindow();
    enterRoom();
    const int checks = server.requests(2085).size();
    checkMicAndConnect();
    acceptLoginAndStream();
    // One seat check for the click, with no retry's check ahead of it.
    EXPECT_EQ(server.requests(2085).size(), checks + 1) << "the first login publishes at once";
}

// A failed seat check warns; a check that failed for another room than the window's
// closes the window (the session manager reports every failure with room 0). A check
// that got no answer (time-out, unreadable answer) says nothing about the user's room:
// they stay signed in and in it.
struct MicCheckCase
{
    // Test name.
    const char* name;
    // The account the test signs in with. One row uses an account other than kAccount.
    const char* account;
    // Sets up the server's answer before the click; returns false if the server could not arrange
    // it.
    std::function<bool(DevServer&)> arrange;
    // The reason the warning and the status log must show.
    QString text;
    // Whether the window must close and log out after the warning.
    bool closes;
};

// Prints the case name in failure output.
void PrintTo(const MicCheckCase& row, std::ostream* os)
{
    *os << row.name;
}

// Three seat states that close the window, three ways of getting no usable answer, and the other
// account. Only the first three close the window.
const MicCheckCase kMicCheckCases[] = {
    {"NoSeat", "13800000001", [](DevServer& s) { return s.clearSeat(kAccount); },
     QStringLiteral("APP不在麦上"), true},
    {"Muted", "13800000001", [](DevServer& s) { return s.setSeat(kAccount, 1, 3); },
     QStringLiteral("已被禁言或锁麦，无法推流"), true},
    {"Locked", "13800000001", [](DevServer& s) { return s.setSeat(kAccount, 1, 2); },
     QStringLiteral("已被禁言或锁麦，无法推流"), true},
    {"UnreadableAnswer", "13800000001",
     [](DevServer& s) { return s.answerNextWithBody(2085, QByteArray::fromHex("0a02")); },
     QStringLiteral("解析协议错误"), false},
    {"TimedOut", "13800000001", [](DevServer& s) { return s.answerNextWith(2085, -100001); },
     QStringLiteral("系统繁忙"), false},
    {"NoAnswer", "13800000001", [](DevServer& s) { return s.dropNext(2085); }, QStringLiteral("系统繁忙"),
     false},
    {"InNoRoom", "13800000005", [](DevServer&) { return true; }, QStringLiteral("APP不在麦上"), false},
};

// Runs the fixture once for each row of kMicCheckCases.
class MicCheckTest : public VeskPubMainTest, public ::testing::WithParamInterface<MicCheckCase>
{
};

// Each case shows one warning parented to the window. The seat check is the step that fails, so no
// media login happens.
TEST_P(MicCheckTest, WarnsAndStaysOnlyForItsOwnRoom)
{
    const MicCheckCase& row = GetParam();
    // A 1000 ms request time-out lets the rows that get no answer fail quickly.
    const DelayOverride delays({{DelaySettings::kRequestTimeout, 1000}});
    start(QString::fromLatin1(row.account));
    // Kept as a plain pointer only to compare it with the box's parent.
    const QWidget* opened = window;
    enterRoom();
    ASSERT_TRUE(row.arrange(server));
    click();
    // The warning text is the fixed prefix followed by the row's reason.
    const QString warning = QStringLiteral("无法推流，原因：%1").arg(row.text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kWaitMs));
    EXPECT_EQ(boxTexts(), QStringList{warning});
    EXPECT_EQ(seen.first().title, QStringLiteral("警告"));
    EXPECT_EQ(seen.first().parent, opened);
    // The check failed before any media login.
    EXPECT_TRUE(callsOf(QStringLiteral("LoginRoom")).isEmpty());
    if (row.closes) {
        // Rows that close the window also log out through the shell.
        ASSERT_TRUE(waitUntilGone());
        EXPECT_EQ(swap->logouts(), 1);
    } else {
        ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom")));
        // The reason also lands in the status log.
        EXPECT_GE(ui.statusIndex(row.text), 0);
        EXPECT_EQ(swap->logouts(), 0);
    }
}

// Instances are named after their rows.
INSTANTIATE_TEST_SUITE_P(Answers, MicCheckTest, ::testing::ValuesIn(kMicCheckCases),
                         [](const ::testing::TestParamInfo<MicCheckCase>& info) { return info.param.name; });

// The check a retry asks for after a media disconnect, unanswered: the user stays signed
// in and in the room, warned once, and no stream starts.
TEST_F(VeskPubMainTest, ARetrysCheckWithoutAnAnswerKeepsTheUserInTheRoom)
{
    // A short time-out and a 50 ms retry delay keep the test quick.
    const DelayOverride delays({{DelaySettings::kRequestTimeout, 1000}, {DelaySettings::kPublishRetry, 50}});
    start();
    goLive();
    const int logins = callsOf(QStringLiteral("LoginRoom")).size();
    // The next seat check, which comes after the retry's login, gets no answer at all.
    ASSERT_TRUE(server.dropNext(2085));
    // A disconnect while live schedules the retry.
    roomEvent([](IRoomCallback& room) { room.OnDisconnect(40001, "1234567"); });
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() > logins; }, kWaitMs));
    // Counted before the login answer, so a start after it would show.
    const int starts = callsOf(QStringLiteral("StartPublishing")).size();
    loginAnswer(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kWaitMs));
    EXPECT_EQ(boxTexts(), QStringList{QStringLiteral("无法推流，原因：系统繁忙")});
    // The unanswered check returns the window to InRoom.
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom")));
    EXPECT_FALSE(window.isNull());
    EXPECT_EQ(swap->logouts(), 0);
    EXPECT_EQ(callsOf(QStringLiteral("StartPublishing")).size(), starts);
}

// The chat service is back but refuses every re-join: each reconnection reports it, yet
// one warning box at most is open; later refusals land in the status log and the open
// box, never in boxes nested inside it. More refusals than the ones that once piled up
// 438 boxes.
TEST_F(VeskPubMainTest, RejoinsRefusedOnEveryReconnectOpenOneWarningAtATime)
{
    // A 20 ms reconnect delay keeps 500 rounds within the time limit.
    const DelayOverride delays({{DelaySettings::kReconnect, 20}});
    logIn();
    openWindow();
    enterRoom();
    const QString refusal = QStringLiteral("进房失败");
    // Arranges the server to refuse the join with code -4 and this text.
    ASSERT_TRUE(server.answerNextInBody(2084, -4, refusal, 1000));
    // Ends at 500 rounds or 60 seconds, whichever comes first.
    constexpr int kRounds = 500;
    constexpr qint64 kMaxMs = 60000;
    // The first box's event loop runs from here on, so the rounds run from a timer.
    int round = 0;
    int mostOpen = 0;
    int widgetsAfterFirst = 0;
    int widgetsAtEnd = 0;
    QString lastBoxText;
    QString stateAtEnd;
    bool done = false;
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer rounds;
    QObject::connect(&rounds, &QTimer::timeout, [&] {
        // Waits for the refusal of the current round before starting the next. On the first tick
        // round is 0, so the first drop happens at once.
        if (done || ui.statusLines().count(refusal) < round)
            return;
        // Sampled on each round, while the first box is still open.
        mostOpen = qMax(mostOpen, openWarnings());
        // The baseline taken after the first refusal, by which time the one box is open.
        if (round == 1)
            widgetsAfterFirst = QApplication::allWidgets().size();
        // The last round, or the time limit.
        if (round == kRounds || elapsed.elapsed() > kMaxMs) {
            done = true;
            stateAtEnd = ui.state();
            widgetsAtEnd = QApplication::allWidgets().size();
            // The box still open at the end must show the refusal text.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                lastBoxText = box->text();
                dismissBox(box);
            }
            return;
        }
        // Counts this round, then starts it by dropping the connections.
        ++round;
        server.dropConnections();
    });
    // A 5 ms tick; rounds still wait for their refusal, not for the tick.
    rounds.start(5);
    // Waits up to the time limit plus kWaitMs for the final round.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kMaxMs + kWaitMs)) << "round " << round;
    rounds.stop();
    // At least 100 rounds, even if the time limit ended the test.
    EXPECT_GE(round, 100);
    EXPECT_EQ(mostOpen, 1);
    // No widgets are left behind by the repeated refusals.
    EXPECT_EQ(widgetsAtEnd, widgetsAfterFirst) << "no widgets pile up";
    EXPECT_EQ(lastBoxText, refusal);
    EXPECT_EQ(stateAtEnd, QStringLiteral("NotInRoom"));
    EXPECT_TRUE(QTest::qWaitFor([] { return openWarnings() == 0; }, kWaitMs));
    EXPECT_FALSE(window.isNull());
}

// A refused join shows the server's text as plain text, in the box and in the status log, and the
// window goes back to NotInRoom.
TEST_F(VeskPubMainTest, RefusedJoinWarnsInPlainTextAndReturnsToNotInRoom)
{
    start();
    // Markup and a newline in the refusal text must appear as plain text.
    const QString text = QStringLiteral("<b>房间</b>已关闭\n<a href=\"x\">稍后</a>再试");
    // Refuses the next join with code -5 and this text.
    ASSERT_TRUE(server.answerNextInBody(2084, -5, text));
    click();
    ASSERT_TRUE(ui.waitForState(QStringLiteral("NotInRoom")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kWaitMs));
    EXPECT_EQ(boxTexts(), QStringList{text});
    // The box shows the text as plain text, not as HTML.
    EXPECT_EQ(seen.first().format, Qt::PlainText);
    EXPECT_EQ(statesAtBox, QStringList{QStringLiteral("NotInRoom")})
        << "the box comes over the state it leads to";
    // The status log keeps the text, newline included.
    EXPECT_TRUE(ui.statusBrowser()->toPlainText().contains(text));
    const QString html = ui.statusBrowser()->toHtml();
    // No tag from the text reaches the status log's HTML.
    EXPECT_FALSE(html.contains(QStringLiteral("<b>"))) << html.toStdString();
    EXPECT_FALSE(html.contains(QStringLiteral("<a "))) << html.toStdString();
    // The failed join still stops any stream and logs out of the media room, once each.
    EXPECT_EQ(callsOf(QStringLiteral("StopPublishing")).size(), 1);
    EXPECT_EQ(callsOf(QStringLiteral("LogoutRoom")).size(), 1);

    // Entering again works.
    enterRoom();
}

// The engine's kick-out ends the stream and shows a warning with the kick-out code. The window
// stays open and the engine stays up.
TEST_F(VeskPubMainTest, MediaKickOutStopsTheStreamAndWarns)
{
    start();
    goLive();
    engine().clearCalls();
    roomEvent([](IRoomCallback& room) { room.OnKickOut(40002, "1234567"); });
    ASSERT_TRUE(ui.waitForState(QStringLiteral("NotInRoom")));
    const QString text = QStringLiteral("已被踢出媒体服务，原因：40002");
    EXPECT_EQ(boxTexts(), QStringList{text});
    EXPECT_GE(ui.statusIndex(text), 0);
    EXPECT_EQ(callsOf(QStringLiteral("StopPublishing")).size(), 1);
    EXPECT_TRUE(callsOf(QStringLiteral("UnInitSDK")).isEmpty()) << "the engine stays up";
    EXPECT_EQ(ui.micButton()->currentLevel(), 0);
    // The mute and device controls are hidden again.
    EXPECT_TRUE(ui.child<QWidget>("m_audioDeviceEnableLayout")->isHidden());
}

// A kick-out by the chat service stops the stream, logs out of the media room and shuts the engine
// down, in that order, before the window closes.
TEST_F(VeskPubMainTest, ChatKickOutShutsTheEngineDownWarnsAndCloses)
{
    start();
    goLive();
    engine().clearCalls();
    QStringList statusAtBox;
    // Replaces the default watcher so the status log can be read at the moment the box appears.
    boxes = std::make_unique<ModalWatcher>([&](QWidget* modal) {
        statusAtBox = ui.statusLines();
        seen << dismissBox(modal);
    });
    const QString reason = QStringLiteral("您的账号在其他地方登录");
    // The return value is the number of sessions kicked, here exactly one.
    ASSERT_EQ(server.kickout(kUid, reason), 1);
    ASSERT_TRUE(waitUntilGone());
    EXPECT_EQ(boxTexts(), QStringList{reason});
    const int why = statusAtBox.indexOf(reason);
    ASSERT_GE(why, 0);
    // The reason is logged, then the stream stop, and both lines are in the log before the box
    // appears.
    EXPECT_EQ(statusAtBox.mid(why), (QStringList{reason, QStringLiteral("停止推流")}))
        << "the reason first, then the stream stops, both before the box";
    EXPECT_EQ(swap->logouts(), 1);
    const QStringList calls = engine().calls();
    const int stop = calls.indexOf(QStringLiteral("StopPublishing(0, null, 0)"));
    const int logout = calls.indexOf(QStringLiteral("LogoutRoom()"));
    const int uninit = calls.indexOf(QStringLiteral("UnInitSDK()"));
    EXPECT_GE(stop, 0);
    // Stop, logout, shut-down: each index must be after the one before.
    EXPECT_GT(logout, stop);
    EXPECT_GT(uninit, logout);
    // Only one shut-down, so closing the window afterwards does not shut the engine down again.
    EXPECT_EQ(callsOf(QStringLiteral("UnInitSDK")).size(), 1) << "the close finds the engine down already";
}

// Room events from the chat service while live.
struct RoomEventCase
{
    // Test name.
    const char* name;
    // The channel message pushed to kUid.
    QJsonObject push;
    // The line that must appear in the status log.
    QString status;
    // The text of the one warning box.
    QString warning;
    // The state after the event: NotInRoom when the room is lost, InRoom when only the seat is
    // lost.
    QString state;
};

// Prints the case name in failure output.
void PrintTo(const RoomEventCase& row, std::ostream* os)
{
    *os << row.name;
}

// Three pushes that end the user's stay in the room and two that only take the seat. Seat losses
// put a fixed prefix before the reason in the box.
const RoomEventCase kRoomEventCases[] = {
    {"Dismissed",
     {{"type", 12}},
     QStringLiteral("房间已解散"),
     QStringLiteral("房间已解散"),
     QStringLiteral("NotInRoom")},
    {"LeftOnThePhone",
     {{"type", 3}, {"from_uid", qint64(kUid)}},
     QStringLiteral("APP已退出房间"),
     QStringLiteral("APP已退出房间"),
     QStringLiteral("NotInRoom")},
    {"KickedFromTheRoom",
     {{"type", 10}, {"target_uid", qint64(kUid)}},
     QStringLiteral("你已被踢出房间"),
     QStringLiteral("你已被踢出房间"),
     QStringLiteral("NotInRoom")},
    {"LeftTheSeat",
     {{"type", 5}, {"from_uid", qint64(kUid)}},
     QStringLiteral("APP已下麦"),
     QStringLiteral("你已下麦，原因：APP已下麦"),
     QStringLiteral("InRoom")},
    {"KickedFromTheSeat",
     {{"type", 11}, {"target_uid", qint64(kUid)}},
     QStringLiteral("已被踢下麦"),
     QStringLiteral("你已下麦，原因：已被踢下麦"),
     QStringLiteral("InRoom")},
};

// Runs the fixture once for each row of kRoomEventCases.
class RoomEventTest : public VeskPubMainTest, public ::testing::WithParamInterface<RoomEventCase>
{
};

// Each push stops the live stream and shows one warning.
TEST_P(RoomEventTest, StopsTheStreamAndWarns)
{
    const RoomEventCase& row = GetParam();
    start();
    goLive();
    engine().clearCalls();
    // Exactly one session receives the push.
    ASSERT_EQ(server.pushChannelMsg(kUid, row.push), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kWaitMs));
    ASSERT_TRUE(ui.waitForState(row.state)) << ui.state().toStdString();
    EXPECT_EQ(boxTexts(), QStringList{row.warning});
    EXPECT_GE(ui.statusIndex(row.status), 0);
    EXPECT_EQ(callsOf(QStringLiteral("StopPublishing")).size(), 1);
    // Only the rows that leave the room log out of the media room.
    const bool leaves = row.state == QStringLiteral("NotInRoom");
    EXPECT_EQ(callsOf(QStringLiteral("LogoutRoom")).size(), leaves ? 1 : 0);
    // The level shown on the button falls to 0 with the stream.
    EXPECT_EQ(ui.micButton()->currentLevel(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pushes, RoomEventTest, ::testing::ValuesIn(kRoomEventCases),
                         [](const ::testing::TestParamInfo<RoomEventCase>& info) { return info.param.name; });

// A seat loss while no stream runs is logged and shows no box.
TEST_F(VeskPubMainTest, SeatLostWhileNotLiveIsOnlyLogged)
{
    start();
    enterRoom();
    ASSERT_EQ(server.pushChannelMsg(kUid, {{"type", 5}, {"from_uid", qint64(kUid)}}), 1);
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("APP已下麦")));
    // Lets any queued box-raising events arrive before seen is checked.
    ASSERT_TRUE(flushEvents());
    EXPECT_TRUE(seen.isEmpty());
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));
}

// A stream the engine refused is not retried. A capture side that cannot run is said in
// words, in the status log and in the hint, not as a bare code. The engine reports a device
// that went or failed while the stream started with the code of no device at all; only an
// empty device list means that no microphone is left.
TEST_F(VeskPubMainTest, RefusedStreamReturnsToInRoomWithoutRetry)
{
    // One refusal case in the loop below.
    struct Row
    {
        int code;
        // Only the last row sets this, so the devices it removes are not needed by the rows before
        // it.
        bool devicesGone; // every listed device unplugged before the start
        QString words;    // empty: the code alone, the room's own hint
    };
    // Two codes with words, one code shown bare, and a code seen again with no device left.
    const Row rows[] = {
        {30001, false, QStringLiteral("无法打开麦克风，直播已停止")},
        {30002, false, QStringLiteral("无法打开麦克风，直播已停止")},
        {30003, false, QString()},
        {30001, true, QStringLiteral("没有可用的麦克风，直播已停止")},
    };
    start();
    enterRoom();
    auto* hint = ui.child<QLabel>("m_hintLabel");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        if (row.devicesGone) {
            // Both devices are removed before the start, leaving the box empty.
            deviceEvent(ZEGO::AV::AudioDevice_Input, "mic-usb", "USB 麦克风", ZEGO::AV::Device_Deleted);
            deviceEvent(ZEGO::AV::AudioDevice_Input, "mic-builtin", "内置麦克风", ZEGO::AV::Device_Deleted);
            ASSERT_TRUE(QTest::qWaitFor([&] { return ui.deviceBox()->count() == 0; }, kWaitMs));
        }
        checkMicAndConnect();
        loginAnswer(0);
        // The stream is requested; the refusal below comes back as its publish state.
        ASSERT_TRUE(ui.waitForState(QStringLiteral("Starting")));
        // The refusal carries the id of the latest start.
        publishState(row.code, streamIdOf(callsOf(QStringLiteral("StartPublishing")).last()));
        ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom")));
        // The status tail is the bare failure line with the code, followed by the words if the row
        // has any.
        QStringList expected{QStringLiteral("推流失败：%1").arg(row.code)};
        if (!row.words.isEmpty())
            expected << row.words;
        const QStringList lines = ui.statusLines();
        EXPECT_EQ(lines.mid(lines.size() - expected.size()), expected);
        // Without words, the hint shows the room's usual text.
        EXPECT_EQ(hint->text(), row.words.isEmpty() ? QStringLiteral("请上麦后点击下面开始直播") : row.words);
        EXPECT_TRUE(seen.isEmpty());
    }
    // Past the 2000 ms retry delay.
    QTest::qWait(2600);
    // One login for each of the four rows, and none from a retry.
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).size(), 4) << "one login per click, no retry";
}

// A StartPublishing call that fails right away returns to InRoom, and the next click can still
// start.
TEST_F(VeskPubMainTest, StartRefusedByTheEngineReturnsToInRoom)
{
    start();
    enterRoom();
    checkMicAndConnect();
    // The engine refuses the start call itself.
    engine().setResult(QStringLiteral("StartPublishing"), false);
    loginAnswer(0);
    // A refused call is reported as code -1.
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("推流失败：-1")));
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));
    EXPECT_EQ(callsOf(QStringLiteral("StartPublishing")).size(), 1);

    // The next start goes through.
    engine().setResult(QStringLiteral("StartPublishing"), true);
    checkMicAndConnect();
    acceptLoginAndStream();
}

// A retry that finds the user has left the room stops, and does not log into the media room again.
TEST_F(VeskPubMainTest, ARetryAfterTheUserLeftTheRoomEntersNoMediaRoom)
{
    start();
    goLive();
    VeskManager* manager = AppContext::manager();
    // Counts the join answers, which show when the chat reconnection finished.
    QSignalSpy joins(manager, &VeskManager::sigVeskOnJoinRoom);
    const int logins = callsOf(QStringLiteral("LoginRoom")).size();
    roomEvent([](IRoomCallback& room) { room.OnDisconnect(3, "1234567"); });
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("2000毫秒后重试")));
    // The user leaves the room on the phone while both connections are down, so no push
    // tells; the join after the chat reconnection finds no room.
    ASSERT_TRUE(server.setChannel(kAccount, 0));
    server.dropConnections();

    // The first retry still knows the room; the engine turns it down.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() == logins + 1; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return joins.count() > 0; }, kWaitMs));
    // The join after the reconnection found no room.
    ASSERT_EQ(manager->currentChannelId, 0u);
    // The failed login would schedule the next retry.
    loginAnswer(20001);

    // The next one finds no room of the user's and ends the retrying.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Ends on either outcome, so a second login fails the checks below quickly instead of
            // waiting out the time.
            return ui.statusIndex(QStringLiteral("停止重试")) >= 0 ||
                   callsOf(QStringLiteral("LoginRoom")).size() > logins + 1;
        },
        kWaitMs));
    EXPECT_GE(ui.statusIndex(QStringLiteral("停止重试")), 0);
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).size(), logins + 1);
    // Ending the retries logs out of the media room once.
    EXPECT_EQ(callsOf(QStringLiteral("LogoutRoom")).size(), 1);
}

// An answer of the engine that was on its way when the start ended must not start again:
// the engine reports from its own threads, the chat service on its own connection.
struct LateAnswerCase
{
    // What was under way: the seat check, the media login, or the stream.
    enum Phase
    {
        // The seat check is under way; its answer is held by the server.
        SeatCheck,
        // The media login is under way, not yet answered.
        MediaLogin,
        // The stream was requested and its publish state is not yet in.
        Stream,
    };
    // Test name.
    const char* name;
    // Which answer is outstanding when the event comes.
    Phase phase;
    // The event that ends the attempt.
    std::function<void(DevServer&)> event;
    // The state the event leads to.
    QString state;
    // The text of the one box the event shows.
    QString warning;
};

// Prints the case name in failure output.
void PrintTo(const LateAnswerCase& row, std::ostream* os)
{
    *os << row.name;
}

// The engine's kick-out with code 40002, as a plain function the table can hold.
void mediaKickOut(DevServer&)
{
    roomEvent([](IRoomCallback& room) { room.OnKickOut(40002, "1234567"); });
}

// For each phase, events that end the attempt in or out of the room. The outstanding answer must
// not revive the attempt.
const LateAnswerCase kLateAnswerCases[] = {
    {"MediaKickOutDuringTheSeatCheck", LateAnswerCase::SeatCheck, mediaKickOut, QStringLiteral("NotInRoom"),
     QStringLiteral("已被踢出媒体服务，原因：40002")},
    {"RoomLeftDuringTheMediaLogin", LateAnswerCase::MediaLogin,
     [](DevServer& s) {
         s.pushChannelMsg(kUid, {{"type", 3}, {"from_uid", qint64(kUid)}});
     },
     QStringLiteral("NotInRoom"), QStringLiteral("APP已退出房间")},
    {"SeatLostDuringTheMediaLogin", LateAnswerCase::MediaLogin,
     [](DevServer& s) {
         s.pushChannelMsg(kUid, {{"type", 5}, {"from_uid", qint64(kUid)}});
     },
     QStringLiteral("InRoom"), QStringLiteral("你已下麦，原因：APP已下麦")},
    {"MediaKickOutDuringTheMediaLogin", LateAnswerCase::MediaLogin, mediaKickOut, QStringLiteral("NotInRoom"),
     QStringLiteral("已被踢出媒体服务，原因：40002")},
    {"SeatLostWhileStarting", LateAnswerCase::Stream,
     [](DevServer& s) {
         s.pushChannelMsg(kUid, {{"type", 11}, {"target_uid", qint64(kUid)}});
     },
     QStringLiteral("InRoom"), QStringLiteral("你已下麦，原因：已被踢下麦")},
    {"RoomDismissedWhileStarting", LateAnswerCase::Stream,
     [](DevServer& s) {
         s.pushChannelMsg(kUid, {{"type", 12}});
     },
     QStringLiteral("NotInRoom"), QStringLiteral("房间已解散")},
};

// Runs the fixture once for each row of kLateAnswerCases.
class LateAnswerTest : public VeskPubMainTest, public ::testing::WithParamInterface<LateAnswerCase>
{
};

// The event ends the attempt first; the answer that was outstanding then arrives, and nothing may
// start.
TEST_P(LateAnswerTest, DoesNotStartAgain)
{
    const LateAnswerCase& row = GetParam();
    start();
    enterRoom();
    // Catches the late answer to the seat check.
    QSignalSpy checks(AppContext::manager(), &VeskManager::sigVeskOnCheckMic);
    QString streamId;
    if (row.phase == LateAnswerCase::SeatCheck) {
        // The answer comes well after the event below.
        ASSERT_TRUE(server.delayNext(2085, 3000));
        click();
        // The click sets CheckingMic synchronously.
        ASSERT_EQ(ui.state(), QStringLiteral("CheckingMic"));
    } else {
        checkMicAndConnect();
    }
    if (row.phase == LateAnswerCase::Stream) {
        loginAnswer(0);
        ASSERT_TRUE(ui.waitForState(QStringLiteral("Starting")));
        // The stream id the late publish state must name.
        streamId = streamIdOf(callsOf(QStringLiteral("StartPublishing")).last());
        // The engine has a stream under way to stop.
        engine().setResult(QStringLiteral("StopPublishing"), true);
    }
    row.event(server);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kWaitMs));
    ASSERT_TRUE(ui.waitForState(row.state)) << ui.state().toStdString();
    EXPECT_EQ(boxTexts(), QStringList{row.warning});

    // Counts taken after the event, so only the late answer could raise them.
    const int logins = callsOf(QStringLiteral("LoginRoom")).size();
    const int starts = callsOf(QStringLiteral("StartPublishing")).size();
    switch (row.phase) {
    case LateAnswerCase::SeatCheck:
        ASSERT_TRUE(checks.wait(kWaitMs));
        // The late check answer is positive, code 0.
        ASSERT_EQ(checks.first().first().toInt(), 0);
        break;
    case LateAnswerCase::MediaLogin:
        loginAnswer(0);
        break;
    case LateAnswerCase::Stream:
        publishState(0, streamId);
        break;
    }
    // Delivers anything the late answer queued before counting.
    ASSERT_TRUE(flushEvents());
    EXPECT_EQ(ui.state(), row.state);
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).size(), logins);
    EXPECT_EQ(callsOf(QStringLiteral("StartPublishing")).size(), starts);
    // Still only the event's box.
    EXPECT_EQ(seen.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Events, LateAnswerTest, ::testing::ValuesIn(kLateAnswerCases),
                         [](const ::testing::TestParamInfo<LateAnswerCase>& info) {
                             return info.param.name;
                         });

// A chat rejoin answer does not disturb a live stream, or a media retry that is running.
TEST_F(VeskPubMainTest, JoinAnswerAfterAChatReconnectLeavesAStartUnderWay)
{
    start();
    goLive();
    QSignalSpy answers(AppContext::manager(), &VeskManager::sigVeskOnJoinRoom);
    // The chat reconnects and joins again; the media side is untouched.
    server.dropConnections();
    ASSERT_TRUE(answers.wait(kWaitMs)) << "joined again after the reconnect";
    ASSERT_TRUE(flushEvents());
    // The live stream goes on.
    EXPECT_EQ(ui.state(), QStringLiteral("Publishing"));

    // Media and chat lost together: the join answer lands while the media retry runs.
    roomEvent([](IRoomCallback& room) { room.OnDisconnect(3, "1234567"); });
    ASSERT_TRUE(ui.waitForState(QStringLiteral("Resuming")));
    server.dropConnections();
    // The second join answer arrives while the retry is pending.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.count() == 2; }, kWaitMs));
    ASSERT_TRUE(flushEvents());
    EXPECT_EQ(ui.state(), QStringLiteral("Resuming"));
    // The flow stays in its retry step.
    EXPECT_EQ(flowState(), ConnectingMedia);
}

// With no media logout answer, the close waits about one second, logs it, then shuts the engine
// down. During the wait, the toggle button is not offered again.
TEST_F(VeskPubMainTest, CloseWaitsAtMostOneSecondForTheMediaLogoutThenShutsDown)
{
    start();
    goLive();
    engine().clearCalls();
    QSignalSpy logout(AppContext::manager(), &VeskManager::sigVeskOnLogout);
    // While the close waits, the stop inside it must not offer the button again.
    QStringList duringWait;
    QTimer sample;
    // The timer fires inside the close's wait, so it records the state seen there, with "+" while
    // the button is enabled.
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (window)
            duringWait << ui.state() + (ui.toggleButton()->isEnabled() ? QStringLiteral("+") : QString());
    });
    sample.start(20);

    // Captures the program's log messages for the checks below.
    LogCapture log;
    QElapsedTimer closing;
    closing.start();
    // The click returns only after the close has finished its wait.
    QTest::mouseClick(ui.child<QWidget>("m_closeToolBtn"), Qt::LeftButton);
    const qint64 elapsed = closing.elapsed();
    sample.stop();
    // Nothing answers the logout here, so the time-out ended the wait.
    EXPECT_GE(elapsed, 900) << "nothing answered the logout";
    EXPECT_TRUE(log.contains(QStringLiteral("media logout not answered within")));
    EXPECT_EQ(logout.count(), 1);
    duringWait.removeDuplicates();
    // Only "Quitting", and never with the button enabled.
    EXPECT_EQ(duringWait, QStringList{QStringLiteral("Quitting")});
    // The close stops the stream and logs out first, and shuts the engine down last.
    EXPECT_EQ(engine().calls().mid(0, 2),
              (QStringList{QStringLiteral("StopPublishing(0, null, 0)"), QStringLiteral("LogoutRoom()")}));
    EXPECT_EQ(engine().calls().last(), QStringLiteral("UnInitSDK()"));
    ASSERT_TRUE(waitUntilGone());
}

// A logout answer ends the close's wait at once, and the engine stays up until that answer is in.
TEST_F(VeskPubMainTest, CloseGoesOnAsSoonAsTheMediaLogoutIsAnswered)
{
    start();
    goLive();
    engine().clearCalls();
    // As the engine: the logout is answered from its own thread while the call returns.
    engine().setAfterCall(QStringLiteral("LogoutRoom"), [] {
        roomEvent([](IRoomCallback& room) { room.OnLogoutRoom(0, "1234567"); });
        engine().record(QStringLiteral("logout answered"));
    });
    QStringList statusAtLogout;
    // Connected with the window as context, so this slot is dropped if the window is deleted
    // first.
    QObject::connect(AppContext::manager(), &VeskManager::sigVeskOnLogout, window.data(),
                     [&] { statusAtLogout = ui.statusLines(); });

    LogCapture log;
    // A direct close, which returns once the wait is over.
    window->close();
    EXPECT_FALSE(log.contains(QStringLiteral("media logout not answered")))
        << "the answer ended the wait, not the time-out";
    EXPECT_TRUE(log.contains(QStringLiteral("close vesk pub main")));
    const QStringList calls = engine().calls();
    // The shut-down comes after the answer's marker.
    EXPECT_GT(calls.indexOf(QStringLiteral("UnInitSDK()")), calls.indexOf(QStringLiteral("logout answered")))
        << "the engine stays up until its logout answer is in";
    // The logout answer's status line, with code 0, is the last one in the log when the logout
    // signal fires.
    EXPECT_EQ(statusAtLogout.last(), QStringLiteral("已退出媒体服务器: 0"));
    ASSERT_TRUE(waitUntilGone());
}

// Once closing, the window ignores kick-outs, disconnects, publish states and room events, whether
// they are emitted directly or queued from another thread.
TEST_F(VeskPubMainTest, NothingReachesAClosedWindow)
{
    start();
    goLive();
    // A shell that keeps the window a while after the logout.
    QObject::disconnect(AppContext::manager(), &VeskManager::sigVeskOnLogout, swap.get(), nullptr);
    window->close();
    // The close returns with the window still there, in Quitting.
    ASSERT_EQ(ui.state(), QStringLiteral("Quitting"));
    const QStringList lines = ui.statusLines();
    auto emitAll = [] {
        emit AppContext::avSignal()->sigKickOut(1, QStringLiteral("1234567"));
        emit AppContext::avSignal()->sigDisconnect(1, QStringLiteral("1234567"));
        // A null StreamPtr; the id names no stream of this test.
        emit AppContext::avSignal()->sigPublishStateUpdate(0, QStringLiteral("swin-1-1"), StreamPtr());
        emit AppContext::manager()->sigVeskOnRoomDismiss();
        emit AppContext::manager()->sigVeskOnKickout(QStringLiteral("x"));
    };
    // Directly on this thread, and queued from another as the engine and the upload do.
    emitAll();
    // Emitted from another thread, so the window receives them queued.
    std::thread(emitAll).join();
    // Delivers the queued signals before the log is compared.
    ASSERT_TRUE(flushEvents());
    EXPECT_EQ(ui.statusLines(), lines);
    EXPECT_TRUE(seen.isEmpty());
    // Still only the first login.
    EXPECT_TRUE(callsOf(QStringLiteral("LoginRoom")).size() == 1);
    // No shell will release the window now, so the test deletes it.
    delete window.data();
}

// A close while a warning is open is refused, and the window stays until the box is gone; the
// window then closes by itself.
TEST_F(VeskPubMainTest, CloseWhileAWarningIsOpenCompletesOnceTheBoxIsGone)
{
    start();
    // The boxes and the dialog are the script's to handle.
    boxes.reset();
    goLive();
    bool aliveAfterClose = false;
    bool closeRefused = false;
    // Step one runs while the box is open: it tries to close and records the outcome. Step two
    // dismisses the box.
    Script script({
        {boxShown(QStringLiteral("房间已解散")),
         [&] {
             // close() returns false when the window refuses to close.
             closeRefused = !window->close();
             // The window and the box both remain.
             aliveAfterClose = !window.isNull() && openBox(QStringLiteral("房间已解散")) != nullptr;
         }},
        {[] { return true; }, dismiss(QStringLiteral("房间已解散"))},
    });
    // Pushing the room's end shows the box the script waits for.
    ASSERT_EQ(server.pushChannelMsg(kUid, {{"type", 12}}), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.done(); }, kWaitMs)) << script.reached();
    EXPECT_TRUE(closeRefused);
    EXPECT_TRUE(aliveAfterClose);
    // Once the box is gone, the close completes on its own.
    ASSERT_TRUE(waitUntilGone());
    EXPECT_EQ(swap->logouts(), 1);
}

// A kick-out while a warning is open says its reason in that box, not in one nested in
// it; the window closes once the box is gone.
TEST_F(VeskPubMainTest, ChatKickOutWhileAWarningIsOpenShowsItsReasonInThatBoxAndCloses)
{
    start();
    // The boxes and the dialog are the script's to handle.
    boxes.reset();
    goLive();
    const QString reason = QStringLiteral("您的账号在其他地方登录");
    const QString first = QStringLiteral("已被踢出媒体服务，原因：40002");
    int mostOpen = 0;
    QString stateBetween;
    // Kick out by chat once the media box is open, observe once the reason is shown, then dismiss.
    Script script({
        {boxShown(first), [&] { server.kickout(kUid, reason); }},
        {boxShown(reason),
         [&] {
             // Read while the reason is on screen.
             mostOpen = qMax(mostOpen, openWarnings());
             stateBetween = ui.state();
         }},
        {[] { return true; }, dismiss(reason)},
    });
    // The engine kick-out opens the first warning.
    roomEvent([](IRoomCallback& room) { room.OnKickOut(40002, "1234567"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.done(); }, kWaitMs)) << script.reached();
    EXPECT_EQ(mostOpen, 1);
    // The window is already closing while the box shows the reason.
    EXPECT_EQ(stateBetween, QStringLiteral("Quitting"));
    EXPECT_GE(ui.statusIndex(reason), 0);
    ASSERT_TRUE(waitUntilGone());
    EXPECT_EQ(swap->logouts(), 1);
    // The engine is shut down once.
    EXPECT_EQ(callsOf(QStringLiteral("UnInitSDK")).size(), 1);
}

// A kick-out while the feedback dialog is open waits until the dialog closes. The text submitted
// after the kick-out is not uploaded.
TEST_F(VeskPubMainTest, ChatKickOutDuringFeedbackClosesOnceTheDialogIsGone)
{
    start();
    // The boxes and the dialog are the script's to handle.
    boxes.reset();
    int uploads = 0;
    // Replaces the upload with a counter.
    AppContext::manager()->setUploadLogHook(
        [&](VeskManager*, const QString&, const VeskAuthInfo&, const QString&) { ++uploads; });
    const QString reason = QStringLiteral("您的账号在其他地方登录");
    bool dialogStillOpen = false;
    // Kick out once the dialog is modal, dismiss the reason box, then submit in the dialog that is
    // still open.
    Script script({
        {[] { return qobject_cast<QDialog*>(QApplication::activeModalWidget()) != nullptr; },
         [&] { server.kickout(kUid, reason); }},
        {boxShown(reason), dismiss(reason)},
        {[] { return QApplication::activeModalWidget() != nullptr; },
         [&] {
             auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
             // The window must still exist while the dialog is up.
             dialogStillOpen = dialog != nullptr && !window.isNull();
             dialog->findChild<QPlainTextEdit*>(QStringLiteral("m_input"))
                 ->setPlainText(QStringLiteral("反馈"));
             dialog->findChild<QPushButton*>(QStringLiteral("m_submitBtn"))->click();
         }},
    });
    // The press opens the dialog, and the script runs inside its loop.
    QTest::mousePress(ui.child<QWidget>("m_feedbackBtn"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.done(); }, kWaitMs)) << script.reached();
    EXPECT_TRUE(dialogStillOpen);
    ASSERT_TRUE(waitUntilGone());
    // The session ended before submission, so nothing was uploaded.
    EXPECT_EQ(uploads, 0) << "the session ended before the text was sent";
    EXPECT_EQ(swap->logouts(), 1);
}

// Cancelled feedback sends nothing and submitted feedback is uploaded. The link stays disabled
// until the upload answer, which is then shown.
TEST_F(VeskPubMainTest, FeedbackIsUploadedAndItsOutcomeShown)
{
    start();
    // The boxes and the dialog are the script's to handle.
    boxes.reset();
    QStringList sent;
    VeskManager* manager = AppContext::manager();
    // Records the text instead of uploading it.
    manager->setUploadLogHook(
        [&](VeskManager*, const QString& text, const VeskAuthInfo&, const QString&) { sent << text; });
    QWidget* link = ui.child<QWidget>("m_feedbackBtn");
    QLabel* label = ui.child<QLabel>("m_feedbackLabel");

    struct Row
    {
        bool submit;
        QString text;
    };
    QString titleSeen;
    bool hiddenDuringDialog = false;
    // Cancel first, then submit a text with a newline.
    for (const Row& row : {Row{false, QStringLiteral("算了")}, Row{true, QStringLiteral("声音\n断断续续")}}) {
        Script script(
            {{[] { return qobject_cast<QDialog*>(QApplication::activeModalWidget()) != nullptr; },
              [&] {
                  QWidget* dialog = QApplication::activeModalWidget();
                  // The window hides while the dialog is shown.
                  hiddenDuringDialog = window->isHidden();
                  titleSeen = dialog->findChild<QLabel*>(QStringLiteral("m_titleLabel"))->text();
                  dialog->findChild<QPlainTextEdit*>(QStringLiteral("m_input"))->setPlainText(row.text);
                  dialog
                      ->findChild<QPushButton*>(row.submit ? QStringLiteral("m_submitBtn")
                                                           : QStringLiteral("m_cancelBtn"))
                      ->click();
              }}});
        // The press returns once the dialog is closed, so the script is already done.
        QTest::mousePress(link, Qt::LeftButton);
        ASSERT_TRUE(script.done());
        EXPECT_TRUE(hiddenDuringDialog);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(titleSeen, QStringLiteral("Vesk语音直播助手-反馈建议"));
    }
    // Only the submitted text, newline included.
    EXPECT_EQ(sent, QStringList{QStringLiteral("声音\n断断续续")});
    EXPECT_FALSE(link->isEnabled());
    // While the upload runs, the label shows its progress text.
    EXPECT_EQ(label->text(), QStringLiteral("正在上传日志"));

    // A failure answer from another thread, queued to the window: the status shows its code and
    // message, and the link comes back.
    std::thread([manager] { emit manager->sigVeskOnUploadLog(-3, QStringLiteral("上传失败")); }).join();
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("反馈失败：-3, 上传失败")));
    EXPECT_TRUE(link->isEnabled());
    EXPECT_EQ(label->text(), QStringLiteral("反馈意见"));
    // A success answer with an empty message.
    std::thread([manager] { emit manager->sigVeskOnUploadLog(0, QString()); }).join();
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("反馈成功")));
}

// Hot-plugged devices keep the list of ids and the rows in step, also when two devices
// share a name; every row selects the device it shows.
TEST_F(VeskPubMainTest, HotPlugKeepsIdsAndRowsInStep)
{
    using ZEGO::AV::AudioDevice_Input;
    using ZEGO::AV::AudioDevice_Output;
    using ZEGO::AV::Device_Added;
    using ZEGO::AV::Device_Deleted;
    // Two devices, with a second USB Mic added below, give two rows with the same name.
    engine().setDevices({device("usb-1", "USB Mic"), device("builtin", "Built-in")});
    start();
    QComboBox* box = ui.deviceBox();

    // Selecting each row as the user does: the id it hands to the engine.
    auto idsBehindRows = [&] {
        QStringList ids;
        for (int row = 0; row < box->count(); ++row) {
            box->setCurrentIndex(-1);
            engine().clearCalls();
            box->setCurrentIndex(row);
            const QStringList set = callsOf(QStringLiteral("SetAudioDevice"));
            // section on '"' takes the quoted id: SetAudioDevice(0, "usb-2") gives usb-2.
            ids << (set.isEmpty() ? QStringLiteral("-") : set.last().section(QLatin1Char('"'), 1, 1));
        }
        return ids;
    };
    // The status line that shows the event was handled.
    auto settle = [&](const QString& status) { return ui.waitForStatus(status); };

    engine().clearCalls();
    // A new device with a name already listed.
    deviceEvent(AudioDevice_Input, "usb-2", "USB Mic", Device_Added);
    ASSERT_TRUE(settle(QStringLiteral("检测到新设备: USB Mic")));
    EXPECT_EQ(ui.rows(box), (QStringList{"USB Mic", "Built-in", "USB Mic"}));
    EXPECT_EQ(box->currentIndex(), 0);
    // The selection stays on row 0; the new device is only listed.
    EXPECT_TRUE(callsOf(QStringLiteral("SetAudioDevice")).isEmpty()) << "a second device is only listed";
    EXPECT_EQ(idsBehindRows(), (QStringList{"usb-1", "builtin", "usb-2"}));

    // The same id again adds no row.
    deviceEvent(AudioDevice_Input, "usb-2", "USB Mic", Device_Added);
    // Waits until the second line is in the log.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ui.statusLines().count(QStringLiteral("检测到新设备: USB Mic")) == 2; }, kWaitMs));
    EXPECT_EQ(idsBehindRows(), (QStringList{"usb-1", "builtin", "usb-2"}));

    // The first of the two namesakes goes while it is selected.
    box->setCurrentIndex(0);
    engine().clearCalls();
    // The selected device goes: the rows shift and the engine is given the new first row.
    deviceEvent(AudioDevice_Input, "usb-1", "USB Mic", Device_Deleted);
    ASSERT_TRUE(settle(QStringLiteral("设备被移除: USB Mic")));
    EXPECT_EQ(ui.rows(box), (QStringList{"Built-in", "USB Mic"}));
    EXPECT_EQ(box->currentIndex(), 0);
    EXPECT_EQ(callsOf(QStringLiteral("SetAudioDevice")),
              QStringList{QStringLiteral(R"(SetAudioDevice(0, "builtin"))")});
    EXPECT_EQ(idsBehindRows(), (QStringList{"builtin", "usb-2"}));

    // A device that is not the selected one goes: nothing for the engine, no null id.
    box->setCurrentIndex(0);
    engine().clearCalls();
    ui.statusBrowser()->clear();
    // A device that is not selected goes; the selection stays and the engine is not called.
    deviceEvent(AudioDevice_Input, "usb-2", "USB Mic", Device_Deleted);
    ASSERT_TRUE(settle(QStringLiteral("设备被移除: USB Mic")));
    EXPECT_EQ(ui.rows(box), QStringList{"Built-in"});
    EXPECT_EQ(box->currentIndex(), 0);
    EXPECT_TRUE(callsOf(QStringLiteral("SetAudioDevice")).isEmpty());

    // Unknown ids and output devices.
    ui.statusBrowser()->clear();
    // An id not in the list only logs the removal, and an output device is ignored entirely.
    deviceEvent(AudioDevice_Input, "ghost", "Ghost", Device_Deleted);
    deviceEvent(AudioDevice_Output, "speaker", "Speaker", Device_Added);
    ASSERT_TRUE(settle(QStringLiteral("设备被移除: Ghost")));
    // Lets the output-device event arrive before the log is compared.
    ASSERT_TRUE(flushEvents());
    EXPECT_EQ(ui.statusLines(), QStringList{QStringLiteral("设备被移除: Ghost")});
    EXPECT_EQ(ui.rows(box), QStringList{"Built-in"});

    // The last one goes, then a new one becomes the engine's device at once.
    engine().clearCalls();
    // The last device goes and the list is empty, with no call to the engine.
    deviceEvent(AudioDevice_Input, "builtin", "Built-in", Device_Deleted);
    ASSERT_TRUE(settle(QStringLiteral("设备被移除: Built-in")));
    EXPECT_EQ(box->count(), 0);
    EXPECT_TRUE(callsOf(QStringLiteral("SetAudioDevice")).isEmpty());
    // A device added to an empty list is selected and given to the engine at once. Its name
    // contains markup.
    deviceEvent(AudioDevice_Input, "hdmi", "<i>HDMI</i> 麦克风", Device_Added);
    ASSERT_TRUE(settle(QStringLiteral("检测到新设备: <i>HDMI</i> 麦克风")));
    EXPECT_EQ(ui.rows(box), QStringList{"<i>HDMI</i> 麦克风"});
    EXPECT_EQ(box->currentIndex(), 0);
    EXPECT_EQ(callsOf(QStringLiteral("SetAudioDevice")),
              QStringList{QStringLiteral(R"(SetAudioDevice(0, "hdmi"))")});
    // The markup is shown as text in the log.
    EXPECT_FALSE(ui.statusBrowser()->toHtml().contains(QStringLiteral("<i>")));

    // The popup shows every row.
    box->showPopup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->view()->isVisible(); }, kWaitMs));
    EXPECT_EQ(box->view()->model()->rowCount(), 1);
    EXPECT_TRUE(box->view()->visualRect(box->model()->index(0, 0)).isValid());
    box->hidePopup();
}

// Choosing a device reads that device's volume. A failed read leaves the slider as it was; moving
// the slider sends the new volume for the selected device.
TEST_F(VeskPubMainTest, VolumeFollowsTheDeviceAndTheSlider)
{
    start();
    goLive();
    QComboBox* box = ui.deviceBox();
    engine().clearCalls();
    // -1 makes the volume read fail.
    engine().setMicVolume(-1);
    // The handler runs synchronously within this call.
    box->setCurrentIndex(1);
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("获取设备音量失败")));
    EXPECT_EQ(callsOf(QStringLiteral("SetAudioDevice")),
              QStringList{QStringLiteral(R"(SetAudioDevice(0, "mic-usb"))")});
    EXPECT_EQ(ui.volumeSlider()->value(), 70) << "left as it was";
    EXPECT_EQ(ui.volumeText(), QStringLiteral("70"));

    engine().setMicVolume(35);
    box->setCurrentIndex(0);
    // The read value 35 is shown, and not written back.
    EXPECT_EQ(ui.volumeSlider()->value(), 35);
    EXPECT_EQ(ui.volumeText(), QStringLiteral("35"));
    EXPECT_TRUE(callsOf(QStringLiteral("SetMicDeviceVolume")).isEmpty());

    // Moving the slider sends the value for the selected device, mic-builtin.
    ui.volumeSlider()->setValue(80);
    EXPECT_EQ(callsOf(QStringLiteral("SetMicDeviceVolume")),
              QStringList{QStringLiteral(R"(SetMicDeviceVolume("mic-builtin", 80))")});
    EXPECT_EQ(ui.volumeText(), QStringLiteral("80"));
}

// The button mutes and unmutes the microphone. A new stream after a muted one starts with the
// microphone on.
TEST_F(VeskPubMainTest, MuteButtonSwitchesTheMicrophoneAndItsLook)
{
    start();
    goLive();
    ZegoMicrophoneButton* mic = ui.micButton();
    engine().clearCalls();
    // The first click turns the microphone off.
    QTest::mouseClick(mic, Qt::LeftButton);
    EXPECT_FALSE(mic->isChecked());
    EXPECT_EQ(mic->text(), QStringLiteral("静音中"));
    EXPECT_TRUE(mic->property("mute").toBool());
    EXPECT_EQ(ui.statusLines().last(), QStringLiteral("关闭麦克风"));
    EXPECT_EQ(callsOf(QStringLiteral("EnableMic")), QStringList{QStringLiteral("EnableMic(false)")});

    QTest::mouseClick(mic, Qt::LeftButton);
    EXPECT_TRUE(mic->isChecked());
    EXPECT_EQ(mic->text(), QStringLiteral("静音"));
    EXPECT_FALSE(mic->property("mute").toBool());
    EXPECT_EQ(ui.statusLines().last(), QStringLiteral("打开麦克风"));

    // Muted when the stream stops: the next stream starts with the microphone on and says so,
    // and from the click on the button says what the engine does.
    QTest::mouseClick(mic, Qt::LeftButton);
    click();
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom")));
    // The check and connection turn the microphone back on before the new start.
    checkMicAndConnect();
    EXPECT_TRUE(mic->isChecked());
    EXPECT_EQ(callsOf(QStringLiteral("EnableMic")).last(), QStringLiteral("EnableMic(true)"));
    engine().clearCalls();
    // The stream of this start turns the microphone on only once.
    acceptLoginAndStream();
    EXPECT_TRUE(mic->isChecked());
    EXPECT_EQ(mic->text(), QStringLiteral("静音"));
    EXPECT_FALSE(mic->property("mute").toBool());
    EXPECT_EQ(callsOf(QStringLiteral("EnableMic")), QStringList{QStringLiteral("EnableMic(true)")});
}

// ---- The user's mute and stop outrank every automatic step --------------------------------

// The microphone as the engine was last told: on unless switched off.
bool engineMicOn()
{
    // No EnableMic call yet counts as on.
    const QStringList switches = callsOf(QStringLiteral("EnableMic"));
    return switches.isEmpty() || switches.last() == QStringLiteral("EnableMic(true)");
}

// Every way the stream comes back or changes under way without a click of the user's.
enum class AutomaticPath
{
    // The stream is lost and brought back by its retry.
    RetryAfterDisconnect,
    // The device goes first, then the stream that used it is lost and retried.
    RetryAfterDeviceLoss,
    // The chat connection drops and the user joins the room again.
    ChatRejoin,
    // The user picks the other device.
    DeviceSwitch,
    // A new device is plugged in.
    HotPlug,
    // The latency mode changes to LOW.
    LatencyChange,
    // The bitrate changes to 128 kbps.
    BitrateChange,
};

struct AutomaticPathCase
{
    // Test name.
    const char* name;
    // The path this row runs.
    AutomaticPath path;
};

// The seven paths; each runs muted and not muted.
const AutomaticPathCase kAutomaticPaths[] = {
    {"RetryAfterDisconnect", AutomaticPath::RetryAfterDisconnect},
    {"RetryAfterDeviceLoss", AutomaticPath::RetryAfterDeviceLoss},
    {"ChatRejoin", AutomaticPath::ChatRejoin},
    {"DeviceSwitch", AutomaticPath::DeviceSwitch},
    {"HotPlug", AutomaticPath::HotPlug},
    {"LatencyChange", AutomaticPath::LatencyChange},
    {"BitrateChange", AutomaticPath::BitrateChange},
};

// The second tuple value says whether the user muted before the path runs.
class MuteHoldsTest : public VeskPubMainTest,
                      public ::testing::WithParamInterface<std::tuple<AutomaticPathCase, bool>>
{
protected:
    // The flow brings the lost stream back: its retry's login, the seat check, the login
    // after it and the start.
    void resume()
    {
        // Waits for the retry's login, answers it, waits for the seat check, then accepts the
        // login after it and the stream.
        ASSERT_TRUE(ui.waitForState(QStringLiteral("Resuming"))) << ui.state().toStdString();
        const int logins = callsOf(QStringLiteral("LoginRoom")).size();
        const int checks = server.requests(2085).size();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() > logins; }, kWaitMs));
        loginAnswer(0);
        // The positive seat check leads to the second login below.
        ASSERT_TRUE(server.waitForRequests(2085, checks + 1, kWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() > logins + 1; },
                                    kWaitMs));
        acceptLoginAndStream();
    }

    // Runs one path from a live stream. Only the two retry paths end with a new stream.
    void run(AutomaticPath path)
    {
        using ZEGO::AV::AudioDevice_Input;
        switch (path) {
        case AutomaticPath::RetryAfterDisconnect:
            roomEvent([](IRoomCallback& room) { room.OnDisconnect(3, "1234567"); });
            resume();
            break;
        case AutomaticPath::RetryAfterDeviceLoss:
            // As the engine reports it: the device goes, then the stream that used it.
            deviceEvent(AudioDevice_Input, "mic-builtin", "内置麦克风", ZEGO::AV::Device_Deleted);
            // The code these tests use for a stream that was lost.
            roomEvent([](IRoomCallback& room) { room.OnDisconnect(40001, "1234567"); });
            resume();
            // The removed device is no longer listed.
            EXPECT_EQ(ui.rows(ui.deviceBox()), QStringList{QStringLiteral("USB 麦克风")});
            break;
        case AutomaticPath::ChatRejoin: {
            QSignalSpy answers(AppContext::manager(), &VeskManager::sigVeskOnJoinRoom);
            server.dropConnections();
            ASSERT_TRUE(answers.wait(kWaitMs)) << "joined again after the reconnect";
            // Lets the rejoin answer reach the window.
            ASSERT_TRUE(flushEvents());
            break;
        }
        case AutomaticPath::DeviceSwitch:
            ui.deviceBox()->setCurrentIndex(1);
            break;
        case AutomaticPath::HotPlug:
            deviceEvent(AudioDevice_Input, "mic-hdmi", "HDMI 麦克风", ZEGO::AV::Device_Added);
            ASSERT_TRUE(ui.waitForStatus(QStringLiteral("检测到新设备: HDMI 麦克风")));
            break;
        case AutomaticPath::LatencyChange:
            ui.latencyBox()->setCurrentIndex(ui.latencyBox()->findText(QStringLiteral("LOW")));
            break;
        case AutomaticPath::BitrateChange:
            ui.bitrateBox()->setCurrentIndex(ui.bitrateBox()->findText(QStringLiteral("128 kbps")));
            break;
        }
    }
};

// The engine's microphone is on after the path exactly when the user had not muted, the
// button says which, and a resumed stream had the mute before its first packet.
TEST_P(MuteHoldsTest, ThroughEveryAutomaticPathIntoPublishing)
{
    const AutomaticPathCase path = std::get<0>(GetParam());
    const bool muted = std::get<1>(GetParam());
    // A 50 ms retry delay keeps the retry paths quick.
    const DelayOverride delays({{DelaySettings::kPublishRetry, 50}});
    start();
    goLive();
    ZegoMicrophoneButton* mic = ui.micButton();
    // Clicking the button once mutes.
    if (muted)
        QTest::mouseClick(mic, Qt::LeftButton);
    ASSERT_EQ(engineMicOn(), !muted);
    // The calls before the path are not considered.
    const int fromCall = engine().calls().size();

    // Stops here if run failed inside one of its asserts.
    ASSERT_NO_FATAL_FAILURE(run(path.path));
    ASSERT_TRUE(ui.waitForState(QStringLiteral("Publishing"))) << ui.state().toStdString();
    const QStringList calls = engine().calls().mid(fromCall);
    EXPECT_EQ(engineMicOn(), !muted) << calls.join(QStringLiteral(" | ")).toStdString();
    if (muted) {
        // A muted user's microphone is not switched on at any point on the way.
        EXPECT_FALSE(calls.contains(QStringLiteral("EnableMic(true)"))) << "not even for a moment";
    }
    // The list matches whole entries.
    const int restart = calls.lastIndexOf(QRegularExpression(QStringLiteral("StartPublishing\\(.*")));
    // Only the two retry paths start a new stream.
    const bool restarts =
        path.path == AutomaticPath::RetryAfterDisconnect || path.path == AutomaticPath::RetryAfterDeviceLoss;
    EXPECT_EQ(restart >= 0, restarts);
    if (restart >= 0) {
        // The last EnableMic precedes the last start.
        const int lastSwitch = calls.lastIndexOf(QRegularExpression(QStringLiteral("EnableMic\\(.*")));
        EXPECT_GE(lastSwitch, 0);
        EXPECT_LT(lastSwitch, restart) << "the microphone is set before the stream starts";
    }
    EXPECT_FALSE(ui.child<QWidget>("m_audioDeviceEnableLayout")->isHidden());
    EXPECT_TRUE(mic->isEnabled());
    EXPECT_EQ(mic->isChecked(), !muted);
    EXPECT_EQ(mic->text(), muted ? QStringLiteral("静音中") : QStringLiteral("静音"));
    EXPECT_EQ(mic->property("mute").toBool(), muted);

    // The button still speaks for the user.
    const int beforeClick = engine().calls().size();
    // One click after the path flips the microphone once, in the direction the user's state
    // implies.
    QTest::mouseClick(mic, Qt::LeftButton);
    EXPECT_EQ(
        engine().calls().mid(beforeClick).filter(QStringLiteral("EnableMic")),
        QStringList{
            QStringLiteral("EnableMic(%1)").arg(muted ? QStringLiteral("true") : QStringLiteral("false"))});
    EXPECT_EQ(mic->text(), muted ? QStringLiteral("静音") : QStringLiteral("静音中"));
}

// Fourteen instances, named like HotPlug_Muted or HotPlug_NotMuted.
INSTANTIATE_TEST_SUITE_P(Paths, MuteHoldsTest,
                         ::testing::Combine(::testing::ValuesIn(kAutomaticPaths), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<AutomaticPathCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Muted" : "_NotMuted");
                         });

// What the flow has under way when the user clicks while it brings the stream back.
enum class ResumePhase
{
    // The retry is scheduled; its login has not happened.
    RetryPending,
    // The retry's login is under way.
    MediaLogin,
    // The seat check after the retry's login is under way.
    SeatCheck,
    // The stream was requested and its publish state is not in.
    Starting,
};

struct ResumePhaseCase
{
    // Test name.
    const char* name;
    // What is outstanding when the user clicks.
    ResumePhase phase;
};

// Prints the case name in failure output.
void PrintTo(const ResumePhaseCase& row, std::ostream* os)
{
    *os << row.name;
}

// The four steps of a resume, in order.
const ResumePhaseCase kResumePhases[] = {
    {"RetryPending", ResumePhase::RetryPending},
    {"MediaLogin", ResumePhase::MediaLogin},
    {"SeatCheck", ResumePhase::SeatCheck},
    {"Starting", ResumePhase::Starting},
};

// Runs the fixture once for each row of kResumePhases.
class StopWhileResumingTest : public VeskPubMainTest, public ::testing::WithParamInterface<ResumePhaseCase>
{
};

// The click ends the stream at once; what was under way answers late and starts nothing.
TEST_P(StopWhileResumingTest, EndsTheStreamAndNothingStartsLater)
{
    // Must match the delay passed to DelayOverride below; the final wait is three times this.
    constexpr int kRetryMs = 300;
    const ResumePhase phase = GetParam().phase;
    const DelayOverride delays({{DelaySettings::kPublishRetry, 300}});
    start();
    goLive();
    const int logins = callsOf(QStringLiteral("LoginRoom")).size();
    const int checks = server.requests(2085).size();
    if (phase == ResumePhase::SeatCheck) {
        // Holds the seat check's answer so it is still pending at the click.
        ASSERT_TRUE(server.delayNext(2085, 1500));
    }
    QSignalSpy checkAnswers(AppContext::manager(), &VeskManager::sigVeskOnCheckMic);
    // Starts the resume from a live stream.
    roomEvent([](IRoomCallback& room) { room.OnDisconnect(40001, "1234567"); });
    ASSERT_TRUE(ui.waitForState(QStringLiteral("Resuming"))) << ui.state().toStdString();
    QString streamId;
    if (phase != ResumePhase::RetryPending) {
        // All phases except RetryPending wait for the retry's login.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() > logins; }, kWaitMs));
    }
    if (phase == ResumePhase::SeatCheck || phase == ResumePhase::Starting) {
        // Accepting the retry's login makes the window send the seat check.
        loginAnswer(0);
        ASSERT_TRUE(server.waitForRequests(2085, checks + 1, kWaitMs));
        ASSERT_TRUE(flushEvents());
    }
    if (phase == ResumePhase::Starting) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() > logins + 1; },
                                    kWaitMs));
        // Starting again: nothing runs yet, so the pre-start stop finds nothing.
        engine().setResult(QStringLiteral("StopPublishing"), false);
        loginAnswer(0);
        // The flow is in Starting and the stream's id is known.
        ASSERT_TRUE(QTest::qWaitFor([&] { return flowState() == Starting; }, kWaitMs));
        streamId = streamIdOf(callsOf(QStringLiteral("StartPublishing")).last());
        // As the engine: a stream is under way to stop.
        engine().setResult(QStringLiteral("StopPublishing"), true);
    }
    EXPECT_EQ(ui.state(), QStringLiteral("Resuming"));
    // Counts at the click; they must not grow afterwards.
    const int loginsAtClick = callsOf(QStringLiteral("LoginRoom")).size();
    const int startsAtClick = callsOf(QStringLiteral("StartPublishing")).size();
    const int checksAtClick = server.requests(2085).size();
    const int atClick = engine().calls().size();

    // The click ends the resume synchronously.
    click();
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));
    EXPECT_GE(ui.statusIndex(QStringLiteral("停止重试")), 0);
    // The calls made since the click.
    const QStringList stopping = engine().calls().mid(atClick);
    EXPECT_TRUE(stopping.contains(QStringLiteral("StopPublishing(0, null, 0)")));
    EXPECT_TRUE(stopping.contains(QStringLiteral("LogoutRoom()")));

    // What was under way answers now, as if nothing had happened.
    switch (phase) {
    // No answer was outstanding.
    case ResumePhase::RetryPending:
        break;
    case ResumePhase::MediaLogin:
        loginAnswer(0);
        break;
    case ResumePhase::SeatCheck:
        ASSERT_TRUE(QTest::qWaitFor([&] { return checkAnswers.count() > 0; }, kWaitMs));
        // The late seat check is positive.
        ASSERT_EQ(checkAnswers.last().first().toInt(), 0);
        break;
    case ResumePhase::Starting:
        publishState(0, streamId);
        break;
    }
    ASSERT_TRUE(flushEvents());
    // Past the moment a retry would have run, twice over.
    QTest::qWait(3 * kRetryMs);
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).size(), loginsAtClick);
    EXPECT_EQ(callsOf(QStringLiteral("StartPublishing")).size(), startsAtClick);
    EXPECT_EQ(server.requests(2085).size(), checksAtClick);
    EXPECT_EQ(ui.micButton()->currentLevel(), 0);
    EXPECT_TRUE(seen.isEmpty());
    // The title no longer shows the live text.
    EXPECT_NE(window->windowTitle(), QStringLiteral("Veskdesk - 正在直播..."));

    // The next click starts a stream of the user's again.
    checkMicAndConnect();
    acceptLoginAndStream();
}

// Instances are named after their rows.
INSTANTIATE_TEST_SUITE_P(Phases, StopWhileResumingTest, ::testing::ValuesIn(kResumePhases),
                         [](const ::testing::TestParamInfo<ResumePhaseCase>& info) {
                             return info.param.name;
                         });

// The last capture device goes while live: the window says so in words, no retry runs
// where none can succeed however long one waits, and a device plugged in again is offered
// for the user's next click.
struct NoDeviceCase
{
    // Test name.
    const char* name;
    // The devices go while the retry after a network fault waits for its login.
    bool duringRetry;
    // The flow's retry count expected at the end of the test.
    int retries;
};

// Prints the case name in failure output.
void PrintTo(const NoDeviceCase& row, std::ostream* os)
{
    *os << row.name;
}

// Devices go together with the stream, or during a retry's pending login.
const NoDeviceCase kNoDeviceCases[] = {
    {"WithTheStream", false, 0},
    {"DuringARetry", true, 2},
};

// Runs the fixture once for each row of kNoDeviceCases.
class NoDeviceTest : public VeskPubMainTest, public ::testing::WithParamInterface<NoDeviceCase>
{
};

TEST_P(NoDeviceTest, SaysSoRetriesNothingAndOffersTheDeviceAgain)
{
    using ZEGO::AV::AudioDevice_Input;
    // Matches the delay set below; the long wait is computed from it.
    constexpr int kRetryMs = 20;
    const NoDeviceCase& row = GetParam();
    const DelayOverride delays({{DelaySettings::kPublishRetry, 20}});
    start();
    goLive();
    const PublishFlow* flow = window->findChild<PublishFlow*>();
    ASSERT_NE(flow, nullptr);
    // Removes both listed devices.
    const auto removeBoth = [] {
        deviceEvent(AudioDevice_Input, "mic-usb", "USB 麦克风", ZEGO::AV::Device_Deleted);
        deviceEvent(AudioDevice_Input, "mic-builtin", "内置麦克风", ZEGO::AV::Device_Deleted);
    };
    if (row.duringRetry) {
        const int logins = callsOf(QStringLiteral("LoginRoom")).size();
        roomEvent([](IRoomCallback& room) { room.OnDisconnect(3, "1234567"); });
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return callsOf(QStringLiteral("LoginRoom")).size() > logins; }, kWaitMs));
        removeBoth();
        // The retry's login fails after the devices are gone.
        loginAnswer(20001);
    } else {
        // As the engine reports it: the devices go, then the stream with the last one.
        removeBoth();
        // The code these tests use for a stream that was lost.
        roomEvent([](IRoomCallback& room) { room.OnDisconnect(40001, "1234567"); });
    }
    const QString words = QStringLiteral("没有可用的麦克风，直播已停止");
    // Prints the status log if the words do not appear.
    ASSERT_TRUE(ui.waitForStatus(words)) << ui.statusLines().join(QStringLiteral("|")).toStdString();
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom"))) << ui.state().toStdString();
    EXPECT_EQ(ui.child<QLabel>("m_hintLabel")->text(), words);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Veskdesk - 正在房间中..."));
    EXPECT_FALSE(ui.toggleButton()->property("publishing").toBool());
    EXPECT_EQ(ui.micButton()->currentLevel(), 0);
    // With no device there is nothing to mute, so the controls are hidden.
    EXPECT_TRUE(ui.child<QWidget>("m_audioDeviceEnableLayout")->isHidden()) << "no microphone to mute";
    EXPECT_EQ(ui.deviceBox()->count(), 0);
    EXPECT_TRUE(seen.isEmpty());

    // A minute of the program's 2000 ms retries, at this test's 20 ms: none runs.
    const int logins = callsOf(QStringLiteral("LoginRoom")).size();
    const int starts = callsOf(QStringLiteral("StartPublishing")).size();
    // 60000 / 2000 = 30 retry periods of 20 ms, doubled: a 1200 ms wait.
    QTest::qWait(60000 / 2000 * kRetryMs * 2);
    // The count reached before the devices were gone stays as it was.
    EXPECT_EQ(flow->retryCount(), row.retries);
    // No retry is left scheduled.
    EXPECT_FALSE(flow->retryPending());
    EXPECT_EQ(callsOf(QStringLiteral("LoginRoom")).size(), logins);
    EXPECT_EQ(callsOf(QStringLiteral("StartPublishing")).size(), starts);
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));

    // Plugged in again: listed, selected and the engine's device; nothing starts by itself.
    engine().clearCalls();
    const int checks = server.requests(2085).size();
    // One device returns.
    deviceEvent(AudioDevice_Input, "mic-usb", "USB 麦克风", ZEGO::AV::Device_Added);
    ASSERT_TRUE(ui.waitForStatus(QStringLiteral("检测到新设备: USB 麦克风")));
    EXPECT_EQ(ui.rows(ui.deviceBox()), QStringList{QStringLiteral("USB 麦克风")});
    EXPECT_EQ(ui.deviceBox()->currentIndex(), 0);
    // The returned device is given to the engine at once.
    EXPECT_EQ(callsOf(QStringLiteral("SetAudioDevice")),
              QStringList{QStringLiteral(R"(SetAudioDevice(0, "mic-usb"))")});
    // The hint returns to the room's usual text.
    EXPECT_EQ(ui.child<QLabel>("m_hintLabel")->text(), QStringLiteral("请上麦后点击下面开始直播"));
    ASSERT_TRUE(flushEvents());
    EXPECT_EQ(ui.state(), QStringLiteral("InRoom"));
    // A device plugging in starts nothing.
    EXPECT_TRUE(callsOf(QStringLiteral("LoginRoom")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("StartPublishing")).isEmpty());
    EXPECT_EQ(server.requests(2085).size(), checks);

    // The user's click starts it again.
    checkMicAndConnect();
    acceptLoginAndStream();
}

INSTANTIATE_TEST_SUITE_P(Losses, NoDeviceTest, ::testing::ValuesIn(kNoDeviceCases),
                         [](const ::testing::TestParamInfo<NoDeviceCase>& info) { return info.param.name; });

// The level timer polls the engine only while a stream is live, and feeds the reading to the
// button.
TEST_F(VeskPubMainTest, LevelTimerFeedsTheButtonWhileLive)
{
    start();
    // 42.7 is shown as 42 on the button.
    engine().setSoundLevel(42.7f);
    // 300 ms without a stream and without a poll.
    QTest::qWait(300);
    EXPECT_TRUE(callsOf(QStringLiteral("GetCaptureSoundLevel")).isEmpty()) << "not before the stream is live";
    goLive();
    ZegoMicrophoneButton* mic = ui.micButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return mic->currentLevel() == 42; }, kWaitMs));
    engine().setSoundLevel(87.0f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mic->currentLevel() == 87; }, kWaitMs));

    click();
    ASSERT_TRUE(ui.waitForState(QStringLiteral("InRoom")));
    EXPECT_EQ(mic->currentLevel(), 0);
    // Polls counted at the stop.
    const int polls = callsOf(QStringLiteral("GetCaptureSoundLevel")).size();
    QTest::qWait(300);
    EXPECT_EQ(callsOf(QStringLiteral("GetCaptureSoundLevel")).size(), polls) << "stopped with the stream";
}

// The hidden panel switches processing and audio settings in the engine and stores the chosen
// settings.
TEST_F(VeskPubMainTest, SettingsPanelSwitchesProcessingAndStoresItsChoices)
{
    start();
    goLive();
    const QSharedPointer<AppSettings> settings = AppContext::manager()->settings();
    auto* agc = ui.child<QCheckBox>("m_agcCheckBox");
    auto* aec = ui.child<QCheckBox>("m_aecCheckBox");
    engine().clearCalls();
    // Each toggle calls the engine once: AGC on, AEC on, then AEC off.
    agc->setChecked(true);
    aec->setChecked(true);
    aec->setChecked(false);
    EXPECT_EQ(engine().calls(),
              (QStringList{QStringLiteral("EnableAGC(true)"), QStringLiteral("EnableAEC(true)"),
                           QStringLiteral("EnableAEC(false)")}));

    engine().clearCalls();
    const int high = ui.bitrateBox()->findText(QStringLiteral("128 kbps"));
    ASSERT_GE(high, 0);
    // 128 kbps is sent as 128000 and stored.
    ui.bitrateBox()->setCurrentIndex(high);
    EXPECT_EQ(engine().calls(), QStringList{QStringLiteral("SetAudioBitrate(128000)")});
    EXPECT_EQ(settings->bitrate(), QStringLiteral("128 kbps"));
    EXPECT_EQ(ui.statusLines().last(), QStringLiteral("比特率设置为 128000"));

    engine().clearCalls();
    // LOW2 is sent as latency mode 3. The bitrate rows become LOW2's list with the last row
    // selected, and that bitrate is stored and sent.
    ui.latencyBox()->setCurrentIndex(ui.latencyBox()->findText(QStringLiteral("LOW2")));
    const QStringList low2 = settings->BitratesFor(QStringLiteral("LOW2"));
    EXPECT_EQ(ui.rows(ui.bitrateBox()), low2);
    EXPECT_EQ(ui.bitrateBox()->currentIndex(), low2.size() - 1);
    EXPECT_EQ(settings->latencyMode(), QStringLiteral("LOW2"));
    EXPECT_EQ(settings->bitrate(), low2.last());
    EXPECT_EQ(engine().calls(),
              (QStringList{QStringLiteral("SetLatencyMode(3)"),
                           QStringLiteral("SetAudioBitrate(%1)").arg(settings->BitrateValue(low2.last()))}));
}

// The window moves only for left-button drags on the logo. A drag that starts on the toggle button
// does not move it.
TEST_F(VeskPubMainTest, DragsOnlyWithTheLeftButtonAndNotFromTheButton)
{
    start();
    QWidget* logo = ui.child<QLabel>("label_4");
    // Each case from the helpers has its mouse steps and the expected move.
    for (const DragCase& row : dragCases()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(runDrag(window, logo, row.steps), row.moved);
    }
    const QVector<MouseStep> steps = dragCases().first().steps;
    // The first case's steps, started on the button instead, move nothing.
    EXPECT_EQ(runDrag(window, ui.toggleButton(), steps), QPoint(0, 0));
}

} // namespace

#include "VeskApplication.h"
#include "AppContext.h"
#include "DevServer.h"
#include "GuiTestHelpers.h"
#include "QZegoAVSignal.h"
#include "VeskPubLogin.h"
#include "VeskPubMain.h"

#include <QDeadlineTimer>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

// The application shell in the program's own event loop: the login window and the main
// window swap at login and logout, against the local chat service and the media engine
// with a test tone.
namespace {

const int kWaitMs = 30000;

// Counts the requests to end the event loop.
class QuitWatcher : public QObject
{
public:
    QuitWatcher() { qApp->installEventFilter(this); }
    ~QuitWatcher() override { qApp->removeEventFilter(this); }
    int quits = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == qApp && event->type() == QEvent::Quit)
            ++quits;
        return false;
    }
};

// Lets the event loop run while a main window is being set up, before it is shown, as a
// window does that opens a box or waits for its media engine there.
class BusyMainWindowStart : public QObject
{
public:
    BusyMainWindowStart() { qApp->installEventFilter(this); }
    ~BusyMainWindowStart() override { qApp->removeEventFilter(this); }
    int runs = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Polish && qobject_cast<VeskPubMain*>(watched)) {
            ++runs;
            QCoreApplication::processEvents();
        }
        return false;
    }
};

template <typename T> QList<T*> shown()
{
    QList<T*> windows;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<T*>(w); window && window->isVisible())
            windows << window;
    }
    return windows;
}

template <typename T> T* waitForOnly()
{
    const QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        const QList<T*> windows = shown<T>();
        if (windows.size() == 1 && shown<QMainWindow>().size() == 1)
            return windows.first();
        QTest::qWait(20);
    }
    return nullptr;
}

class VeskApplicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_chat.start()) << m_chat.errorString().toStdString();
        qputenv("LIVEROOM_DEVICE_PROVIDER", "test");
        qputenv("LIVEROOM_TEST_DEVICES", "tone-440=Test tone 440 Hz:440:0.3");
        AppContext::create();
        // Each start of the media engine answers once; the answer comes from its thread.
        QObject::connect(
            AppContext::avSignal(), &QZegoAVSignal::sigInitSDK, &m_counter, [this] { ++m_engineStarts; },
            Qt::QueuedConnection);
    }

    void TearDown() override
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppContext::destroy();
    }

    static VeskApplication* app() { return static_cast<VeskApplication*>(qApp); }

    // Runs the scenario inside the program's event loop, then closes the login window as
    // the user ends the program; true when the loop ended through that close alone.
    bool runInEventLoop(const std::function<void()>& scenario)
    {
        QuitWatcher watcher;
        bool finished = false;
        int quitsDuringScenario = -1;
        QTimer::singleShot(0, qApp, [&] {
            scenario();
            finished = true;
            quitsDuringScenario = watcher.quits;
            if (VeskPubLogin* login = waitForOnly<VeskPubLogin>())
                QTest::mouseClick(login->findChild<QToolButton*>(QStringLiteral("m_closeToolBtn")),
                                  Qt::LeftButton);
        });
        // Should the close not end the loop, this does, and the check below fails.
        QTimer::singleShot(4 * kWaitMs, qApp, [] { QCoreApplication::exit(99); });
        const int code = QApplication::exec();
        EXPECT_TRUE(finished);
        EXPECT_EQ(quitsDuringScenario, 0) << "the loop was asked to end while the windows swapped";
        EXPECT_EQ(code, 0);
        return finished && quitsDuringScenario == 0 && code == 0;
    }

    static void logIn(VeskPubLogin* login, const char* password)
    {
        auto* button = login->findChild<QPushButton*>(QStringLiteral("m_loginBtn"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, kWaitMs));
        login->findChild<QLineEdit*>(QStringLiteral("m_accountEdit"))->setText(QStringLiteral("13800000001"));
        login->findChild<QLineEdit*>(QStringLiteral("m_passwdEdit"))->setText(QString::fromLatin1(password));
        QTest::mouseClick(button, Qt::LeftButton);
    }

    static void closeMain(VeskPubMain* main)
    {
        QTest::mouseClick(main->findChild<QToolButton*>(QStringLiteral("m_closeToolBtn")), Qt::LeftButton);
    }

    DevServer m_chat;
    QObject m_counter;
    int m_engineStarts = 0;
};

TEST_F(VeskApplicationTest, LoginLogoutLoginSwapsFreshWindowsAndKeepsTheProgramRunning)
{
    app()->start();
    EXPECT_TRUE(runInEventLoop([this] {
        QPointer<VeskPubLogin> firstLogin = waitForOnly<VeskPubLogin>();
        ASSERT_TRUE(firstLogin);
        logIn(firstLogin, "123456");

        QPointer<VeskPubMain> firstMain = waitForOnly<VeskPubMain>();
        ASSERT_TRUE(firstMain);
        EXPECT_TRUE(QTest::qWaitFor([&] { return firstLogin.isNull(); }, kWaitMs))
            << "login window not released";
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_engineStarts == 1; }, kWaitMs));

        closeMain(firstMain);
        QPointer<VeskPubLogin> secondLogin = waitForOnly<VeskPubLogin>();
        ASSERT_TRUE(secondLogin);
        EXPECT_TRUE(QTest::qWaitFor([&] { return firstMain.isNull(); }, kWaitMs))
            << "main window not released";

        // Logging out drops the connection: the new window offers the login once the
        // session has reconnected, and the first login it takes goes through.
        logIn(secondLogin, "123456");
        QPointer<VeskPubMain> secondMain = waitForOnly<VeskPubMain>();
        ASSERT_TRUE(secondMain);
        EXPECT_TRUE(QTest::qWaitFor([&] { return secondLogin.isNull(); }, kWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_engineStarts == 2; }, kWaitMs));

        closeMain(secondMain);
        ASSERT_TRUE(waitForOnly<VeskPubLogin>());
        EXPECT_TRUE(QTest::qWaitFor([&] { return secondMain.isNull(); }, kWaitMs));
        EXPECT_EQ(m_engineStarts, 2);
        EXPECT_EQ(m_chat.requests(10).size(), 2);
    }));
}

TEST_F(VeskApplicationTest, MainWindowThatLetsTheLoopRunWhileItStartsDoesNotEndTheProgram)
{
    BusyMainWindowStart busy;
    app()->start();
    EXPECT_TRUE(runInEventLoop([&] {
        QPointer<VeskPubLogin> login = waitForOnly<VeskPubLogin>();
        ASSERT_TRUE(login);
        logIn(login, "123456");
        QPointer<VeskPubMain> main = waitForOnly<VeskPubMain>();
        ASSERT_TRUE(main);
        EXPECT_EQ(busy.runs, 1);
        closeMain(main);
        ASSERT_TRUE(waitForOnly<VeskPubLogin>());
    }));
}

TEST_F(VeskApplicationTest, FailedLoginKeepsTheLoginWindowAndMakesNoMainWindow)
{
    app()->start();
    EXPECT_TRUE(runInEventLoop([this] {
        QPointer<VeskPubLogin> login = waitForOnly<VeskPubLogin>();
        ASSERT_TRUE(login);
        // The login window shows the refusal in a warning box; the user dismisses it.
        QList<SeenBox> boxes;
        ModalWatcher warnings([&](QWidget* modal) { boxes << dismissBox(modal); });
        logIn(login, "wrong password");
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.size() == 1 && !QApplication::activeModalWidget(); },
                                    kWaitMs));
        auto* button = login->findChild<QPushButton*>(QStringLiteral("m_loginBtn"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, kWaitMs));
        EXPECT_EQ(m_chat.requests(10).size(), 1);
        EXPECT_EQ(shown<VeskPubLogin>(), QList<VeskPubLogin*>{login.data()});
        for (QWidget* w : QApplication::topLevelWidgets())
            EXPECT_EQ(qobject_cast<VeskPubMain*>(w), nullptr);
        EXPECT_EQ(m_engineStarts, 0);
    }));
}

// The main window hides behind the feedback dialog. A kick-out then warns over it; once
// the warning and the dialog are gone the login window comes back, and at no moment does
// the program take the lack of a shown window for its end.
TEST_F(VeskApplicationTest, KickOutWhileTheFeedbackDialogIsOpenKeepsTheProgramRunning)
{
    app()->start();
    EXPECT_TRUE(runInEventLoop([this] {
        QPointer<VeskPubLogin> login = waitForOnly<VeskPubLogin>();
        ASSERT_TRUE(login);
        logIn(login, "123456");
        QPointer<VeskPubMain> main = waitForOnly<VeskPubMain>();
        ASSERT_TRUE(main);

        QList<SeenBox> boxes;
        bool dialogSeen = false;
        ModalWatcher modals([&](QWidget* modal) {
            if (qobject_cast<QMessageBox*>(modal)) {
                boxes << dismissBox(modal);
                // The dialog the warning came over is the user's to close.
                QTimer::singleShot(0, qApp, [] {
                    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                        dialog->reject();
                });
            } else if (qobject_cast<QDialog*>(modal)) {
                dialogSeen = true;
                EXPECT_EQ(m_chat.kickout(10001, QStringLiteral("您的账号在其他地方登录")), 1);
            }
        });
        // Returns once the dialog is gone.
        QTest::mouseClick(main->findChild<QWidget*>(QStringLiteral("m_feedbackBtn")), Qt::LeftButton);
        EXPECT_TRUE(dialogSeen);
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes.first().text, QStringLiteral("您的账号在其他地方登录"));
        ASSERT_TRUE(waitForOnly<VeskPubLogin>());
        EXPECT_TRUE(QTest::qWaitFor([&] { return main.isNull(); }, kWaitMs));
    }));
}

} // namespace

/*
 * Drives the login window through GUI tests against a local DevServer: each case creates the
 * application context, which connects to that server, builds a VeskPubLogin, and reads the login
 * button's text plus its enabled flag as one state string. SetUp clears the process-wide
 * PacketCodec and starts the server, and TearDown tears down in the reverse order: window,
 * context, server. Cases type into the window's named child widgets, click, then poll either the
 * state string or the requests the server recorded under code 10, whose bodies carry the account
 * and password. A parameterised suite replays sequences of manager signals against the button.
 */
#include "VeskPubLogin.h"

#include "AppContext.h"
#include "AppSettings.h"
#include "DevServer.h"
#include "GuiTestHelpers.h"
#include "LogCapture.h"
#include "PacketCodec.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Upper bound for every polling wait; a passing case returns as soon as its condition holds.
constexpr int kWaitMs = 20000;
// The connectionState() value startSession polls for before a case touches the window.
constexpr int kConnected = 3;
const QString kAccount = QStringLiteral("13800000001");
// Each state is the button text plus " enabled" or " disabled", exactly as state() builds it.
const QString kReady = QStringLiteral("登录 enabled");
const QString kLoggingIn = QStringLiteral("正在登录... disabled");
const QString kLoggedIn = QStringLiteral("已登录 disabled");
const QString kConnecting = QStringLiteral("正在连接到服务器 disabled");
const QString kDisconnected = QStringLiteral("已断开与服务器连接，正在重试... disabled");
// Both emitted by the tests as a refusal text and expected back in the warning box.
const QString kWrongPassword = QStringLiteral("密码或用户名错误");

QString md5Hex(const QString& text)
{
    // The digest of the Latin-1 bytes as lowercase hex, always 32 characters, which is the length
    // the window treats as an already stored credential.
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex());
}

class VeskPubLoginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Organisation and application names decide the AppDataLocation used by settingsPath(),
        // and the version feeds the title the construction case checks.
        QCoreApplication::setOrganizationName(QStringLiteral("Vesk"));
        QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.1.11"));
        // The codec state is process-wide; every case starts logged out.
        PacketCodec::instance().setUid(0);
        PacketCodec::instance().setSessionKey(QByteArray());
        // A failed start aborts the case here, before any session is created.
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    }

    void TearDown() override
    {
        // The window goes before the context it was built against.
        window.reset();
        // Guarded because a case can end before startSession ever created the context.
        if (AppContext::instance() != nullptr)
            AppContext::destroy();
        server.stop();
    }

    // Passing false lets a case see the window while no connection exists; a failed ASSERT in here
    // leaves only this helper, so the caller carries on.
    void startSession(bool waitForConnection = true)
    {
        AppContext::create();
        if (waitForConnection) {
            ASSERT_TRUE(QTest::qWaitFor([] { return AppContext::manager()->connectionState() == kConnected; },
                                        kWaitMs));
        }
    }

    // Reuses an existing window, so a caller that wants a fresh one calls createWindow first.
    void openWindow()
    {
        if (!window)
            createWindow();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void createWindow()
    {
        window = std::make_unique<VeskPubLogin>();
        window->move(100, 100);
    }

    // Looks the widget up by objectName; a missing one is recorded as a failure with its name and
    // comes back as null.
    template <typename T> T* child(const char* name) const
    {
        T* widget = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QPushButton* button() const { return child<QPushButton>("m_loginBtn"); }
    QLineEdit* account() const { return child<QLineEdit>("m_accountEdit"); }
    QLineEdit* password() const { return child<QLineEdit>("m_passwdEdit"); }

    // The login button as the user sees it.
    QString state() const
    {
        return button()->text() +
               (button()->isEnabled() ? QStringLiteral(" enabled") : QStringLiteral(" disabled"));
    }

    bool waitForState(const QString& expected) const
    {
        // Spins the event loop until the state matches or kWaitMs passes.
        return QTest::qWaitFor([&] { return state() == expected; }, kWaitMs);
    }

    // Clearing first makes the key clicks replace the text; key events reach the edit as a user's
    // typing would, length limits included.
    void type(QLineEdit* edit, const QString& text) const
    {
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    static QString settingsPath()
    {
        // The file the window reads at start-up, which the prefill case writes before creating the
        // session.
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
               QStringLiteral("/app_setting.ini");
    }

    QJsonObject lastLoginBody()
    {
        // Requests the server recorded under code 10; an empty list gives an empty body, so the
        // field checks then fail instead of crashing.
        const QJsonArray all = server.requests(10);
        return all.isEmpty() ? QJsonObject() : all.last().toObject().value(QStringLiteral("body")).toObject();
    }

    DevServer server;
    std::unique_ptr<VeskPubLogin> window;
};

TEST_F(VeskPubLoginTest, ConstructionTitlesFramesAndWiresTheWindow)
{
    startSession();
    openWindow();
    // The version here comes from setApplicationVersion in SetUp.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("登录Veskdesk - v1.1.11"));
    EXPECT_EQ(child<QLabel>("label_version")->text(), QStringLiteral("Veskdesk（v1.1.11）"));
    // Compared as a whole, so any extra flag on the window fails the case.
    EXPECT_EQ(window->windowFlags(), Qt::Window | Qt::FramelessWindowHint);
    EXPECT_TRUE(window->testAttribute(Qt::WA_AlwaysShowToolTips));
    EXPECT_EQ(state(), kReady);

    QTest::mouseClick(child<QToolButton>("m_minToolBtn"), Qt::LeftButton);
    EXPECT_TRUE(window->windowState().testFlag(Qt::WindowMinimized));
    // Restored first so the close button is clicked on a shown window.
    window->showNormal();
    QTest::mouseClick(child<QToolButton>("m_closeToolBtn"), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(VeskPubLoginTest, FirstStartShowsEmptyFieldsWithPlaceholders)
{
    startSession();
    openWindow();
    EXPECT_TRUE(account()->text().isEmpty());
    EXPECT_TRUE(password()->text().isEmpty());
    EXPECT_EQ(account()->placeholderText(), QStringLiteral("Vesk账号"));
    EXPECT_EQ(password()->placeholderText(), QStringLiteral("密码"));
}

TEST_F(VeskPubLoginTest, FieldsTakeAtMostSixteenAndThirtyTwoCharacters)
{
    startSession();
    openWindow();
    // Twenty and forty characters typed; the edits keep sixteen and thirty-two.
    type(account(), QString(20, QLatin1Char('a')));
    type(password(), QString(40, QLatin1Char('p')));
    EXPECT_EQ(account()->text(), QString(16, QLatin1Char('a')));
    EXPECT_EQ(password()->text(), QString(32, QLatin1Char('p')));
    EXPECT_EQ(password()->echoMode(), QLineEdit::Password);
}

TEST_F(VeskPubLoginTest, PrefillsTheLastLoginAndSendsItsCredentialAsItStands)
{
    const QString credential = md5Hex(QStringLiteral("123456"));
    {
        // Scoped so the store is gone before the session and window read the same file.
        AppSettings store(settingsPath());
        store.Load();
        store.SaveAccount(kAccount, credential);
    }
    startSession();
    openWindow();
    EXPECT_EQ(account()->text(), kAccount);
    EXPECT_EQ(password()->text(), credential);
    // The edit is in Password echo mode, so the displayed text is masked.
    EXPECT_NE(password()->displayText(), credential) << "the credential shows as dots";

    QTest::mouseClick(button(), Qt::LeftButton);
    // Checked right after the click, before any answer can have been handled.
    EXPECT_EQ(state(), kLoggingIn);
    ASSERT_TRUE(waitForState(kLoggedIn));
    const QJsonObject body = lastLoginBody();
    EXPECT_EQ(body.value(QStringLiteral("user_phone")).toString(), kAccount);
    // The stored 32-character digest goes out unchanged, not hashed a second time.
    EXPECT_EQ(body.value(QStringLiteral("pwd")).toString(), credential);
}

// A 32-character entry is taken for the stored credential and sent unhashed; any other
// length is hashed by the session manager.
TEST_F(VeskPubLoginTest, OnlyAThirtyTwoCharacterPasswordIsSentUnhashed)
{
    struct Row
    {
        const char* name;
        QString typed;
        QString sent;
        QString outcome;
    };
    const QString digest = md5Hex(QStringLiteral("123456"));
    const QString longest(32, QLatin1Char('y'));
    // The digest typed by hand and "123456" both arrive as the digest the server accepts; 31 'x'
    // is hashed and refused; 32 'y' goes out as it stands and is refused; a 33rd 'z' is cut off by
    // the edit, so the same 32 'y' is sent.
    const Row rows[] = {
        {"short password", QStringLiteral("123456"), digest, kLoggedIn},
        {"31 characters", QString(31, QLatin1Char('x')), md5Hex(QString(31, QLatin1Char('x'))), kReady},
        {"the digest typed by hand", digest, digest, kLoggedIn},
        {"32 characters", longest, longest, kReady},
        {"a 33rd character is not taken", longest + QLatin1Char('z'), longest, kReady},
    };
    startSession();
    // Closes the warning each refused row raises so the next row can click.
    ModalWatcher warnings(&dismissBox);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Replacing the pointer destroys the previous row's window.
        createWindow();
        openWindow();
        type(account(), kAccount);
        type(password(), row.typed);
        // Counted before the click so the wait below ends only once this row's request has
        // arrived, and lastLoginBody reads that row's body.
        const int before = server.requests(10).size();
        QTest::mouseClick(button(), Qt::LeftButton);
        ASSERT_TRUE(server.waitForRequests(10, before + 1, kWaitMs));
        EXPECT_EQ(lastLoginBody().value(QStringLiteral("pwd")).toString(), row.sent);
        EXPECT_TRUE(waitForState(row.outcome)) << state().toStdString();
    }
}

TEST_F(VeskPubLoginTest, RefusedLoginWarnsOnceTheAnswerIsDeliveredThenOffersLoginAgain)
{
    startSession();
    openWindow();
    type(account(), kAccount);
    type(password(), QStringLiteral("654321"));
    QVector<SeenBox> boxes;
    QStringList stateDuringBox;
    // Records the button while the box is still open, then closes it.
    ModalWatcher watcher([&](QWidget* modal) {
        stateDuringBox << state();
        boxes << dismissBox(modal);
    });

    QTest::mouseClick(button(), Qt::LeftButton);
    EXPECT_EQ(state(), kLoggingIn);
    ASSERT_TRUE(waitForState(kReady));
    ASSERT_EQ(boxes.size(), 1);
    const SeenBox& box = boxes.first();
    EXPECT_EQ(box.title, QStringLiteral("警告"));
    EXPECT_EQ(box.text, kWrongPassword);
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.format, Qt::PlainText);
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_FALSE(box.hasDefaultButton);
    EXPECT_EQ(box.parent, window.get());
    // The button stays in the logging-in state until the box is dismissed.
    EXPECT_EQ(stateDuringBox, QStringList{kLoggingIn}) << "the button waits for the box";
    EXPECT_EQ(account()->text(), kAccount);
    EXPECT_EQ(password()->text(), QStringLiteral("654321"));
}

TEST_F(VeskPubLoginTest, ServerTextInTheWarningIsPlainText)
{
    startSession();
    openWindow();
    // Markup and a link; with plain-text format the box shows it as literal characters.
    const QString text = QStringLiteral("<b>粗体</b> <a href=\"file:///etc/passwd\">链接</a>");
    QVector<SeenBox> boxes;
    ModalWatcher watcher([&](QWidget* modal) { boxes << dismissBox(modal); });
    // Emitted directly, so no request reaches the server.
    emit AppContext::manager()->sigVeskOnLoginResponse(-5, text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.isEmpty() && state() == kReady; }, kWaitMs));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.first().text, text);
    EXPECT_EQ(boxes.first().format, Qt::PlainText);
}

// Queued signals run while the warning is open; one of them may close the program's
// windows. The window's handler must not touch it afterwards.
TEST_F(VeskPubLoginTest, WindowDestroyedWhileItsWarningShows)
{
    startSession();
    openWindow();
    // Destroys the window from inside its own warning, while the box is still open.
    ModalWatcher watcher([&](QWidget*) { window.reset(); });
    emit AppContext::manager()->sigVeskOnLoginResponse(-104, kWrongPassword);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !window && QApplication::activeModalWidget() == nullptr; }, kWaitMs));
    // Runs whatever was deferred past the box; the watcher must still have seen one box only.
    QCoreApplication::processEvents();
    EXPECT_EQ(watcher.count(), 1);
}

TEST_F(VeskPubLoginTest, LoginAnswerIsHandledFromTheEventLoop)
{
    startSession();
    openWindow();
    // The server's own answer never comes.
    ASSERT_TRUE(server.dropNext(10));
    QTest::mouseClick(button(), Qt::LeftButton);
    emit AppContext::manager()->sigVeskOnLoginResponse(0, QString());
    // Unchanged right after the emit shows the handler runs from a queued call; processEvents then
    // delivers it.
    EXPECT_EQ(state(), kLoggingIn) << "handled inside the emitting call";
    QCoreApplication::processEvents();
    EXPECT_EQ(state(), kLoggedIn);
}

TEST_F(VeskPubLoginTest, WaitsForTheServerAndFollowsTheConnection)
{
    ASSERT_TRUE(server.refuseConnections(true, true));
    startSession(false);
    createWindow();
    EXPECT_EQ(state(), kConnecting);
    openWindow();

    ASSERT_TRUE(server.refuseConnections(false, true));
    EXPECT_TRUE(waitForState(kReady)) << state().toStdString();

    ASSERT_TRUE(server.refuseConnections(true, true));
    // With new connections refused, dropping the current ones leaves the client disconnected and
    // retrying.
    server.dropConnections();
    EXPECT_TRUE(waitForState(kDisconnected)) << state().toStdString();

    ASSERT_TRUE(server.refuseConnections(false, true));
    EXPECT_TRUE(waitForState(kReady)) << state().toStdString();
}

// The logout drops the connection and a new login window opens at once: it offers the
// login only once the session has reconnected, so the first login it takes goes through.
TEST_F(VeskPubLoginTest, AfterALogoutWaitsForTheNewConnection)
{
    startSession();
    // A window made straight after the logout must start out waiting for the connection.
    AppContext::manager()->Logout();
    createWindow();
    EXPECT_EQ(state(), kConnecting);
    openWindow();
    ASSERT_TRUE(waitForState(kReady)) << state().toStdString();
    type(account(), kAccount);
    type(password(), QStringLiteral("123456"));
    QTest::mouseClick(button(), Qt::LeftButton);
    EXPECT_TRUE(waitForState(kLoggedIn)) << state().toStdString();
}

TEST_F(VeskPubLoginTest, NeverLogsThePassword)
{
    const QString secret = QStringLiteral("s3cret-Pass");
    startSession();
    openWindow();
    ModalWatcher warnings(&dismissBox);
    LogCapture log;
    type(account(), kAccount);
    type(password(), secret);
    QTest::mouseClick(button(), Qt::LeftButton);
    ASSERT_TRUE(waitForState(kReady));
    const QStringList lines = log.lines();
    // "s3cret-Pass" is 11 characters, so the length line must end in " 11".
    EXPECT_TRUE(lines.filter(QStringLiteral("passwd len =")).first().endsWith(QStringLiteral(" 11")))
        << lines.join(QLatin1Char('\n')).toStdString();
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        // Neither the password nor its digest may appear in any captured line.
        EXPECT_FALSE(line.contains(md5Hex(secret))) << line.toStdString();
    }
}

TEST_F(VeskPubLoginTest, DragsOnlyWithTheLeftButton)
{
    startSession();
    openWindow();
    QWidget* logo = child<QLabel>("label");
    for (const DragCase& row : dragCases()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(runDrag(window.get(), logo, row.steps), row.moved);
    }
}

// The login button against the connection and login signals, one sequence a case.
enum class Step
{
    Connected,
    Disconnected,
    Click,
    LoginSucceeded,
    LoginFailed
};

struct ButtonCase
{
    const char* name;
    std::vector<Step> steps;
    QString expected;
};

// A failed login after a drop still ends ready, and a connected signal while logging in also ends
// ready.
const ButtonCase kButtonCases[] = {
    {"Connected", {}, kReady},
    {"Disconnected", {Step::Disconnected}, kDisconnected},
    {"Reconnected", {Step::Disconnected, Step::Connected}, kReady},
    {"Clicked", {Step::Click}, kLoggingIn},
    {"Succeeded", {Step::Click, Step::LoginSucceeded}, kLoggedIn},
    {"Failed", {Step::Click, Step::LoginFailed}, kReady},
    {"FailedAfterTheConnectionDropped", {Step::Click, Step::Disconnected, Step::LoginFailed}, kReady},
    {"ConnectedWhileLoggingIn", {Step::Click, Step::Connected}, kReady},
};

// Gives gtest the row's name to print instead of the struct's bytes.
void PrintTo(const ButtonCase& row, std::ostream* os)
{
    *os << row.name;
}

class LoginButtonTest : public VeskPubLoginTest, public ::testing::WithParamInterface<ButtonCase>
{
};

TEST_P(LoginButtonTest, FollowsTheSignals)
{
    startSession();
    openWindow();
    // The real answer never comes; the steps stand in for it.
    ASSERT_TRUE(server.dropNext(10));
    ModalWatcher warnings(&dismissBox);
    VeskManager* manager = AppContext::manager();
    for (Step step : GetParam().steps) {
        switch (step) {
        case Step::Connected:
            emit manager->sigVeskOnConnected();
            break;
        case Step::Disconnected:
            emit manager->sigVeskOnDisconnected();
            break;
        case Step::Click:
            QTest::mouseClick(button(), Qt::LeftButton);
            break;
        case Step::LoginSucceeded:
            emit manager->sigVeskOnLoginResponse(0, QString());
            break;
        case Step::LoginFailed:
            emit manager->sigVeskOnLoginResponse(-104, kWrongPassword);
            break;
        }
        // Login answers are handled from the event loop, so each step is flushed before the next.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(state(), GetParam().expected);
}

// Each row's name, which has no spaces, becomes the test name.
INSTANTIATE_TEST_SUITE_P(Sequences, LoginButtonTest, ::testing::ValuesIn(kButtonCases),
                         [](const ::testing::TestParamInfo<ButtonCase>& info) { return info.param.name; });

} // namespace

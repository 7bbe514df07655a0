/*
 * Gives tests two helpers: MainWindowDriver reads a window through its named children, and
 * WindowSwap shows login and main windows in turn. The driver looks children up by object name
 * with findChild on each call, so it never holds a widget; once the window is destroyed, its
 * QPointer is null and each lookup gives nullptr. state() matches the toggle button's text and
 * enabled flag against kStates, and the wait helpers poll these readers. WindowSwap follows the
 * session signals from AppContext::manager(): a login response of 0 replaces the login window with
 * the main window, and a logout releases the main window and may show a new login window.
 */
#include "MainWindowDriver.h"

#include "AppContext.h"
#include "VeskPubLogin.h"
#include "VeskPubMain.h"
#include "ZegoMicrophoneButton.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTextBrowser>

namespace {

// One known look of the toggle button: a row matches only when both its text and its enabled flag
// match, and name is what state() returns.
struct StateRow
{
    const char* text;
    bool enabled;
    const char* name;
};

const StateRow kStates[] = {
    {"进入房间", true, "NotInRoom"},
    {"正在进入房间...", false, "EnteringRoom"},
    {"开始推流", true, "InRoom"},
    {"正在检查麦位", false, "CheckingMic"},
    {"正在连接到媒体服务器", false, "ConnectingMedia"},
    {"正在开始直播...", false, "Starting"},
    {"结束直播", true, "Publishing"},
    // The flow brings the user's stream back on its own (its retry, login, seat check or
    // start under way); a click ends it.
    {"结束直播（正在重连）", true, "Resuming"},
};

} // namespace

QString MainWindowDriver::state() const
{
    // A window that was never set or has been destroyed reads as "gone", before any child is
    // looked up.
    if (m_window.isNull())
        return QStringLiteral("gone");
    if (m_window->windowTitle() == QStringLiteral("Veskdesk - 正在退出..."))
        return QStringLiteral("Quitting");
    QPushButton* button = toggleButton();
    const QString text = button->text();
    for (const StateRow& row : kStates)
        if (text == QString::fromUtf8(row.text) && button->isEnabled() == row.enabled)
            return QString::fromLatin1(row.name);
    // Unknown looks come back as the raw text plus the flag, e.g. text "X" on a disabled button
    // gives "X disabled".
    return text + (button->isEnabled() ? QStringLiteral(" enabled") : QStringLiteral(" disabled"));
}

bool MainWindowDriver::waitForState(const QString& expected, int timeoutMs) const
{
    // qWaitFor keeps processing events between checks, so the window can move on while it waits;
    // false means the timeout passed first.
    return QTest::qWaitFor([&] { return state() == expected; }, timeoutMs);
}

QStringList MainWindowDriver::statusLines() const
{
    QTextBrowser* browser = statusBrowser();
    // With no window there is no browser, so the list is empty and statusIndex gives -1.
    if (browser == nullptr)
        return {};
    return browser->toPlainText().split(QLatin1Char('\n'));
}

int MainWindowDriver::statusIndex(const QString& line, int from) const
{
    return statusLines().indexOf(line, from);
}

bool MainWindowDriver::waitForStatus(const QString& line, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return statusIndex(line) >= 0; }, timeoutMs);
}

QPushButton* MainWindowDriver::toggleButton() const
{
    return child<QPushButton>("m_togglePublishBtn");
}

ZegoMicrophoneButton* MainWindowDriver::micButton() const
{
    return child<ZegoMicrophoneButton>("m_audioDeviceEnable");
}

QComboBox* MainWindowDriver::deviceBox() const
{
    return child<QComboBox>("m_audioDeviceComboBox");
}

QComboBox* MainWindowDriver::bitrateBox() const
{
    return child<QComboBox>("m_audioBitrateComboBox");
}

QComboBox* MainWindowDriver::latencyBox() const
{
    return child<QComboBox>("m_latencyModeComboBox");
}

QSlider* MainWindowDriver::volumeSlider() const
{
    return child<QSlider>("m_audioDeviceVolumeSlider");
}

QString MainWindowDriver::volumeText() const
{
    return child<QLabel>("m_audioDeviceVolumeText")->text();
}

QTextBrowser* MainWindowDriver::statusBrowser() const
{
    return child<QTextBrowser>("m_statusTextBrowser");
}

QStringList MainWindowDriver::rows(QComboBox* box) const
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

WindowSwap::WindowSwap(bool loginWindows) : m_loginWindows(loginWindows)
{
    connect(AppContext::manager(), &VeskManager::sigVeskOnLogout, this, &WindowSwap::onLogout);
}

WindowSwap::~WindowSwap()
{
    // Whichever window is still alive is deleted; a null QPointer yields nullptr, and deleting
    // that does nothing.
    delete m_main.data();
    delete m_login.data();
}

void WindowSwap::start()
{
    m_login = new VeskPubLogin;
    connect(AppContext::manager(), &VeskManager::sigVeskOnLoginResponse, this,
            [this](int ret, const QString&) { onLoginResponse(ret); });
    m_login->move(60, 60);
    m_login->show();
}

VeskPubMain* WindowSwap::openMain()
{
    // A main window is built only once and reused; InitAudio and show run on every call.
    if (m_main.isNull()) {
        m_main = new VeskPubMain;
        m_main->move(60, 60);
    }
    m_main->InitAudio();
    m_main->show();
    return m_main;
}

void WindowSwap::onLoginResponse(int ret)
{
    // A nonzero result leaves the login window as it is.
    if (ret != 0)
        return;
    if (m_login) {
        m_login->close();
        m_login->deleteLater();
        // Cleared at once so login() reports null before the deferred delete runs.
        m_login = nullptr;
    }
    openMain();
}

void WindowSwap::onLogout()
{
    // Counted on every logout, even when no main window is open.
    ++m_logouts;
    if (m_main) {
        m_main->deleteLater();
        m_main->setAttribute(Qt::WA_DeleteOnClose);
        // Cleared so the next openMain builds a fresh window.
        m_main = nullptr;
    }
    // A new login window appears only when the swap handles login windows and none is alive.
    if (m_loginWindows && m_login.isNull()) {
        m_login = new VeskPubLogin;
        m_login->move(60, 60);
        m_login->show();
    }
}

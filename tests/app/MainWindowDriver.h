#pragma once

#include "VeskPubLogin.h"
#include "VeskPubMain.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QPushButton;
class QSlider;
class QTextBrowser;
class ZegoMicrophoneButton;

// Reads the main window as the user sees it: its state from the action button and the
// title, the status log, the device and volume controls.
class MainWindowDriver
{
public:
    explicit MainWindowDriver(QWidget* window = nullptr) : m_window(window) {}
    void setWindow(QWidget* window) { m_window = window; }
    QWidget* window() const { return m_window; }

    // "NotInRoom", "EnteringRoom", "InRoom", "CheckingMic", "ConnectingMedia", "Starting",
    // "Publishing", "Resuming", "Quitting"; anything else as the button's text and whether
    // it is enabled.
    QString state() const;
    bool waitForState(const QString& expected, int timeoutMs = 20000) const;

    QStringList statusLines() const;
    // The index of the first status line equal to `line` at or after `from`, else -1.
    int statusIndex(const QString& line, int from = 0) const;
    bool waitForStatus(const QString& line, int timeoutMs = 20000) const;

    QPushButton* toggleButton() const;
    ZegoMicrophoneButton* micButton() const;
    QComboBox* deviceBox() const;
    QComboBox* bitrateBox() const;
    QComboBox* latencyBox() const;
    QSlider* volumeSlider() const;
    QString volumeText() const;
    QTextBrowser* statusBrowser() const;
    QStringList rows(QComboBox* box) const;

    template <typename T> T* child(const char* name) const
    {
        return m_window ? m_window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

private:
    QPointer<QWidget> m_window;
};

// Stands in for the application shell's window swap: a successful login closes the login
// window and opens the main window (InitAudio, then show); the session's logout releases
// the main window and shows a new login window.
class WindowSwap : public QObject
{
public:
    // loginWindows: with false the swap handles only the main window (no login windows).
    explicit WindowSwap(bool loginWindows = true);
    ~WindowSwap() override;

    // Starts with a login window shown.
    void start();
    // Opens the main window at once, as after a login.
    VeskPubMain* openMain();

    VeskPubLogin* login() const { return m_login; }
    VeskPubMain* main() const { return m_main; }
    int logouts() const { return m_logouts; }

private:
    void onLoginResponse(int ret);
    void onLogout();

    bool m_loginWindows;
    QPointer<VeskPubLogin> m_login;
    QPointer<VeskPubMain> m_main;
    int m_logouts = 0;
};

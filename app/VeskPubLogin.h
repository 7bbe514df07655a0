#pragma once

#include <QMainWindow>

namespace Ui {
class VeskPubLogin;
}

// The frameless sign-in window. It hands account and password to the session manager,
// mirrors the chat-server connection on its login button and shows the login result;
// it pre-fills the account and credential of the last successful login.
class VeskPubLogin : public QMainWindow
{
    Q_OBJECT
public:
    explicit VeskPubLogin(QWidget* parent = nullptr);
    ~VeskPubLogin() override;

public slots:
    void OnLoginButtonClicked();

private slots:
    void OnVeskLoginResponse(int ret, QString errMsg);
    void OnVeskConnected();
    void OnVeskConnecting();
    void OnVeskDisconnected();

private:
    Ui::VeskPubLogin* ui;
};

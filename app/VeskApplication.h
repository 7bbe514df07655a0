#pragma once

#include <QApplication>
#include <QString>

class VeskPubLogin;
class VeskPubMain;

// The program's application object: it holds the one shown top-level window and swaps
// the login window and the main window when the session reports a login or a logout.
class VeskApplication : public QApplication
{
    Q_OBJECT
public:
    VeskApplication(int& argc, char** argv);
    ~VeskApplication() override;

    // Shows the login window and follows the session's login and logout.
    void start();

    void onLoginResponse(int ret, QString errMsg);
    void onLogout();

private:
    VeskPubLogin* loginWindow = nullptr;
    VeskPubMain* mainWindow = nullptr;
};

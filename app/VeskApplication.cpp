#include "VeskApplication.h"

#include "AppContext.h"
#include "VeskManager.h"
#include "VeskPubLogin.h"
#include "VeskPubMain.h"

#include <QEventLoopLocker>

VeskApplication::VeskApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// The windows are released with deleteLater by the swaps; whatever is left when the
// program ends goes with the process.
VeskApplication::~VeskApplication() = default;

void VeskApplication::start()
{
    // The login window connects to the login answer first, queued, in its constructor.
    loginWindow = new VeskPubLogin();
    VeskManager* manager = AppContext::manager();
    connect(manager, &VeskManager::sigVeskOnLoginResponse, this, &VeskApplication::onLoginResponse);
    connect(manager, &VeskManager::sigVeskOnLogout, this, &VeskApplication::onLogout);
    loginWindow->show();
}

void VeskApplication::onLoginResponse(int ret, QString errMsg)
{
    Q_UNUSED(errMsg) // the login window shows a failure itself
    if (ret != 0)
        return;
    // For a moment no window is shown. Closing the last shown window asks the loop to
    // quit; while this lock is held it does not, and when it goes the question is asked
    // again with the main window shown. Closing the login window later still ends the
    // program.
    QEventLoopLocker keepRunning;
    if (loginWindow) {
        loginWindow->close();
        loginWindow->deleteLater();
        loginWindow = nullptr;
    }
    if (!mainWindow)
        mainWindow = new VeskPubMain();
    mainWindow->InitAudio();
    mainWindow->show();
}

void VeskApplication::onLogout()
{
    // The main window may be hidden before its close ends; the login window is shown
    // before the loop may ask whether a window is left.
    QEventLoopLocker keepRunning;
    if (mainWindow) {
        mainWindow->deleteLater();
        mainWindow->setAttribute(Qt::WA_DeleteOnClose);
        mainWindow = nullptr;
    }
    if (!loginWindow)
        loginWindow = new VeskPubLogin();
    loginWindow->show();
}

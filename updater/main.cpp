#include "DeploySettings.h"
#include "InstallFolder.h"
#include "LogHandler.h"
#include "PatchFolder.h"
#include "ProcessWait.h"
#include "StepThread.h"
#include "UpdateApplier.h"
#include "VeskUpdater.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QThread>
#include <QWindow>

#include <chrono>
#include <functional>

namespace {

// The updater runs no event loop of its own: what its window needs to show is handled
// here while it waits, and by StepThread while a step works. User input is left alone.
void paintWindow()
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Shows the window and paints it once the display has mapped it (bounded).
void showPainted(QWidget& window)
{
    window.show();
    const QDeadlineTimer deadline(2000);
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && !deadline.hasExpired()) {
        paintWindow();
        QThread::msleep(10);
    }
    window.repaint();
    paintWindow();
}

// The main program hands over its process id and ends; its files are replaced only
// once it is gone, or after a bounded wait.
void waitForStarter(int argc, char** argv)
{
    if (argc < 2)
        return;
    bool ok = false;
    const qint64 pid = QString::fromLocal8Bit(argv[1]).toLongLong(&ok);
    if (!ok || pid <= 0 || pid == QCoreApplication::applicationPid())
        return;
    qDebug() << "waiting for process" << pid;
    const bool ended = ProcessWait::untilEnded(pid, std::chrono::seconds(10), paintWindow);
    qDebug() << "process" << pid << (ended ? "ended" : "still running");
}

} // namespace

int main(int argc, char** argv)
{
    LogHandler::storeMainThread();
    QCoreApplication::setApplicationName(QStringLiteral("VeskUpdater"));
    QCoreApplication::setOrganizationName(DeploySettings::instance().organization());
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.1"));
    qDebug() << "application" << QCoreApplication::applicationName() << "organization"
             << QCoreApplication::organizationName() << "applicationVersion"
             << QCoreApplication::applicationVersion();
    LogHandler::setUp(LogHandler::kUpdaterPattern);

    QApplication app(argc, argv);
    {
        VeskUpdater window(nullptr);
        showPainted(window);

        waitForStarter(argc, argv);
        UpdateApplier applier(InstallFolder::defaultPath(), UpdateApplier::defaultUnzipDir(),
                              PatchFolder::defaultPath());
        StepThread steps;
        applier.setStepRunner([&steps](const std::function<void()>& step) { steps.run(step); });
        applier.applyPendingUpdate();

        window.close();
        LogHandler::tearDown();
    }
    return 0;
}

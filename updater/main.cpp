#include "DeploySettings.h"
#include "InstallFolder.h"
#include "LogHandler.h"
#include "PatchFolder.h"
#include "ProcessWait.h"
#include "UpdateApplier.h"
#include "VeskUpdater.h"

#include <QApplication>
#include <QDebug>

#include <chrono>

namespace {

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
    const bool ended = ProcessWait::untilEnded(pid, std::chrono::seconds(10));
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

    auto* app = new QApplication(argc, argv);
    auto* window = new VeskUpdater(nullptr);
    window->show();

    waitForStarter(argc, argv);
    UpdateApplier(InstallFolder::defaultPath(), UpdateApplier::defaultUnzipDir(), PatchFolder::defaultPath())
        .applyPendingUpdate();

    window->close();
    LogHandler::tearDown();
    delete window;
    delete app;
    return 0;
}

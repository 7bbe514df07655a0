// VeskPublisher: sets the program up in a fixed order, runs the event loop and tears the
// program down again. Linux has no console code page to set and no separate GUI entry:
// main is the entry, and the program reads no command-line options.

#include "AppContext.h"
#include "CrashHandler.h"
#include "DeploySettings.h"
#include "DeviceId.h"
#include "FeedbackUpload.h"
#include "LogHandler.h"
#include "MemoryTuning.h"
#include "OutnetIpLookup.h"
#include "PacketCodec.h"
#include "PendingUpdate.h"
#include "ProgramVersion.h"
#include "ResourceImages.h"
#include "TempRoot.h"
#include "UpdateCheck.h"
#include "VersionNumbers.h"
#include "VeskApplication.h"
#include "WebTasks.h"

#include <QDate>
#include <QDebug>
#include <QDir>
#include <QSettings>
#include <QSslSocket>

#include <chrono>
#include <cstdlib>
#include <ctime>

#ifdef VESK_TEST_AUTOMATION
#include "TestAutomation.h"
#endif

namespace {

const char kVersion[] = VESK_VERSION;

// How long the exit waits for web task chains still running (an update download, a
// feedback upload, the IP lookup): they log and may post to the session manager.
constexpr std::chrono::seconds kWebTasksLimit{5};
// How long it then waits for the chains to wind down once their requests are cancelled.
constexpr std::chrono::seconds kWebTasksCancelLimit{2};

QString dumpFolder()
{
    const QString day = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    return TempRoot::filePath(QStringLiteral("veskpublishlogs/dump/%1").arg(day));
}

// Web chains still running log and post to the session manager: both must outlive them.
// A chain that waits on the network past the limit has its request cancelled.
void endWebTasks()
{
    if (WebTasks::waitForAll(kWebTasksLimit))
        return;
    qWarning() << "web tasks still running at exit:" << WebTasks::running();
    if (!WebTasks::cancelAll(kWebTasksCancelLimit))
        qWarning() << "web tasks still running after cancelling:" << WebTasks::running();
}

} // namespace

int main(int argc, char** argv)
{
    MemoryTuning::apply();
    LogHandler::storeMainThread();

    QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
    QCoreApplication::setOrganizationName(DeploySettings::instance().organization());
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    // Before the log handler: this line goes to the default output only.
    qDebug() << "applicationName" << QCoreApplication::applicationName() << "organization"
             << QCoreApplication::organizationName() << "version" << QCoreApplication::applicationVersion();

    LogHandler::setUp(LogHandler::kPublisherPattern);

    const QString dumps = dumpFolder();
    if (!dumps.isEmpty())
        QDir().mkpath(dumps);
    CrashHandler crashHandler;
    crashHandler.install(dumps);

    qDebug() << "SslSupport: " << QSslSocket::supportsSsl();
    qDebug() << "SslLibraryBuildVersion: " << QSslSocket::sslLibraryBuildVersionString();
    qDebug() << "SslLibraryRuntimeVersion: " << QSslSocket::sslLibraryVersionString();
    qDebug() << "app version" << QCoreApplication::applicationVersion();

    std::srand(static_cast<unsigned>(std::time(nullptr)));

    int result = 0;
    {
        QSettings deviceIni(DeviceId::settingsPath(), QSettings::IniFormat);
        const QByteArray deviceId = DeviceId::readOrCreate(deviceIni);

        const int clientVersion = versionToInt(QCoreApplication::applicationVersion());
        qDebug() << "int version" << clientVersion;
        PacketCodec::instance().setDeviceId(deviceId);
        PacketCodec::instance().setClientVersion(clientVersion);

        OutnetIpLookup::fetchOutnetIp();

        {
            VeskApplication app(argc, argv);
#ifdef VESK_TEST_AUTOMATION
            TestAutomation automation;
#endif
            AppContext::create();
            UpdateCheck::install(*AppContext::manager());
            FeedbackUpload::install(*AppContext::manager());

            // From the program's own folder, whatever the current directory is.
            QApplication::setWindowIcon(ResourceImages::windowIcon());
            qDebug() << QCoreApplication::applicationDirPath();
            qDebug() << QDir::currentPath();
            QCoreApplication::addLibraryPath(QCoreApplication::applicationDirPath());

            if (checkPendingUpdate()) {
                // The updater replaces the program; the global context ends with the process.
                result = 0;
                endWebTasks();
            } else {
                app.start();
                result = app.exec();
                endWebTasks();
                AppContext::destroy();
            }
            LogHandler::tearDown();
        }
    }
    return result;
}

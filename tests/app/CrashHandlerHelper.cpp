// Starts the way VeskPublisher does (names, log, crash handler), then crashes as told.
//
//   crashhandler_test_helper <kind> <dump folder> [--install-again <other folder>]
//
// Kinds: see CrashKinds.h.

#include "CrashHandler.h"
#include "CrashKinds.h"
#include "LogHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QString>

#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    LogHandler::storeMainThread();
    if (argc < 3)
        return 2;
    // Crashing on purpose must not leave core files behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0);

    QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.1.11"));
    LogHandler::setUp(LogHandler::kPublisherPattern);

    CrashHandler crashHandler;
    crashHandler.install(QString::fromLocal8Bit(argv[2]));
    if (argc >= 5 && std::strcmp(argv[3], "--install-again") == 0)
        crashHandler.install(QString::fromLocal8Bit(argv[4]));
    qDebug() << "about to crash";

    crashAs(argv[1]);
    LogHandler::tearDown();
    return 3;
}

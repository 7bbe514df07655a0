// A second instance of the program that signs in while the first one checks for updates:
// one update check on the install folder and patch folder given as arguments, as version
// 1.1.11, waited for with a bound. Prints whether the check started.
#include "UpdateCheck.h"
#include "WebTasks.h"

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationVersion(QStringLiteral("1.1.11"));
        UpdateCheck::Places places;
        places.installDir = QString::fromLocal8Bit(argv[1]);
        places.patchFolder = QString::fromLocal8Bit(argv[2]);
        const bool started = UpdateCheck::checkUpdate(places);
        std::printf("check started: %s\n", started ? "yes" : "no");
        std::fflush(stdout);
        WebTasks::waitForAll(std::chrono::seconds(20));
    }
    return 0;
}

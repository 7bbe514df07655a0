// A program that ends while a web task still waits on the network, as VeskPublisher does
// when it is closed during a hanging upload: it waits a while for its tasks, gives up and
// returns from main. Argument: "ip" (the outward-IP lookup) or "upload" (a feedback run).
#include "FeedbackUpload.h"
#include "OutnetIpLookup.h"
#include "WebTasks.h"

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    const QString what = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    {
        QCoreApplication app(argc, argv);
        if (what == QLatin1String("ip")) {
            OutnetIpLookup::fetchOutnetIp();
        } else if (what == QLatin1String("upload")) {
            WebTasks::run(pplx::create_task([] {
                FeedbackUpload::uploadLogAndFeedback(QStringLiteral("x"), VeskAuthInfo(),
                                                     QStringLiteral("token"));
            }));
        } else {
            return 2;
        }
        const bool ended = WebTasks::waitForAll(std::chrono::seconds(1));
        std::printf("tasks left at exit: %d\n", ended ? 0 : 1);
        std::fflush(stdout);
    }
    return 0;
}

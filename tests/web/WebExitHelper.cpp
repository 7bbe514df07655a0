// A program that ends while a web task still waits on the network, as VeskPublisher does
// when it is closed during a hanging upload: it waits a while for its tasks, gives up and
// returns from main. Argument: "ip" (the outward-IP lookup), "upload" (a feedback run) or
// "tls" (a task that uses OpenSSL before its wait and again once the wait is cancelled, as
// a request winding down does).
#include "FeedbackUpload.h"
#include "OutnetIpLookup.h"
#include "WebTasks.h"

#include <QCoreApplication>
#include <QString>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <future>

namespace {

bool digestWorks()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return EVP_Digest("x", 1, digest, &length, EVP_sha256(), nullptr) == 1;
}

void useOpenSslAroundTheCancel()
{
    const bool before = digestWorks();
    const pplx::cancellation_token token = WebTasks::cancellation();
    std::promise<void> cancelled;
    const auto registration = token.register_callback([&cancelled] { cancelled.set_value(); });
    cancelled.get_future().wait_for(std::chrono::seconds(30));
    token.deregister_callback(registration);
    std::printf("OpenSSL before the wait: %s, after the cancel: %s\n", before ? "works" : "fails",
                digestWorks() ? "works" : "fails");
    std::fflush(stdout);
}

} // namespace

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
        } else if (what == QLatin1String("tls")) {
            WebTasks::run(pplx::create_task(useOpenSslAroundTheCancel));
        } else {
            return 2;
        }
        const bool ended = WebTasks::waitForAll(std::chrono::seconds(1));
        std::printf("tasks left at exit: %d\n", ended ? 0 : 1);
        std::fflush(stdout);
    }
    return 0;
}

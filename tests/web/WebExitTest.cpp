#include "ChildProcess.h"
#include "FeedbackFiles.h"
#include "WebServer.h"

#include <QDir>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

const QString kHelper = QStringLiteral(WEB_EXIT_HELPER);

// A program that ends while one of its requests hangs still ends: the request is cancelled
// before the task pool stops, instead of waiting for a pool that no longer runs.
TEST(WebExitTest, AProgramEndsWhileARequestHangs)
{
    struct Case
    {
        const char* what;
        QString path;
    };
    const Case cases[] = {{"ip", QStringLiteral("/ip")}, {"upload", QStringLiteral("/")}};
    WebServer server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server.failNext(c.path, QJsonObject{{"kind", "hang"}}, 0));
        const ChildResult result = ChildProcess::run(kHelper, {QString::fromLatin1(c.what)}, {}, 30000);
        EXPECT_TRUE(result.finished) << result.output.toStdString();
        EXPECT_FALSE(result.signaled) << result.signal;
        EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
        EXPECT_TRUE(result.output.contains("tasks left at exit: 1")) << result.output.toStdString();
        ASSERT_TRUE(server.clearFaults());
    }
    // The cancelled upload removed its zip on its way out.
    EXPECT_TRUE(QDir(FeedbackFiles::zipFolder()).entryList(QDir::Files).isEmpty());
}

// OpenSSL frees its state in an exit handler of its own. A request cancelled at exit still
// uses it while it winds down (closing its TLS connection), so that handler must come after
// the cancel and the wait for the chains, even when OpenSSL was first used by the chain.
TEST(WebExitTest, OpenSslOutlastsTheChainsCancelledAtExit)
{
    const ChildResult result = ChildProcess::run(kHelper, {QStringLiteral("tls")}, {}, 30000);
    ASSERT_TRUE(result.finished) << result.output.toStdString();
    EXPECT_FALSE(result.signaled) << result.signal;
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    EXPECT_TRUE(result.output.contains("tasks left at exit: 1")) << result.output.toStdString();
    EXPECT_TRUE(result.output.contains("OpenSSL before the wait: works, after the cancel: works"))
        << result.output.toStdString();
}

} // namespace

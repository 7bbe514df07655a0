/*
 * Tests the outward-IP lookup against the local web server by reading only what it logs. A good
 * echo comes out as one block framed by the Begin and End debug lines: the echoed text on one
 * quoted line, then the host name and each network interface. Failures come out either as a
 * warning followed by a block with the fallback text, or as one failure line alone. Each case runs
 * a lookup to its end through WebTasks, and the fixture's LogCapture collects every line. TearDown
 * drops any delay override, so a shortened deadline cannot reach later tests.
 */
#include "OutnetIpLookup.h"

#include "DelaySettings.h"
#include "DeploySettings.h"
#include "HttpsClientConfig.h"
#include "LocalPort.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "WebServer.h"
#include "WebTasks.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kBegin = QStringLiteral("D DebugInfo --- NetworkInfo -- Begin");
const QString kEnd = QStringLiteral("D DebugInfo --- NetworkInfo -- End");

class OutnetIpLookupTest : public ::testing::Test
{
protected:
    // Every case gets a 4 s client timeout, well inside the 30 s that lookUp waits for all tasks.
    void SetUp() override { HttpsClientConfig::setTimeout(4s); }
    void TearDown() override
    {
        qunsetenv("VESK_DELAYS");
        DelaySettings::reload();
    }

    // The service's deploy.ini with another IP-echo address.
    static void useIpEcho(const QString& url)
    {
        // Writes a deploy.ini under the test home that has only the ipecho section, then points
        // VESK_DEPLOY_INI at it and reloads, so the next lookup reads this URL.
        const QString ini = QDir(TestEnvironment::home()).filePath(QStringLiteral("deploy.ini"));
        QFile file(ini);
        // An ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[ipecho]\nurl=%1\n").arg(url).toUtf8());
        file.close();
        qputenv("VESK_DEPLOY_INI", QFile::encodeName(ini));
        DeploySettings::instance().reload();
    }

    // Runs one lookup to its end.
    void lookUp()
    {
        // fetchOutnetIp only starts the request, so the wait is what makes the whole result reach
        // the log before the checks.
        OutnetIpLookup::fetchOutnetIp();
        ASSERT_TRUE(WebTasks::waitForAll(30s));
    }

    LogCapture log;
};

TEST_F(OutnetIpLookupTest, TheEchoedAddressAndTheNetworkGoIntoOneBlock)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    // A page that answers with more than one line still gives one log line.
    ASSERT_TRUE(server.setIpText(QStringLiteral("203.0.113.7\nD forged\\line")));
    lookUp();

    const QStringList lines = log.levelLines();
    const int begin = lines.indexOf(kBegin);
    ASSERT_GE(begin, 0) << lines.join('\n').toStdString();
    // The echoed text is quoted and escaped on one debug line, so its newline appears as
    // backslash-n and its backslash is doubled, and no separate "D forged" entry can appear.
    EXPECT_EQ(lines.value(begin + 1), QStringLiteral("D \"203.0.113.7\\nD forged\\\\line\""));
    EXPECT_TRUE(lines.value(begin + 2).startsWith(QStringLiteral("D Local host name: \"")));
    // The loopback interface is found by its address line, searched from the block's start. The
    // device and hardware lines come just before it, and netmask and broadcast just after.
    const int loopback = lines.indexOf(QStringLiteral("D IP address： \"127.0.0.1\""), begin);
    ASSERT_GT(loopback, begin);
    EXPECT_TRUE(lines.value(loopback - 1).startsWith(QStringLiteral("D HardwareAddress: ")));
    EXPECT_TRUE(lines.value(loopback - 2).startsWith(QStringLiteral("D Device: ")));
    EXPECT_EQ(lines.value(loopback + 1), QStringLiteral("D Netmask: \"255.0.0.0\""));
    EXPECT_TRUE(lines.value(loopback + 2).startsWith(QStringLiteral("D Broadcast: \"")));
    EXPECT_GT(lines.indexOf(kEnd), loopback);
    EXPECT_FALSE(log.contains(QStringLiteral("Fail to get Outnet Ip")));
}

// Answers that are not the address, and answers that never arrive whole.
TEST_F(OutnetIpLookupTest, OtherAnswersGiveTheFallbackOrOnlyAFailureLine)
{
    struct Case
    {
        const char* name;
        QJsonObject fault;
        QString firstLine; // the line before the block, or the only line
        QString text;      // the block's text line; empty: no block
    };
    const QString noAnswer = QStringLiteral("D fail to get outnet ip:");
    const QString unknown = QStringLiteral("D \"Unkonwn Outnet Ip.\"");
    // Status faults log a warning with the code and still give the block with the fallback text.
    // Connection faults, an endless head and a drip past the deadline give only the failure line.
    // An endless page of '7' is cut to exactly kBodyLimit characters.
    const Case cases[] = {
        {"403", {{"kind", "status"}, {"status", 403}}, "W Fail to get Outnet Ip, 403", unknown},
        {"500 with an endless body",
         {{"kind", "huge"}, {"status", 500}, {"size", 1099511627776.0}},
         "W Fail to get Outnet Ip, 500",
         unknown},
        {"endless page",
         {{"kind", "huge"}, {"size", 1099511627776.0}, {"fill", "7"}},
         kBegin,
         QStringLiteral("D \"") + QString(int(OutnetIpLookup::kBodyLimit), '7') + QStringLiteral("\"")},
        {"hang", {{"kind", "hang"}}, noAnswer, QString()},
        {"reset", {{"kind", "reset"}}, noAnswer, QString()},
        {"cut short", {{"kind", "truncate"}, {"send_bytes", 3}}, noAnswer, QString()},
        // The redirect is the answer; its target is never asked.
        {"redirect to an endless body",
         {{"kind", "redirect"}, {"location", "/big"}},
         "W Fail to get Outnet Ip, 302",
         unknown},
        {"endless head",
         {{"kind", "headers"}, {"size", 3e9}},
         noAnswer + " answer head larger than",
         QString()},
        {"drip past the deadline",
         {{"kind", "drip"}, {"drip_bytes", 1}, {"interval_ms", 400}},
         noAnswer,
         QString()},
    };
    // The drip case sends one byte every 400 ms, so a 2000 ms web deadline ends it long before a
    // whole answer arrives; TearDown clears the variable again.
    qputenv("VESK_DELAYS", QByteArray(DelaySettings::kWebDeadline) + "=2000");
    DelaySettings::reload();
    WebServer server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    // /big is given an endless body up front; the check after the loop shows no redirect was
    // followed to it.
    ASSERT_TRUE(server.failNext(QStringLiteral("/big"), {{"kind", "huge"}, {"size", 3e9}}, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.failNext(QStringLiteral("/ip"), c.fault));
        // Only the lines of this lookup are checked: the count taken before it is the offset into
        // the level lines that follow.
        const int from = log.lines().size();
        lookUp();
        const QStringList lines = log.levelLines().mid(from);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.at(0).startsWith(c.firstLine)) << lines.join('\n').toStdString();
        if (c.text.isEmpty()) {
            EXPECT_FALSE(lines.contains(kBegin));
            // A failure without a block must be exactly one line.
            EXPECT_EQ(lines.size(), 1);
        } else {
            const int begin = lines.indexOf(kBegin);
            ASSERT_GE(begin, 0);
            EXPECT_EQ(lines.value(begin + 1), c.text);
            EXPECT_TRUE(lines.contains(kEnd));
        }
    }
    EXPECT_TRUE(server.requests(QStringLiteral("/big")).isEmpty());
}

// The echo page is asked over HTTPS only: the head of its answer is bounded in the TLS layer.
TEST_F(OutnetIpLookupTest, AnHttpAddressIsRefused)
{
    // The refusal comes from the scheme alone and is the only line logged.
    useIpEcho(QStringLiteral("http://127.0.0.1:%1/ip").arg(LocalPort::closed()));
    lookUp();
    const QStringList lines = log.levelLines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.at(0).startsWith(
        QStringLiteral("D fail to get outnet ip: ipecho/url is not an https address: http://")));
}

TEST_F(OutnetIpLookupTest, ARefusedConnectionLogsOnlyTheFailure)
{
    // Over https the connection to the closed port fails, and only the failure line is logged,
    // with no fallback block.
    useIpEcho(QStringLiteral("https://127.0.0.1:%1/ip").arg(LocalPort::closed()));
    lookUp();
    const QStringList lines = log.levelLines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("D fail to get outnet ip: ")));
}

} // namespace

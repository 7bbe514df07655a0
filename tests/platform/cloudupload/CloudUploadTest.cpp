/*
 * Exercises the upload layer's file-put call against a local HTTPS WebServer. Each test starts the
 * server with one accepted token, points the transport at the server's base URL and test CA, and
 * sets up the global state and a client; TearDown releases them in reverse order. Tests write
 * files to the temp folder, call put, and compare the error code and returned key with what the
 * server recorded. failNext queues a fault that shapes the next answer on a path, and clearFaults
 * removes the queued faults between cases.
 */
#include "CloudUpload.h"

#include "LocalPort.h"
#include "WebServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/resource.h>

namespace {

const QString kToken = QStringLiteral("upload-test-token");
// Passed as the transport's timeout value on every useHost call. A deadline is given separately.
constexpr long kTimeoutMs = 4000;

// A started upload service that accepts kToken, the layer pointed at it, and one client.
class CloudUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
        ASSERT_TRUE(server.setAcceptedTokens({kToken}));
        useHost(server.baseUrl(), server.caFile());
        Qiniu_Global_Init(-1);
        // Setting this back to 0 makes puts fail at setup, as
        // LocalProblemsAreReportedWithoutSending shows.
        Qiniu_Use_Zone_Huanan(1);
        Qiniu_Client_InitNoAuth(&client, 1024);
    }

    void TearDown() override
    {
        Qiniu_Client_Cleanup(&client);
        Qiniu_Global_Cleanup();
    }

    static void useHost(const QString& host, const QString& caFile, long deadlineMs = 0)
    {
        // Both byte arrays live until the set call returns, so the pointers placed in the struct
        // stay valid for that call.
        const QByteArray hostBytes = host.toUtf8();
        const QByteArray caBytes = QFile::encodeName(caFile);
        const Qiniu_Transport transport{
            hostBytes.constData(), caFile.isEmpty() ? nullptr : caBytes.constData(), kTimeoutMs, deadlineMs};
        Qiniu_Set_Transport(&transport);
    }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir::temp().filePath(name);
        QFile file(path);
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    Qiniu_Error put(const QString& path, const QString& token = kToken, const char* key = nullptr)
    {
        const QByteArray tokenBytes = token.toUtf8();
        const QByteArray pathBytes = QFile::encodeName(path);
        Qiniu_Rio_PutExtra extra{};
        // Every call writes into the shared ret, so each test reads ret.key right after its own
        // put.
        return Qiniu_Rio_PutFile(&client, &ret, tokenBytes.constData(), key, pathBytes.constData(), &extra);
    }

    // The most memory this process has held so far.
    static std::uint64_t peakResidentBytes()
    {
        struct rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        // ru_maxrss is reported in kilobytes on Linux, hence the factor of 1024.
        return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    }

    WebServer server;
    Qiniu_Client client{};
    Qiniu_Rio_PutRet ret{};
};

TEST_F(CloudUploadTest, StoresTheFileAsAFormAndGivesBackTheKey)
{
    // The file contains CR LF and a line starting with two dashes, like a multipart boundary. The
    // hash comparison below shows these bytes arrived as plain data.
    const QByteArray bytes =
        QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0') + QByteArray("\r\n--x\r\n", 7);
    const Qiniu_Error error = put(writeFile(QStringLiteral("20240105093000.zip"), bytes));
    ASSERT_EQ(error.code, 200) << error.message;
    ASSERT_NE(ret.key, nullptr);

    const QJsonArray uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1);
    const QJsonObject upload = uploads.at(0).toObject();
    EXPECT_EQ(upload.value("token").toString(), kToken);
    EXPECT_EQ(upload.value("file_name").toString(), QStringLiteral("20240105093000.zip"));
    // With no chosen key, only the file and token fields reach the server.
    EXPECT_EQ(upload.value("fields").toArray(),
              QJsonArray({QStringLiteral("file"), QStringLiteral("token")}));
    EXPECT_EQ(upload.value("sha256").toString(),
              QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(QString::fromUtf8(ret.key), upload.value("key").toString());
}

TEST_F(CloudUploadTest, ALargeFileIsSentWithoutBeingHeldInMemory)
{
    constexpr int kChunk = 1 << 20;
    // 60 chunks of 1 MiB make a 60 MiB file. The check below allows growth of less than a third of
    // that, 20 MiB.
    constexpr int kChunks = 60;
    const QString path = QDir::temp().filePath(QStringLiteral("large.zip"));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray chunk(kChunk, '\0');
        for (int i = 0; i < kChunks; ++i) {
            // Changing the letter from chunk to chunk means the chunks are not all alike, so the
            // hash depends on their order.
            chunk.fill(char('a' + i % 26));
            ASSERT_EQ(file.write(chunk), kChunk);
            hash.addData(chunk);
        }
    }

    const std::uint64_t before = peakResidentBytes();
    const Qiniu_Error error = put(path);
    // Marked maybe_unused because the check that reads it is compiled out under the address
    // sanitizer.
    [[maybe_unused]] const std::uint64_t growth = peakResidentBytes() - before;
    ASSERT_EQ(error.code, 200) << error.message;
    const QJsonArray uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads.at(0).toObject().value("sha256").toString(),
              QString::fromLatin1(hash.result().toHex()));
#if !defined(__SANITIZE_ADDRESS__)
    // Read while it is sent: only a small part of the file is ever in memory. (The address
    // sanitizer keeps freed blocks resident in its quarantine, so there the peak tells nothing.)
    EXPECT_LT(growth, std::uint64_t(kChunk) * kChunks / 3) << growth;
#endif
}

TEST_F(CloudUploadTest, SendsAGivenKeyAndKeepsEveryKeyUntilCleanup)
{
    const QString path = writeFile(QStringLiteral("a.zip"), "first");
    ASSERT_EQ(put(path, kToken, "feedback/chosen.zip").code, 200);
    // Kept across the second put, to show the first key is still readable until the client is
    // cleaned up.
    const char* first = ret.key;
    ASSERT_EQ(put(path).code, 200);

    EXPECT_STREQ(first, "feedback/chosen.zip");
    const QJsonArray uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 2);
    // Only the first upload carried a chosen key, so only it lists a key field.
    EXPECT_EQ(uploads.at(0).toObject().value("fields").toArray(),
              QJsonArray({QStringLiteral("file"), QStringLiteral("key"), QStringLiteral("token")}));
    EXPECT_EQ(QString::fromUtf8(ret.key), uploads.at(1).toObject().value("key").toString());
}

TEST_F(CloudUploadTest, RefusedTokensGiveTheHttpStatus)
{
    const QString path = writeFile(QStringLiteral("a.zip"), "bytes");
    // An empty token is refused in the same way as an expired one: 401 and no key.
    for (const QString& token : {QStringLiteral("expired"), QString()}) {
        SCOPED_TRACE(token.toStdString());
        EXPECT_EQ(put(path, token).code, 401);
        EXPECT_EQ(ret.key, nullptr);
    }
    EXPECT_TRUE(server.uploads().isEmpty());
}

// Answers that arrive but cannot be used, and answers that never arrive whole.
TEST_F(CloudUploadTest, UnusableOrMissingAnswersAreFailures)
{
    struct Case
    {
        const char* name;
        QJsonObject fault;
        int code;
    };
    // Each case pairs a fault for the next request to / with the code put must return. Unusable
    // 200 answers give the answer error, refused statuses pass through, and broken or stalled
    // connections give the transport error.
    const Case cases[] = {
        {"200 without key", {{"kind", "body"}, {"body", "{\"hash\":\"Fq\"}"}}, Qiniu_Err_Answer},
        {"200 with empty key", {{"kind", "body"}, {"body", "{\"key\":\"\"}"}}, Qiniu_Err_Answer},
        {"200 with a number as key", {{"kind", "body"}, {"body", "{\"key\":7}"}}, Qiniu_Err_Answer},
        {"200 not JSON", {{"kind", "body"}, {"body", "stored"}}, Qiniu_Err_Answer},
        // The JSON parser throws for this escape even when asked for an error code.
        {"200 with two high surrogates in the key",
         {{"kind", "body"}, {"body", "{\"key\":\"a\\ud83d\\ud83d\"}"}},
         Qiniu_Err_Answer},
        {"200 cut short", {{"kind", "truncate"}, {"send_bytes", 5}}, Qiniu_Err_Answer},
        {"200 endless", {{"kind", "huge"}, {"size", 1099511627776.0}, {"fill", "{"}}, Qiniu_Err_Answer},
        {"refused with huge body", {{"kind", "huge"}, {"size", 1099511627776.0}, {"status", 403}}, 403},
        {"server error", {{"kind", "status"}, {"status", 503}}, 503},
        {"hang", {{"kind", "hang"}}, Qiniu_Err_Transport},
        {"reset", {{"kind", "reset"}}, Qiniu_Err_Transport},
        {"closed", {{"kind", "close"}}, Qiniu_Err_Transport},
        // Never followed: the redirect is the answer.
        {"redirect to an endless body", {{"kind", "redirect"}, {"location", "/big"}}, 302},
        {"endless head", {{"kind", "headers"}, {"size", 3e9}}, Qiniu_Err_Transport},
        {"answer dripping past the deadline",
         {{"kind", "drip"}, {"drip_bytes", 1}, {"interval_ms", 400}},
         Qiniu_Err_Answer},
    };
    // Sets a 2000 ms deadline. The drip case, at one byte every 400 ms, cannot deliver its answer
    // before it expires.
    useHost(server.baseUrl(), server.caFile(), 2000);
    const QString path = writeFile(QStringLiteral("a.zip"), "bytes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Re-armed for every case, so a redirect that was followed would show up in the /big
        // request log checked after the loop.
        ASSERT_TRUE(server.failNext(QStringLiteral("/big"), {{"kind", "huge"}, {"size", 3e9}}, 0));
        ASSERT_TRUE(server.failNext(QStringLiteral("/"), c.fault));
        const Qiniu_Error error = put(path);
        EXPECT_EQ(error.code, c.code) << error.message;
        EXPECT_EQ(ret.key, nullptr);
        // Clears both queued faults, including the unused one on /big, before the next case.
        ASSERT_TRUE(server.clearFaults());
    }
    EXPECT_TRUE(server.requests(QStringLiteral("/big")).isEmpty());
}

TEST_F(CloudUploadTest, CertificatesAreAlwaysChecked)
{
    const QString path = writeFile(QStringLiteral("a.zip"), "bytes");
    // Without the test CA the service's certificate is not trusted.
    useHost(server.baseUrl(), QString());
    EXPECT_EQ(put(path).code, Qiniu_Err_Transport);
    EXPECT_TRUE(server.uploads().isEmpty());
}

TEST_F(CloudUploadTest, LocalProblemsAreReportedWithoutSending)
{
    EXPECT_EQ(put(QDir::temp().filePath(QStringLiteral("missing.zip"))).code, Qiniu_Err_File);
    // A folder path is refused as a file too.
    EXPECT_EQ(put(QDir::tempPath()).code, Qiniu_Err_File);

    const QString path = writeFile(QStringLiteral("a.zip"), "bytes");
    // A plain http URL fails at setup, and so does the empty host below.
    useHost(QStringLiteral("http://127.0.0.1:%1").arg(server.port()), server.caFile());
    EXPECT_EQ(put(path).code, Qiniu_Err_Setup);
    useHost(QString(), server.caFile());
    EXPECT_EQ(put(path).code, Qiniu_Err_Setup);

    useHost(server.baseUrl(), server.caFile());
    Qiniu_Use_Zone_Huanan(0);
    EXPECT_EQ(put(path).code, Qiniu_Err_Setup);
    Qiniu_Use_Zone_Huanan(1);

    // After global cleanup a put fails at setup. Init runs again so that TearDown's cleanup
    // follows an init as in every other test.
    Qiniu_Global_Cleanup();
    EXPECT_EQ(put(path).code, Qiniu_Err_Setup);
    Qiniu_Global_Init(-1);

    // None of the failures above reached the server.
    EXPECT_TRUE(server.requests(QStringLiteral("/")).isEmpty());
}

TEST_F(CloudUploadTest, ARefusedConnectionIsATransportFailure)
{
    // The port comes from LocalPort::closed, which this test expects to refuse the connection.
    useHost(QStringLiteral("https://127.0.0.1:%1").arg(LocalPort::closed()), server.caFile());
    EXPECT_EQ(put(writeFile(QStringLiteral("a.zip"), "bytes")).code, Qiniu_Err_Transport);
}

} // namespace

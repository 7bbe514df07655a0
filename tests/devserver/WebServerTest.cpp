/*
 * Checks a WebServer over HTTPS, using Qt's network stack and raw QSslSocket exchanges that trust
 * the server's own CA. The tests cover the deployment settings start() writes, the update JSON and
 * its patch with a matching MD5, the IP echo's header checks, and one-shot scripted statuses. They
 * also cover recorded uploads and reports, and how a chat DevServer and a WebServer share one
 * state directory. Each fixture test starts the server in SetUp. The helpers block on a local
 * event loop or socket waits of at most 20 s.
 */
#include "WebServer.h"

#include "DeploySettings.h"
#include "DevServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// status stays 0 when no HTTP response arrived. error is TimeoutError when the helper's own 20 s
// limit ran out first.
struct Reply
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

class WebServerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.errorString().toStdString(); }

    // A GET through Qt's HTTP stack that trusts the service's CA and checks the host name.
    Reply get(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers = {})
    {
        // The server's CA is added to the default set rather than replacing it. Qt checks the host
        // name against the certificate by default.
        QNetworkRequest request{QUrl(url)};
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(ssl.caCertificates() + server.caCertificates());
        request.setSslConfiguration(ssl);
        for (const auto& header : headers)
            request.setRawHeader(header.first, header.second);
        QNetworkReply* reply = manager.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        Reply out;
        // A reply still running after the local loop ends is treated as a time-out.
        out.error = reply->isFinished() ? reply->error() : QNetworkReply::TimeoutError;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        // Aborting a reply that is still running stops it from finishing later on the shared
        // manager.
        reply->abort();
        reply->deleteLater();
        return out;
    }

    WebServer server;
    QNetworkAccessManager manager;
};

// One request over a plain QSslSocket; returns everything the service sent until it closed.
QByteArray rawExchange(quint16 port, const QList<QSslCertificate>& ca, const QByteArray& request,
                       QString* tlsError = nullptr)
{
    // Only the given CA list is trusted, not the system set, so an empty list makes the handshake
    // fail and fills tlsError.
    QSslSocket socket;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(ca);
    socket.setSslConfiguration(ssl);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForEncrypted(20000)) {
        if (tlsError)
            *tlsError = socket.errorString();
        return QByteArray();
    }
    socket.write(request);
    QByteArray out;
    // The loop relies on the request's Connection: close to end. The final readAll picks up bytes
    // that arrived together with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(20000))
        out += socket.readAll();
    return out + socket.readAll();
}

TEST_F(WebServerTest, PointsTheDeploymentSettingsAtTheService)
{
    EXPECT_NE(server.port(), 0);
    EXPECT_NE(server.controlPort(), 0);
    EXPECT_EQ(server.baseUrl(), QStringLiteral("https://127.0.0.1:%1").arg(server.port()));
    EXPECT_EQ(DeploySettings::filePath(), server.deployIni());
    const DeploySettings& deploy = DeploySettings::instance();
    EXPECT_EQ(deploy.apiBaseUrl(), server.baseUrl());
    EXPECT_EQ(deploy.ipEchoUrl(), server.ipUrl());
    EXPECT_EQ(deploy.uploadHost(), server.baseUrl());
    EXPECT_EQ(deploy.tlsCaFile(), server.caFile());
    EXPECT_TRUE(QDir::isAbsolutePath(server.caFile()));
    EXPECT_EQ(server.caCertificates().size(), 1);
    EXPECT_EQ(QFile::permissions(server.stateDir() + QStringLiteral("/ca-key.pem")) & 0077, 0);
}

TEST_F(WebServerTest, ServesTheUpdateConfigurationAndItsPatchOverVerifiedHttps)
{
    // The config's "url" field points at the patch, and the MD5 of the downloaded body must equal
    // the config's hex "md5" value.
    const Reply config = get(server.url(QStringLiteral("/static/pcupdate.json")));
    ASSERT_EQ(config.error, QNetworkReply::NoError) << config.status;
    const QJsonObject object = QJsonDocument::fromJson(config.body).object();
    EXPECT_FALSE(object.value(QStringLiteral("newest")).toString().isEmpty());
    const Reply patch = get(object.value(QStringLiteral("url")).toString());
    ASSERT_EQ(patch.status, 200);
    EXPECT_EQ(QCryptographicHash::hash(patch.body, QCryptographicHash::Md5).toHex(),
              object.value(QStringLiteral("md5")).toString().toLatin1());

    // publishPatch replaces the served patch and repoints the config's url. The body is 4 + 18 =
    // 22 bytes, which is the size expected back.
    ASSERT_TRUE(server.publishPatch(QStringLiteral("1.2.0"),
                                    QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'),
                                    QStringLiteral("/dl/p.zip")));
    EXPECT_EQ(server.updateConfig().value(QStringLiteral("url")).toString(),
              server.url(QStringLiteral("/dl/p.zip")));
    EXPECT_EQ(get(server.url(QStringLiteral("/dl/p.zip"))).body.size(), 22);
    EXPECT_EQ(server.requests(QStringLiteral("/dl/p.zip")).size(), 1);
}

TEST_F(WebServerTest, IpEchoChecksItsHeadersAndTheCertificateNeedsTheTestCa)
{
    // The raw request carries exactly the headers the echo requires, plus Connection: close so
    // that rawExchange reads until the close.
    const QByteArray request = "GET /ip HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.54.0\r\n"
                               "accept-language: zh-CN,zh;q=0.9\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(server.setIpText(QStringLiteral("203.0.113.7")));
    const QByteArray answer = rawExchange(server.port(), server.caCertificates(), request);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 ")) << answer.constData();
    // The answer must end with the blank line and then exactly the text set by setIpText, with
    // nothing after it.
    EXPECT_TRUE(answer.endsWith("\r\n\r\n203.0.113.7")) << answer.constData();

    const Reply refused = get(server.ipUrl(), {{"User-Agent", "curl/7.54.0"}});
    EXPECT_EQ(refused.status, 403);

    QString tlsError;
    // With no CA trusted, the handshake fails: nothing is exchanged and the error text is set.
    EXPECT_TRUE(rawExchange(server.port(), {}, request, &tlsError).isEmpty());
    EXPECT_FALSE(tlsError.isEmpty());
}

TEST_F(WebServerTest, ScriptedStatusAppliesToTheNextRequestOnly)
{
    const QString path = QStringLiteral("/static/pcupdate.json");
    // The scripted status and body apply to one request. The following request gets the normal
    // 200, and the request log records which fault the first one got.
    ASSERT_TRUE(server.failNext(path, {{QStringLiteral("kind"), QStringLiteral("status")},
                                       {QStringLiteral("status"), 503},
                                       {QStringLiteral("body"), QStringLiteral("busy")}}));
    const Reply failed = get(server.url(path));
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body, QByteArray("busy"));
    EXPECT_EQ(get(server.url(path)).status, 200);

    const QJsonArray seen = server.requests(path);
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen.at(0).toObject().value(QStringLiteral("fault")).toString(), QStringLiteral("status"));
    EXPECT_EQ(seen.at(0).toObject().value(QStringLiteral("status")).toInt(), 503);
    // An unknown kind is rejected instead of being stored.
    EXPECT_FALSE(server.failNext(path, {{QStringLiteral("kind"), QStringLiteral("no-such-kind")}}));
}

TEST_F(WebServerTest, UploadsAndReportsAreRecorded)
{
    ASSERT_TRUE(server.setAcceptedTokens({QStringLiteral("tok-1")}));
    EXPECT_EQ(server.acceptedTokens(), QStringList{QStringLiteral("tok-1")});

    // Unlike get(), this helper trusts only the server's CA and does not abort a reply left
    // running after 20 s. It returns 0 when no status arrived.
    auto post = [this](const QString& path, const QByteArray& type, const QByteArray& body) {
        QNetworkRequest request{QUrl(server.url(path))};
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(server.caCertificates());
        request.setSslConfiguration(ssl);
        request.setHeader(QNetworkRequest::ContentTypeHeader, type);
        QNetworkReply* reply = manager.post(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status;
    };
    // The form has a token field matching the accepted token and a file part named logs.zip. Its
    // content "not a zip" is 9 bytes; the CRLF before the closing boundary does not count toward
    // the file size.
    const QByteArray form =
        "--xyz\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\ntok-1\r\n"
        "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logs.zip\"\r\n\r\n"
        "not a zip\r\n--xyz--\r\n";
    EXPECT_EQ(post(QStringLiteral("/"), "multipart/form-data; boundary=xyz", form), 200);
    // The test waits until the server has recorded the upload before reading uploads().
    ASSERT_TRUE(server.waitForUploads(1));
    const QJsonObject upload = server.uploads().at(0).toObject();
    EXPECT_EQ(upload.value(QStringLiteral("file_name")).toString(), QStringLiteral("logs.zip"));
    EXPECT_EQ(upload.value(QStringLiteral("size")).toInt(), 9);
    EXPECT_TRUE(upload.value(QStringLiteral("path")).toString().startsWith(server.uploadsDir()));

    // The JSON body is recorded parsed, under "report", so it is compared as an object.
    EXPECT_EQ(post(QStringLiteral("/p/diagnostic/feedback.do"), "application/json", R"({"content":"hi"})"),
              200);
    ASSERT_TRUE(server.waitForReports(1));
    EXPECT_EQ(server.reports().at(0).toObject().value(QStringLiteral("report")).toObject(),
              (QJsonObject{{QStringLiteral("content"), QStringLiteral("hi")}}));
}

TEST(WebServerSharedState, SharesOneDeployIniWithTheChatService)
{
    // Both services use the same state directory, created under TMPDIR, so they write one
    // deployment file.
    QTemporaryDir dir(qEnvironmentVariable("TMPDIR") + QStringLiteral("/shared-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    DevServer chat(dir.path());
    WebServer web(dir.path());
    ASSERT_TRUE(chat.start()) << chat.errorString().toStdString();
    ASSERT_TRUE(web.start()) << web.errorString().toStdString();
    EXPECT_EQ(chat.deployIni(), web.deployIni());
    EXPECT_EQ(DeploySettings::instance().chatPort(), chat.port());
    EXPECT_EQ(DeploySettings::instance().apiBaseUrl(), web.baseUrl());

    // A restarted chat service rewrites its keys and keeps the web ones (and the other way round).
    ASSERT_TRUE(chat.start()) << chat.errorString().toStdString();
    EXPECT_EQ(DeploySettings::instance().chatPort(), chat.port());
    EXPECT_EQ(DeploySettings::instance().apiBaseUrl(), web.baseUrl());
    EXPECT_EQ(DeploySettings::instance().tlsCaFile(), web.caFile());
    // The modulus is taken after the chat service's restart, so the comparison shows that the web
    // restart leaves the chat keys untouched.
    const QByteArray modulus = DeploySettings::instance().rsaModulus();
    ASSERT_TRUE(web.start()) << web.errorString().toStdString();
    EXPECT_EQ(DeploySettings::instance().chatPort(), chat.port());
    EXPECT_EQ(DeploySettings::instance().rsaModulus(), modulus);
    EXPECT_EQ(DeploySettings::instance().apiBaseUrl(), web.baseUrl());
}

} // namespace

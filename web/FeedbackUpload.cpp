#include "FeedbackUpload.h"

#include "BodySink.h"
#include "CloudUpload.h"
#include "DeploySettings.h"
#include "FeedbackFiles.h"
#include "FeedbackReport.h"
#include "HttpsClientConfig.h"
#include "HttpsRequestLimits.h"
#include "LogText.h"
#include "PacketCodec.h"
#include "VeskManager.h"
#include "WebTasks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <JlCompress.h>
#include <cpprest/http_client.h>

#include <cstdio>
#include <exception>
#include <memory>

namespace {

const char* const kReportPath = "/p/diagnostic/feedback.do";

const int kZipFailed = -1;
const QString kZipFailedText = QStringLiteral("压缩日志失败");
const QString kUploadFailedText = QStringLiteral("上传日志失败");
const QString kReportRefusedText = QStringLiteral("上传反馈失败");
const QString kReportNotSentText = QStringLiteral("发送反馈失败，请检查网络");

// Where a run's result goes. The task may outlive the manager (the wait at exit is
// bounded), so the result is posted to the manager under a lock that the manager's
// destruction takes too: it is either posted while the manager's QObject is still
// whole, and then delivered on its thread or dropped by Qt with its other pending events,
// or not posted at all.
class ResultTarget
{
public:
    explicit ResultTarget(VeskManager* manager) : m_context(manager), m_manager(manager) {}

    void forget()
    {
        QMutexLocker lock(&m_mutex);
        m_context = nullptr;
    }

    void deliver(const FeedbackUpload::Result& result)
    {
        QMutexLocker lock(&m_mutex);
        if (!m_context) {
            qDebug() << "upload result dropped: the session has ended";
            return;
        }
        // Emitted on the manager's thread, where it lives; receivers there get it queued
        // as before. The call runs only while the manager exists.
        QMetaObject::invokeMethod(
            m_context,
            [manager = m_manager, result] { emit manager->sigVeskOnUploadLog(result.code, result.err); },
            Qt::QueuedConnection);
    }

private:
    QMutex m_mutex;
    // The manager as the QObject that Qt posts to, taken while it was whole; null from
    // its destroyed() signal on.
    QObject* m_context;
    VeskManager* const m_manager;
};

} // namespace

void FeedbackUpload::install(VeskManager& manager)
{
    auto target = std::make_shared<ResultTarget>(&manager);
    // Runs on the manager's thread at the start of QObject's destructor.
    QObject::connect(&manager, &QObject::destroyed, [target] { target->forget(); });
    manager.setUploadLogHook(
        [target](VeskManager*, const QString& content, const VeskAuthInfo& user, const QString& uploadToken) {
            WebTasks::run(pplx::create_task([target, content, user, uploadToken] {
                target->deliver(uploadLogAndFeedback(content, user, uploadToken));
            }));
        });
}

void FeedbackUpload::configureUploadLayer()
{
    const DeploySettings& deploy = DeploySettings::instance();
    // The upload layer refuses it as well; this says which setting is wrong.
    try {
        HttpsClientConfig::httpsAddress(deploy.uploadHost(), "upload/host");
    } catch (const std::invalid_argument& e) {
        qWarning().noquote() << "upload refused:" << e.what();
    }
    const QByteArray host = deploy.uploadHost().toUtf8();
    const QByteArray caFile = QFile::encodeName(deploy.tlsCaFile());
    const Qiniu_Transport transport{
        host.constData(), caFile.isEmpty() ? nullptr : caFile.constData(),
        static_cast<long>(HttpsClientConfig::timeout().count()),
        static_cast<long>(HttpsClientConfig::deadline(HttpsClientConfig::Kind::Upload).count())};
    Qiniu_Set_Transport(&transport);
}

FeedbackUpload::Result FeedbackUpload::uploadLogAndFeedback(const QString& content, const VeskAuthInfo& user,
                                                            const QString& uploadToken, const QDateTime& now)
{
    qDebug() << "start upload";
    configureUploadLayer();
    Qiniu_Global_Init(-1);
    Qiniu_Use_Zone_Huanan(1);
    Qiniu_Client client{};
    Qiniu_Client_InitNoAuth(&client, 1024);

    Result result;
    const QStringList files = FeedbackFiles::collect(now.date());
    const QString zipPath = FeedbackFiles::zipPath(now);
    // A link there counts as a file of that name even when it points nowhere: the
    // archive must not be written through it.
    const QFileInfo existing(zipPath);
    if (!zipPath.isEmpty() && (existing.exists() || existing.isSymLink()))
        QFile::remove(zipPath);

    if (zipPath.isEmpty() || !QDir().mkpath(FeedbackFiles::zipFolder()) ||
        !JlCompress::compressFiles(zipPath, files)) {
        qWarning() << "fail to zip log file" << zipPath;
        // The archiver removes what it wrote; make sure of it.
        if (!zipPath.isEmpty())
            QFile::remove(zipPath);
        result = {kZipFailed, kZipFailedText};
    } else {
        const QByteArray token = uploadToken.toUtf8();
        const QByteArray localFile = QFile::encodeName(zipPath);
        Qiniu_Rio_PutRet putRet{};
        Qiniu_Rio_PutExtra extra{};
        const Qiniu_Error error =
            Qiniu_Rio_PutFile(&client, &putRet, token.constData(), nullptr, localFile.constData(), &extra);
        QFile::remove(zipPath);
        if (error.code != Qiniu_Ok) {
            qWarning().noquote() << QStringLiteral("upload file %1 error").arg(zipPath);
            result = {error.code, kUploadFailedText};
        } else {
            result = sendReport(content, user, QString::fromUtf8(putRet.key ? putRet.key : ""));
        }
    }

    Qiniu_Client_Cleanup(&client);
    Qiniu_Global_Cleanup();
    return result;
}

FeedbackUpload::Result FeedbackUpload::sendReport(const QString& content, const VeskAuthInfo& user,
                                                  const QString& logKey)
{
    const QString hex = FeedbackReport::deviceIdHex(PacketCodec::instance().deviceId());
    qDebug() << "hexID" << hex;
    std::shared_ptr<HttpsRequestLimits> guard;
    try {
        using namespace web::http;
        const web::uri base =
            HttpsClientConfig::httpsAddress(DeploySettings::instance().apiBaseUrl(), "api/base_url");
        std::string report = FeedbackReport::build(content, user, logKey, hex);
        http_request request(methods::POST);
        request.set_request_uri(utility::conversions::to_string_t(kReportPath));
        request.set_body(std::move(report), "application/json");
        const auto answer = BodySink::toMemory(kAnswerLimit, BodySink::Overflow::Cut);
        guard = std::make_shared<HttpsRequestLimits>(
            base, HttpsClientConfig::bounds(HttpsClientConfig::Kind::Report), WebTasks::cancellation());
        const std::weak_ptr<HttpsRequestLimits> weak = guard;
        answer->setFirstBlockHandler([weak] {
            if (const auto g = weak.lock())
                g->bodyStarted();
        });
        request.set_response_stream(answer->stream());

        auto config = HttpsClientConfig::make();
        guard->apply(config);
        client::http_client client(base, config);
        return reportAnswer(client.request(request, guard->token()).get(), *answer);
    } catch (const std::exception& e) {
        const std::string text = guard ? guard->failure(e) : std::string(e.what());
        qWarning().noquote() << "fail to upload log:" << LogText::peerText(QString::fromStdString(text));
        return {kReportNotSent, kReportNotSentText};
    }
}

FeedbackUpload::Result FeedbackUpload::reportAnswer(const web::http::http_response& response,
                                                    const BodySink& answer)
{
    answer.wait(response);
    const int status = response.status_code();
    if (status == web::http::status_codes::OK) {
        // The peer's text, with its control characters escaped as in the log; a NUL is one
        // of them, not the end of the text.
        const QByteArray raw = answer.data();
        const QByteArray body = LogText::escaped(QString::fromUtf8(raw.constData(), raw.size())).toUtf8();
        std::fwrite(body.constData(), 1, size_t(body.size()), stdout);
        std::fflush(stdout);
        return {0, QString()};
    }
    qWarning() << "feed back fail, ret" << status;
    return {status, kReportRefusedText};
}

#include "WebServer.h"

#include "DeploySettings.h"
#include "ServiceProcess.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// Runs the event loop for a short while, so that objects of this thread make progress.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QString op(const QJsonObject& request)
{
    return request.value(QStringLiteral("op")).toString();
}

} // namespace

WebServer::WebServer(const QString& stateDir)
    : m_process(std::make_unique<ServiceProcess>(QStringLiteral("web service"))), m_stateDir(stateDir)
{
}

WebServer::~WebServer()
{
    stop();
}

bool WebServer::start(int timeoutMs)
{
    stop();
    m_error.clear();
    if (m_stateDir.isEmpty()) {
        const QString base = qEnvironmentVariable("TMPDIR", QDir::tempPath());
        m_ownDir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/vesk-webserver-XXXXXX"));
        if (!m_ownDir->isValid()) {
            m_error = QStringLiteral("cannot create a state folder under ") + base;
            return false;
        }
        m_stateDir = m_ownDir->path();
    }
    if (!m_process->start(QStringLiteral("devserver/webserver.py"),
                          {QStringLiteral("--state-dir"), m_stateDir, QStringLiteral("--port"),
                           QStringLiteral("0"), QStringLiteral("--control-port"), QStringLiteral("0")},
                          timeoutMs)) {
        m_error = m_process->errorString();
        return false;
    }
    const QJsonObject ready = m_process->ready();
    m_port = quint16(ready.value(QStringLiteral("port")).toInt());
    m_baseUrl = ready.value(QStringLiteral("base_url")).toString();
    m_caFile = ready.value(QStringLiteral("ca_file")).toString();
    m_deployIni = ready.value(QStringLiteral("deploy_ini")).toString();
    m_uploadsDir = ready.value(QStringLiteral("uploads_dir")).toString();

    qputenv("VESK_DEPLOY_INI", QFile::encodeName(m_deployIni));
    DeploySettings::instance().reload();
    return true;
}

void WebServer::stop()
{
    m_process->stop();
    m_port = 0;
    // The environment keeps pointing at this (now closed) service, so a client that
    // outlives it cannot wander off to the built-in default address.
    if (m_ownDir) {
        m_ownDir.reset();
        m_stateDir.clear();
    }
}

bool WebServer::isRunning() const
{
    return m_process->isRunning();
}

quint16 WebServer::controlPort() const
{
    return m_process->controlPort();
}

QList<QSslCertificate> WebServer::caCertificates() const
{
    return QSslCertificate::fromPath(m_caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}

QJsonObject WebServer::control(const QJsonObject& request, int timeoutMs)
{
    return m_process->control(request, timeoutMs);
}

bool WebServer::controlOk(const QJsonObject& request)
{
    const QJsonObject reply = control(request);
    const bool ok = reply.value(QStringLiteral("ok")).toBool();
    if (!ok)
        m_error = op(request) + QStringLiteral(": ") + reply.value(QStringLiteral("error")).toString();
    return ok;
}

bool WebServer::setUpdateConfig(const QJsonObject& config)
{
    return controlOk(
        {{QStringLiteral("op"), QStringLiteral("set_update_config")}, {QStringLiteral("config"), config}});
}

bool WebServer::setUpdateConfigBody(const QByteArray& body, const QString& contentType)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_update_config")},
                      {QStringLiteral("body_base64"), QString::fromLatin1(body.toBase64())},
                      {QStringLiteral("content_type"), contentType}});
}

QJsonObject WebServer::updateConfig()
{
    return control({{QStringLiteral("op"), QStringLiteral("update_config")}})
        .value(QStringLiteral("config"))
        .toObject();
}

bool WebServer::putFile(const QString& urlPath, const QByteArray& bytes, const QString& contentType)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("put_file")},
                        {QStringLiteral("path"), urlPath},
                        {QStringLiteral("body_base64"), QString::fromLatin1(bytes.toBase64())}};
    if (!contentType.isEmpty())
        request.insert(QStringLiteral("content_type"), contentType);
    return controlOk(request);
}

bool WebServer::removeFile(const QString& urlPath)
{
    return control({{QStringLiteral("op"), QStringLiteral("remove_file")}, {QStringLiteral("path"), urlPath}})
        .value(QStringLiteral("removed"))
        .toBool();
}

bool WebServer::publishPatch(const QString& newest, const QByteArray& zip, const QString& urlPath)
{
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Md5).toHex());
    return putFile(urlPath, zip) && setUpdateConfig({{QStringLiteral("newest"), newest},
                                                     {QStringLiteral("url"), url(urlPath)},
                                                     {QStringLiteral("md5"), md5}});
}

bool WebServer::failNext(const QString& urlPath, const QJsonObject& fault, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("fail")},
                      {QStringLiteral("path"), urlPath},
                      {QStringLiteral("fault"), fault},
                      {QStringLiteral("count"), count}});
}

bool WebServer::clearFaults(const QString& urlPath)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("clear_faults")}};
    if (!urlPath.isEmpty())
        request.insert(QStringLiteral("path"), urlPath);
    return controlOk(request);
}

bool WebServer::setAcceptedTokens(const QStringList& tokens)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_tokens")},
                      {QStringLiteral("tokens"), QJsonArray::fromStringList(tokens)}});
}

bool WebServer::addAcceptedToken(const QString& token)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("add_token")}, {QStringLiteral("token"), token}});
}

QStringList WebServer::acceptedTokens()
{
    QStringList out;
    const QJsonArray tokens =
        control({{QStringLiteral("op"), QStringLiteral("tokens")}}).value(QStringLiteral("tokens")).toArray();
    for (const QJsonValue& token : tokens)
        out << token.toString();
    return out;
}

bool WebServer::setIpText(const QString& text)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_ip_text")}, {QStringLiteral("text"), text}});
}

QJsonArray WebServer::records(const QString& name, const QString& urlPath)
{
    QJsonObject request{{QStringLiteral("op"), name}};
    if (!urlPath.isEmpty())
        request.insert(QStringLiteral("path"), urlPath);
    return control(request).value(name).toArray();
}

QJsonArray WebServer::requests(const QString& urlPath)
{
    return records(QStringLiteral("requests"), urlPath);
}

QJsonArray WebServer::uploads()
{
    return records(QStringLiteral("uploads"));
}

QJsonArray WebServer::reports()
{
    return records(QStringLiteral("reports"));
}

bool WebServer::waitFor(const QString& name, const QString& urlPath, int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (records(name, urlPath).size() >= count)
            return true;
        if (deadline.hasExpired() || !isRunning())
            return false;
        spin(20);
    }
}

bool WebServer::waitForRequests(const QString& urlPath, int count, int timeoutMs)
{
    return waitFor(QStringLiteral("requests"), urlPath, count, timeoutMs);
}

bool WebServer::waitForUploads(int count, int timeoutMs)
{
    return waitFor(QStringLiteral("uploads"), QString(), count, timeoutMs);
}

bool WebServer::waitForReports(int count, int timeoutMs)
{
    return waitFor(QStringLiteral("reports"), QString(), count, timeoutMs);
}

bool WebServer::reset()
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("reset")}});
}

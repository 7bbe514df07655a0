#include "WebServer.h"

#include "ServiceProcess.h"

#include <QCryptographicHash>

namespace {

QString op(const QJsonObject& request)
{
    return request.value(QStringLiteral("op")).toString();
}

} // namespace

WebServer::WebServer(const QString& stateDir)
    : m_process(std::make_unique<ServiceProcess>(QStringLiteral("web service"),
                                                 QStringLiteral("devserver/webserver.py"), stateDir))
{
}

WebServer::~WebServer() = default;

bool WebServer::start(int timeoutMs)
{
    m_error.clear();
    if (!m_process->start(timeoutMs)) {
        m_error = m_process->errorString();
        return false;
    }
    const QJsonObject ready = m_process->ready();
    m_baseUrl = ready.value(QStringLiteral("base_url")).toString();
    m_caFile = ready.value(QStringLiteral("ca_file")).toString();
    m_uploadsDir = ready.value(QStringLiteral("uploads_dir")).toString();
    return true;
}

void WebServer::stop()
{
    m_process->stop();
}

bool WebServer::isRunning() const
{
    return m_process->isRunning();
}

quint16 WebServer::port() const
{
    return m_process->port();
}

quint16 WebServer::controlPort() const
{
    return m_process->controlPort();
}

QString WebServer::deployIni() const
{
    return m_process->deployIni();
}

QString WebServer::stateDir() const
{
    return m_process->stateDir();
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
    return m_process->waitUntil([&] { return records(name, urlPath).size() >= count; }, timeoutMs);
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

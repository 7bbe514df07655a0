/*
 * Drives the web service script through ServiceProcess. The URL, CA and uploads getters read
 * fields of the ready object from the last launch. Each other method sends one control request
 * with an "op" field. It then reports the reply's "ok" through controlOk(), where errorString()
 * holds the reason, or takes a value out of the reply from control(). After a failed exchange
 * those values are missing and read as empty or false. The wait helpers poll the record lists
 * through waitUntil(), so they also stop once the service ends.
 */
#include "WebServer.h"

#include <QCryptographicHash>

WebServer::WebServer(const QString& stateDir)
    : ServiceProcess(QStringLiteral("web service"), QStringLiteral("devserver/webserver.py"), stateDir)
{
}

QString WebServer::baseUrl() const
{
    // Empty before the first start, because ready() is then an empty object.
    return ready().value(QStringLiteral("base_url")).toString();
}

QString WebServer::caFile() const
{
    return ready().value(QStringLiteral("ca_file")).toString();
}

QString WebServer::uploadsDir() const
{
    return ready().value(QStringLiteral("uploads_dir")).toString();
}

QList<QSslCertificate> WebServer::caCertificates() const
{
    // Loads the PEM certificates in the CA file; FixedString takes the path literally, not as a
    // wildcard pattern, and a missing file gives an empty list.
    return QSslCertificate::fromPath(caFile(), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}

bool WebServer::setUpdateConfig(const QJsonObject& config)
{
    return controlOk(
        {{QStringLiteral("op"), QStringLiteral("set_update_config")}, {QStringLiteral("config"), config}});
}

bool WebServer::setUpdateConfigBody(const QByteArray& body, const QString& contentType)
{
    // The bytes travel base64-encoded inside the JSON request, so even broken JSON can be served
    // as the body.
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_update_config")},
                      {QStringLiteral("body_base64"), QString::fromLatin1(body.toBase64())},
                      {QStringLiteral("content_type"), contentType}});
}

QJsonObject WebServer::updateConfig()
{
    // A failed exchange has no "config" key, so it gives the same empty object as an empty
    // configuration.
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
    // This checks the reply's "removed" flag, not "ok", so a failed exchange also gives false and
    // leaves errorString() unchanged.
    return control({{QStringLiteral("op"), QStringLiteral("remove_file")}, {QStringLiteral("path"), urlPath}})
        .value(QStringLiteral("removed"))
        .toBool();
}

bool WebServer::publishPatch(const QString& newest, const QByteArray& zip, const QString& urlPath)
{
    // The MD5 is of exactly the bytes that putFile() serves, in lowercase hex, and the url is
    // built from baseUrl() so that clients fetch the patch from this server.
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Md5).toHex());
    // Short-circuits: when the file cannot be put, the update configuration is left as it was.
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
    // Entries that are not strings become empty strings.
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
    // The op name is also the key of the reply: {"op":"uploads"} is answered with its records
    // under "uploads".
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
    // Asks the service again on every poll round; a count of 0 holds on the first check.
    return waitUntil([&] { return records(name, urlPath).size() >= count; }, timeoutMs);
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

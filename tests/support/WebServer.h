#pragma once

#include "ServiceProcess.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

// The local web services (devserver/webserver.py) as a child process of the test: HTTPS
// with a test CA for the update configuration and patches, the upload host, the feedback
// endpoint and the IP-echo page.
//
// start() launches it (ServiceProcess) in a fresh state folder, or in the one given, so
// that it shares one deploy.ini with a DevServer of the same folder; the program's
// deployment settings then point at it ("api/base_url", "ipecho/url", "upload/host",
// "tls/ca_file"). The wrappers below cover the control commands of devserver/README.md.
// Waiting helpers keep the Qt event loop running.
class WebServer : public ServiceProcess
{
public:
    // stateDir empty: a new folder under the current TMPDIR, removed with this object.
    explicit WebServer(const QString& stateDir = QString());

    // "https://127.0.0.1:PORT", without a trailing slash; url() appends an absolute path.
    QString baseUrl() const;
    QString url(const QString& urlPath) const { return baseUrl() + urlPath; }
    QString ipUrl() const { return url(QStringLiteral("/ip")); }
    QString caFile() const;
    QList<QSslCertificate> caCertificates() const;
    // Where accepted uploads are kept.
    QString uploadsDir() const;

    // What GET /static/pcupdate.json answers: a JSON object, or any bytes (broken JSON).
    bool setUpdateConfig(const QJsonObject& config);
    bool setUpdateConfigBody(const QByteArray& body,
                             const QString& contentType = QStringLiteral("application/json"));
    QJsonObject updateConfig();
    // Serves bytes at an absolute URL path (a patch zip, say); an empty type is guessed.
    bool putFile(const QString& urlPath, const QByteArray& bytes, const QString& contentType = QString());
    bool removeFile(const QString& urlPath);
    // putFile() plus an update configuration naming it: {"newest", "url", "md5" of the bytes}.
    bool publishPatch(const QString& newest, const QByteArray& zip,
                      const QString& urlPath = QStringLiteral("/static/patch.zip"));

    // The next `count` requests of urlPath ("*" = any path) meet this fault; count 0 keeps it
    // until clearFaults(). Fault objects are in the README, e.g. {"kind":"status","status":500},
    // {"kind":"body","body":"{broken"}, {"kind":"hang"}, {"kind":"hang","delay_ms":3000},
    // {"kind":"reset"}, {"kind":"truncate","send_bytes":10}, {"kind":"huge","size":100000000},
    // {"kind":"length","content_length":99}.
    bool failNext(const QString& urlPath, const QJsonObject& fault, int count = 1);
    // urlPath empty: every fault.
    bool clearFaults(const QString& urlPath = QString());

    // Upload tokens the upload host accepts (by default the chat service's demo tokens).
    bool setAcceptedTokens(const QStringList& tokens);
    bool addAcceptedToken(const QString& token);
    QStringList acceptedTokens();
    // What GET /ip answers (default "127.0.0.1").
    bool setIpText(const QString& text);

    // What clients sent (urlPath empty: every path); see the README for the fields.
    QJsonArray requests(const QString& urlPath = QString());
    QJsonArray uploads();
    QJsonArray reports();
    // Poll (event loop running) until the records arrived.
    bool waitForRequests(const QString& urlPath, int count = 1, int timeoutMs = 20000);
    bool waitForUploads(int count = 1, int timeoutMs = 20000);
    bool waitForReports(int count = 1, int timeoutMs = 20000);
    // Defaults again: configuration, files, faults, tokens, IP text; empty logs.
    bool reset();

private:
    QJsonArray records(const QString& op, const QString& urlPath = QString());
    bool waitFor(const QString& op, const QString& urlPath, int count, int timeoutMs);
};

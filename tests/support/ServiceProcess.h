#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QProcess;
class QTemporaryDir;

// A local service script of devserver/ as a child process of the test; DevServer and
// WebServer add the commands of their service.
//
// start() runs it on ephemeral ports in its state folder with --watch-stdin (so it ends
// with the test process, too), reads its first stdout line as the ready object, points
// VESK_DEPLOY_INI at the deploy.ini it wrote and reloads DeploySettings. The process is
// stopped by stop() or the destructor. control() speaks its JSON-lines control port one
// request at a time.
class ServiceProcess
{
public:
    // script: relative to the source tree. stateDir empty: a new folder under the current
    // TMPDIR for each start, removed by stop().
    ServiceProcess(const QString& displayName, const QString& script, const QString& stateDir);
    virtual ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool start(int timeoutMs = 20000);
    // The environment keeps pointing at the stopped service, so a client that outlives it
    // cannot wander off to the built-in default address.
    void stop();
    // Ends the service as a crash would: its connections break and its port closes. The
    // port and the state folder are kept for a start again on them (DevServer::restart).
    void kill();
    bool isRunning() const;
    QString errorString() const { return m_error; }
    QJsonObject ready() const { return m_ready; }
    quint16 port() const { return m_port; }
    quint16 controlPort() const { return m_controlPort; }
    QString deployIni() const { return m_deployIni; }
    QString stateDir() const { return m_stateDir; }

    // One request, one reply; a failed exchange gives {"ok": false, "error": ...}.
    QJsonObject control(const QJsonObject& request, int timeoutMs = 30000);
    // control() and true when the reply says ok (errorString() has the error otherwise).
    bool controlOk(const QJsonObject& request);
    // Polls, with the Qt event loop running so that a client on the test thread makes
    // progress, until `done` holds; false at the deadline or once the service has ended.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);

protected:
    void setErrorString(const QString& text) { m_error = text; }
    // Starts the service again on the port and in the state folder it had, with these
    // extra options; a service still running is killed first.
    bool relaunch(const QStringList& extraArguments, int timeoutMs);

private:
    bool launch(quint16 port, const QStringList& extraArguments, int timeoutMs);

    const QString m_name;
    const QString m_script;
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QTemporaryDir> m_ownDir;
    QString m_stateDir;
    QJsonObject m_ready;
    QString m_deployIni;
    QString m_error;
    quint16 m_port = 0;
    quint16 m_controlPort = 0;
};

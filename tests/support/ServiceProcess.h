#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

// A local service script of devserver/ as a child process: started with --watch-stdin (so it
// ends with the test process), its first stdout line read as the ready object, and its
// JSON-lines control port spoken one request at a time.
class ServiceProcess
{
public:
    explicit ServiceProcess(const QString& displayName);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Runs TestEnvironment::python() with the script (relative to the source tree) and its
    // arguments, and waits for the ready line; its "control_port" is used by control().
    bool start(const QString& script, const QStringList& arguments, int timeoutMs);
    void stop();
    bool isRunning() const;
    QString errorString() const { return m_error; }
    QJsonObject ready() const { return m_ready; }
    quint16 controlPort() const { return m_controlPort; }

    // One request, one reply; a failed exchange gives {"ok": false, "error": ...}.
    QJsonObject control(const QJsonObject& request, int timeoutMs);

private:
    QString m_name;
    std::unique_ptr<QProcess> m_process;
    QJsonObject m_ready;
    QString m_error;
    quint16 m_controlPort = 0;
};

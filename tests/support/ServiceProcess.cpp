#include "ServiceProcess.h"

#include "TestEnvironment.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QHostAddress>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>

namespace {

QJsonObject failure(const QString& text)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

int remaining(const QDeadlineTimer& deadline)
{
    return int(qMax<qint64>(1, deadline.remainingTime()));
}

} // namespace

ServiceProcess::ServiceProcess(const QString& displayName) : m_name(displayName) {}

ServiceProcess::~ServiceProcess()
{
    stop();
}

bool ServiceProcess::start(const QString& script, const QStringList& arguments, int timeoutMs)
{
    stop();
    m_error.clear();
    m_process = std::make_unique<QProcess>();
    // Stdout carries the ready line; the service's log goes to the test's stderr.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(TestEnvironment::python(),
                     QStringList{QDir(TestEnvironment::sourceDir()).filePath(script)} + arguments +
                         QStringList{QStringLiteral("--watch-stdin")});
    if (!m_process->waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("cannot start ") + TestEnvironment::python() + QStringLiteral(": ") +
                  m_process->errorString();
        stop();
        return false;
    }

    QDeadlineTimer deadline(timeoutMs);
    while (!m_process->canReadLine()) {
        if (m_process->state() != QProcess::Running || deadline.hasExpired() ||
            !m_process->waitForReadyRead(remaining(deadline))) {
            if (m_process->canReadLine())
                break;
            m_error =
                m_process->state() == QProcess::Running
                    ? QStringLiteral("no ready line from the ") + m_name
                    : QStringLiteral("the %1 exited with code %2").arg(m_name).arg(m_process->exitCode());
            stop();
            return false;
        }
    }
    m_ready = QJsonDocument::fromJson(m_process->readLine()).object();
    if (!m_ready.value(QStringLiteral("ready")).toBool()) {
        m_error = QStringLiteral("unexpected first line from the ") + m_name;
        stop();
        return false;
    }
    m_controlPort = quint16(m_ready.value(QStringLiteral("control_port")).toInt());
    return true;
}

void ServiceProcess::stop()
{
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->closeWriteChannel();
            m_process->terminate();
            if (!m_process->waitForFinished(5000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
        m_process.reset();
    }
    m_controlPort = 0;
}

bool ServiceProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QJsonObject ServiceProcess::control(const QJsonObject& request, int timeoutMs)
{
    if (!isRunning())
        return failure(QStringLiteral("the %1 is not running").arg(m_name));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), m_controlPort);
    if (!socket.waitForConnected(timeoutMs))
        return failure(QStringLiteral("control port: ") + socket.errorString());
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QDeadlineTimer deadline(timeoutMs);
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(remaining(deadline)))
            return failure(QStringLiteral("cannot send on the control port: ") + socket.errorString());
    }
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(remaining(deadline)))
            return failure(QStringLiteral("no reply on the control port: ") + socket.errorString());
    }
    QJsonParseError error{};
    const QJsonDocument reply = QJsonDocument::fromJson(socket.readLine(), &error);
    if (error.error != QJsonParseError::NoError || !reply.isObject())
        return failure(QStringLiteral("unreadable reply on the control port"));
    return reply.object();
}

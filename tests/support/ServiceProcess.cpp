/*
 * Runs a service script as a child Python process and talks to it. start() makes its own temporary
 * state folder when none was given. launch() then starts the script, waits for the first stdout
 * line and takes the ports and the deploy.ini path from that JSON object. start() next exports
 * that path and reloads the deployment settings. stop() ends the process and forgets its ports and
 * any folder of its own, while kill() and relaunch() keep both so the service can come back on the
 * same port. control() opens a new TCP connection for each JSON-line request.
 */
#include "ServiceProcess.h"

#include "DeploySettings.h"
#include "TestEnvironment.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// The same shape a failed reply from the service has, so callers read "ok" and "error" the same
// way whichever side failed.
QJsonObject failure(const QString& text)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

// Clamped to at least 1 ms, because remainingTime() gives -1 for a deadline that never expires,
// and a wait of -1 would block with no limit.
int remaining(const QDeadlineTimer& deadline)
{
    return int(qMax<qint64>(1, deadline.remainingTime()));
}

// Runs the event loop for a short while, so that objects of this thread make progress.
void spin(int ms)
{
    // Events queued for this thread, such as socket notifications, are delivered until the
    // single-shot timer quits the loop.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

ServiceProcess::ServiceProcess(const QString& displayName, const QString& script, const QString& stateDir)
    : m_name(displayName), m_script(script), m_stateDir(stateDir)
{
}

ServiceProcess::~ServiceProcess()
{
    stop();
}

bool ServiceProcess::start(int timeoutMs)
{
    // Ends any earlier run first; stop() also drops a folder of its own, so an empty m_stateDir
    // here means a new folder is made.
    stop();
    m_error.clear();
    if (m_stateDir.isEmpty()) {
        const QString base = qEnvironmentVariable("TMPDIR", QDir::tempPath());
        // QTemporaryDir fills in the XXXXXX, so devserver/webserver.py gets a folder like
        // vesk-webserver-ab12Cd under TMPDIR.
        m_ownDir = std::make_unique<QTemporaryDir>(
            base + QStringLiteral("/vesk-") + QFileInfo(m_script).baseName() + QStringLiteral("-XXXXXX"));
        if (!m_ownDir->isValid()) {
            m_error = QStringLiteral("cannot create a state folder under ") + base;
            m_ownDir.reset();
            return false;
        }
        m_stateDir = m_ownDir->path();
    }
    // Port 0 lets the service choose; launch() records the real port from the ready line.
    if (!launch(0, {}, timeoutMs)) {
        stop();
        return false;
    }
    // Set only after a successful launch, and stop() leaves it in place.
    qputenv("VESK_DEPLOY_INI", QFile::encodeName(m_deployIni));
    DeploySettings::instance().reload();
    return true;
}

// No stdin close and no terminate: the process is killed at once, and the ports and the state
// folder stay for relaunch().
void ServiceProcess::kill()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
}

bool ServiceProcess::relaunch(const QStringList& extraArguments, int timeoutMs)
{
    // m_port is nonzero only between a successful launch and stop(), so 0 means there is no port
    // to return to.
    if (m_port == 0) {
        m_error = QStringLiteral("the %1 was never started").arg(m_name);
        return false;
    }
    kill();
    m_error.clear();
    if (launch(m_port, extraArguments, timeoutMs))
        return true;
    // Whatever the failed start left running; the port stays for another try.
    kill();
    return false;
}

bool ServiceProcess::launch(quint16 port, const QStringList& extraArguments, int timeoutMs)
{
    m_process = std::make_unique<QProcess>();
    // Stdout carries the ready line; the service's log goes to the test's stderr.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The control port is 0 on every launch, so after relaunch() it can differ while --port stays
    // the same.
    m_process->start(TestEnvironment::python(),
                     QStringList{QDir(TestEnvironment::sourceDir()).filePath(m_script),
                                 QStringLiteral("--state-dir"), m_stateDir, QStringLiteral("--port"),
                                 QString::number(port), QStringLiteral("--control-port"), QStringLiteral("0"),
                                 QStringLiteral("--watch-stdin")} +
                         extraArguments);
    if (!m_process->waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("cannot start ") + TestEnvironment::python() + QStringLiteral(": ") +
                  m_process->errorString();
        return false;
    }

    QDeadlineTimer deadline(timeoutMs);
    // Waits for a whole line, not just some bytes, and fails when the process exits, the deadline
    // passes or no data comes in time.
    while (!m_process->canReadLine()) {
        if (m_process->state() != QProcess::Running || deadline.hasExpired() ||
            !m_process->waitForReadyRead(remaining(deadline))) {
            // The line may have arrived together with the exit or during the last wait, so a full
            // line still wins over the failure.
            if (m_process->canReadLine())
                break;
            m_error =
                m_process->state() == QProcess::Running
                    ? QStringLiteral("no ready line from the ") + m_name
                    : QStringLiteral("the %1 exited with code %2").arg(m_name).arg(m_process->exitCode());
            return false;
        }
    }
    // Input that is not a JSON object gives an empty object, whose missing "ready" reads as false.
    m_ready = QJsonDocument::fromJson(m_process->readLine()).object();
    if (!m_ready.value(QStringLiteral("ready")).toBool()) {
        m_error = QStringLiteral("unexpected first line from the ") + m_name;
        return false;
    }
    m_port = quint16(m_ready.value(QStringLiteral("port")).toInt());
    m_controlPort = quint16(m_ready.value(QStringLiteral("control_port")).toInt());
    m_deployIni = m_ready.value(QStringLiteral("deploy_ini")).toString();
    return true;
}

void ServiceProcess::stop()
{
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            // Closing stdin first lets a service that watches stdin end by itself; kill() follows
            // only if the process is still running five seconds after terminate().
            m_process->closeWriteChannel();
            m_process->terminate();
            if (!m_process->waitForFinished(5000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
        m_process.reset();
    }
    m_port = 0;
    m_controlPort = 0;
    // Only a folder of its own is removed and forgotten; a folder given to the constructor stays
    // for the next start().
    if (m_ownDir) {
        m_ownDir.reset();
        m_stateDir.clear();
    }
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
    // Compact JSON has no newlines, so the trailing newline marks the end of the request.
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    // This deadline covers both sending and the reply; the connect wait above had its own
    // timeoutMs.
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
    // A valid reply that is not an object, such as an array, also counts as unreadable.
    if (error.error != QJsonParseError::NoError || !reply.isObject())
        return failure(QStringLiteral("unreadable reply on the control port"));
    return reply.object();
}

bool ServiceProcess::controlOk(const QJsonObject& request)
{
    const QJsonObject reply = control(request);
    const bool ok = reply.value(QStringLiteral("ok")).toBool();
    if (!ok) {
        // For example, {"op":"reset"} answered with {"ok":false,"error":"busy"} makes
        // errorString() "reset: busy".
        m_error = request.value(QStringLiteral("op")).toString() + QStringLiteral(": ") +
                  reply.value(QStringLiteral("error")).toString();
    }
    return ok;
}

bool ServiceProcess::waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // done() is checked before the deadline, so a condition that already holds returns true
        // even with timeout 0; a service that has ended gives false at once.
        if (done())
            return true;
        if (deadline.hasExpired() || !isRunning())
            return false;
        spin(20);
    }
}

#include "DevServer.h"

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

QString scriptPath()
{
    return QDir(TestEnvironment::sourceDir()).filePath(QStringLiteral("devserver/chatserver.py"));
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Runs the event loop for a short while, so that objects of this thread make progress.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QJsonObject failure(const QString& text)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

} // namespace

DevServer::DevServer(const QString& stateDir) : m_stateDir(stateDir) {}

DevServer::~DevServer()
{
    stop();
}

bool DevServer::start(int timeoutMs)
{
    stop();
    return launch(0, {}, timeoutMs);
}

bool DevServer::restart(const QJsonObject& sessions, int timeoutMs)
{
    if (!isRunning()) {
        m_error = QStringLiteral("the chat service is not running");
        return false;
    }
    QStringList extra;
    if (!sessions.isEmpty()) {
        const QString path = QDir(m_stateDir).filePath(QStringLiteral("sessions-taken-over.json"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            file.write(QJsonDocument(sessions).toJson(QJsonDocument::Compact)) < 0) {
            m_error = QStringLiteral("cannot write ") + path;
            return false;
        }
        extra << QStringLiteral("--sessions") << path;
    }
    const quint16 port = m_port;
    // Killed, not asked to stop: the open connections break as in a crash of the service.
    m_process->kill();
    m_process->waitForFinished(5000);
    m_process.reset();
    return launch(port, extra, timeoutMs);
}

bool DevServer::launch(quint16 port, const QStringList& extraArguments, int timeoutMs)
{
    m_error.clear();
    if (m_stateDir.isEmpty()) {
        const QString base = qEnvironmentVariable("TMPDIR", QDir::tempPath());
        m_ownDir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/vesk-devserver-XXXXXX"));
        if (!m_ownDir->isValid()) {
            m_error = QStringLiteral("cannot create a state folder under ") + base;
            return false;
        }
        m_stateDir = m_ownDir->path();
    }

    m_process = std::make_unique<QProcess>();
    // Stdout carries the ready line; the service's log goes to the test's stderr.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --watch-stdin: the service exits when this process goes away without stop().
    m_process->start(TestEnvironment::python(),
                     QStringList{scriptPath(), QStringLiteral("--state-dir"), m_stateDir,
                                 QStringLiteral("--port"), QString::number(port),
                                 QStringLiteral("--control-port"), QStringLiteral("0"),
                                 QStringLiteral("--watch-stdin")} +
                         extraArguments);
    if (!m_process->waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("cannot start ") + TestEnvironment::python() + QStringLiteral(": ") +
                  m_process->errorString();
        stop();
        return false;
    }

    QDeadlineTimer deadline(timeoutMs);
    while (!m_process->canReadLine()) {
        if (m_process->state() != QProcess::Running || deadline.hasExpired() ||
            !m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (m_process->canReadLine())
                break;
            m_error = m_process->state() == QProcess::Running
                          ? QStringLiteral("no ready line from the chat service")
                          : QStringLiteral("the chat service exited with code %1").arg(m_process->exitCode());
            stop();
            return false;
        }
    }
    const QJsonObject ready = QJsonDocument::fromJson(m_process->readLine()).object();
    if (!ready.value(QStringLiteral("ready")).toBool()) {
        m_error = QStringLiteral("unexpected first line from the chat service");
        stop();
        return false;
    }
    m_port = quint16(ready.value(QStringLiteral("port")).toInt());
    m_controlPort = quint16(ready.value(QStringLiteral("control_port")).toInt());
    m_deployIni = ready.value(QStringLiteral("deploy_ini")).toString();

    qputenv("VESK_DEPLOY_INI", QFile::encodeName(m_deployIni));
    DeploySettings::instance().reload();
    return true;
}

void DevServer::stop()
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
    m_port = 0;
    m_controlPort = 0;
    // The environment keeps pointing at this (now closed) service, so a client that
    // outlives it cannot wander off to the built-in default address.
    if (m_ownDir) {
        m_ownDir.reset();
        m_stateDir.clear();
    }
}

bool DevServer::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QJsonObject DevServer::control(const QJsonObject& request, int timeoutMs)
{
    if (!isRunning())
        return failure(QStringLiteral("the chat service is not running"));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), m_controlPort);
    if (!socket.waitForConnected(timeoutMs))
        return failure(QStringLiteral("control port: ") + socket.errorString());
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QDeadlineTimer deadline(timeoutMs);
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            return failure(QStringLiteral("no reply on the control port: ") + socket.errorString());
    }
    QJsonParseError error{};
    const QJsonDocument reply = QJsonDocument::fromJson(socket.readLine(), &error);
    if (error.error != QJsonParseError::NoError || !reply.isObject())
        return failure(QStringLiteral("unreadable reply on the control port"));
    return reply.object();
}

bool DevServer::controlOk(const QJsonObject& request)
{
    const QJsonObject reply = control(request);
    const bool ok = reply.value(QStringLiteral("ok")).toBool();
    if (!ok)
        m_error = reply.value(QStringLiteral("error")).toString();
    return ok;
}

int DevServer::sentCount(const QJsonObject& request)
{
    const QJsonObject reply = control(request);
    if (!reply.value(QStringLiteral("ok")).toBool()) {
        m_error = reply.value(QStringLiteral("error")).toString();
        return -1;
    }
    return reply.value(QStringLiteral("sent")).toInt(reply.value(QStringLiteral("closed")).toInt());
}

QJsonArray DevServer::accounts()
{
    return control({{QStringLiteral("op"), QStringLiteral("list_accounts")}})
        .value(QStringLiteral("accounts"))
        .toArray();
}

bool DevServer::addAccount(const QJsonObject& account)
{
    QJsonObject request = account;
    request.insert(QStringLiteral("op"), QStringLiteral("add_account"));
    return controlOk(request);
}

bool DevServer::setAccount(const QString& account, const QJsonObject& fields)
{
    QJsonObject request = fields;
    request.insert(QStringLiteral("op"), QStringLiteral("set_account"));
    request.insert(QStringLiteral("account"), account);
    return controlOk(request);
}

bool DevServer::setChannel(const QString& account, quint32 channelId)
{
    return setAccount(account, {{QStringLiteral("channel_id"), qint64(channelId)}});
}

bool DevServer::setSeat(const QString& account, int micId, int micState)
{
    if (micId < 0)
        return clearSeat(account);
    return setAccount(account, {{QStringLiteral("mic_id"), micId}, {QStringLiteral("mic_state"), micState}});
}

bool DevServer::clearSeat(const QString& account)
{
    return setAccount(account, {{QStringLiteral("mic_id"), QJsonValue::Null},
                                {QStringLiteral("mic_state"), QJsonValue::Null}});
}

bool DevServer::expireSession(quint32 uid)
{
    return controlOk(
        {{QStringLiteral("op"), QStringLiteral("expire_session")}, {QStringLiteral("uid"), qint64(uid)}});
}

QJsonObject DevServer::sessions()
{
    return control({{QStringLiteral("op"), QStringLiteral("sessions")}})
        .value(QStringLiteral("sessions"))
        .toObject();
}

QStringList DevServer::issuedSessionKeys()
{
    QStringList keys;
    const QJsonArray issued = control({{QStringLiteral("op"), QStringLiteral("sessions")}})
                                  .value(QStringLiteral("issued"))
                                  .toArray();
    for (const QJsonValue& entry : issued)
        keys << entry.toObject().value(QStringLiteral("key")).toString();
    return keys;
}

bool DevServer::delayNext(int cmd, int ms, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("delay")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("ms"), ms},
                      {QStringLiteral("count"), count}});
}

bool DevServer::dropNext(int cmd, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("drop")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("count"), count}});
}

bool DevServer::answerNextWith(int cmd, int ret, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_ret")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("ret"), ret},
                      {QStringLiteral("count"), count}});
}

bool DevServer::answerNextInBody(int cmd, int ret, const QString& errMsg, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_ret")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("ret"), ret},
                      {QStringLiteral("in_body"), true},
                      {QStringLiteral("err_msg"), errMsg},
                      {QStringLiteral("count"), count}});
}

bool DevServer::answerNextWithBody(int cmd, const QByteArray& plainBody, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_body")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("hex"), hex(plainBody)},
                      {QStringLiteral("count"), count}});
}

bool DevServer::answerNextWithFrame(int cmd, const QJsonObject& frame, int count)
{
    QJsonObject request = frame;
    request.insert(QStringLiteral("op"), QStringLiteral("set_frame"));
    request.insert(QStringLiteral("cmd"), cmd);
    request.insert(QStringLiteral("count"), count);
    return controlOk(request);
}

bool DevServer::answerNextAs(int cmd, int answerCmd, bool thenReal, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_cmd")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("answer_cmd"), answerCmd},
                      {QStringLiteral("then_real"), thenReal},
                      {QStringLiteral("count"), count}});
}

int DevServer::dropConnections(quint32 uid)
{
    return sentCount(
        {{QStringLiteral("op"), QStringLiteral("drop_connections")}, {QStringLiteral("uid"), qint64(uid)}});
}

bool DevServer::refuseConnections(bool on, bool unlisten)
{
    return controlOk(
        {{QStringLiteral("op"), QStringLiteral("refuse")},
         {QStringLiteral("on"), on},
         {QStringLiteral("mode"), unlisten ? QStringLiteral("unlisten") : QStringLiteral("close")}});
}

bool DevServer::stall(bool on)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("stall")}, {QStringLiteral("on"), on}});
}

bool DevServer::splitNext(int chunkSize, int pauseMs, int count, int cmd)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("split_next")},
                        {QStringLiteral("size"), chunkSize},
                        {QStringLiteral("pause_ms"), pauseMs},
                        {QStringLiteral("count"), count}};
    if (cmd >= 0)
        request.insert(QStringLiteral("cmd"), cmd);
    return controlOk(request);
}

bool DevServer::mergeNext(int count, int cmd)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("merge_next")},
                        {QStringLiteral("count"), count}};
    if (cmd >= 0)
        request.insert(QStringLiteral("cmd"), cmd);
    return controlOk(request);
}

int DevServer::flushMerged()
{
    return control({{QStringLiteral("op"), QStringLiteral("flush")}})
        .value(QStringLiteral("flushed"))
        .toInt(-1);
}

int DevServer::sendRaw(const QByteArray& bytes, quint32 uid)
{
    return sentCount({{QStringLiteral("op"), QStringLiteral("send_raw")},
                      {QStringLiteral("hex"), hex(bytes)},
                      {QStringLiteral("uid"), qint64(uid)}});
}

int DevServer::sendPacket(int cmd, int seq, const QByteArray& body, qint64 totalLength, int headerLength,
                          quint32 uid)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("send_packet")},
                        {QStringLiteral("cmd"), cmd},
                        {QStringLiteral("seq"), seq},
                        {QStringLiteral("body_hex"), hex(body)},
                        {QStringLiteral("headerlng"), headerLength},
                        {QStringLiteral("uid"), qint64(uid)}};
    if (totalLength >= 0)
        request.insert(QStringLiteral("totallng"), totalLength);
    return sentCount(request);
}

int DevServer::pushChannelMsg(quint32 uid, const QJsonObject& msg)
{
    QJsonObject request = msg;
    request.insert(QStringLiteral("op"), QStringLiteral("push_channel_msg"));
    request.insert(QStringLiteral("uid"), qint64(uid));
    return sentCount(request);
}

int DevServer::pushRaw(const QByteArray& body, quint32 uid)
{
    return sentCount({{QStringLiteral("op"), QStringLiteral("push_raw")},
                      {QStringLiteral("hex"), hex(body)},
                      {QStringLiteral("uid"), qint64(uid)}});
}

int DevServer::notify(const QByteArray& body, quint32 uid)
{
    return sentCount({{QStringLiteral("op"), QStringLiteral("notify")},
                      {QStringLiteral("hex"), hex(body)},
                      {QStringLiteral("uid"), qint64(uid)}});
}

int DevServer::kickout(quint32 uid, const QString& reason, bool endSession)
{
    return sentCount({{QStringLiteral("op"), QStringLiteral("kickout")},
                      {QStringLiteral("uid"), qint64(uid)},
                      {QStringLiteral("reason"), reason},
                      {QStringLiteral("end_session"), endSession}});
}

QJsonArray DevServer::requests(int cmd)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("requests")}};
    if (cmd >= 0)
        request.insert(QStringLiteral("cmd"), cmd);
    return control(request).value(QStringLiteral("requests")).toArray();
}

int DevServer::connectionCount()
{
    return control({{QStringLiteral("op"), QStringLiteral("connections")}})
        .value(QStringLiteral("count"))
        .toInt(-1);
}

bool DevServer::waitForRequests(int cmd, int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (requests(cmd).size() >= count)
            return true;
        if (deadline.hasExpired() || !isRunning())
            return false;
        spin(20);
    }
}

bool DevServer::waitForConnections(int count, int timeoutMs, quint32 uid)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QJsonObject reply = control({{QStringLiteral("op"), QStringLiteral("wait_connections")},
                                           {QStringLiteral("count"), count},
                                           {QStringLiteral("uid"), qint64(uid)},
                                           {QStringLiteral("timeout_ms"), 0}});
        if (reply.value(QStringLiteral("met")).toBool())
            return true;
        if (deadline.hasExpired() || !isRunning())
            return false;
        spin(20);
    }
}

bool DevServer::reset()
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("reset")}});
}

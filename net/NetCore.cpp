#include "NetCore.h"

#include "DelaySettings.h"
#include "LogText.h"
#include "PacketCodec.h"

#include <auth.pb.h>
#include <sync.pb.h>

#include <QDebug>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QThread>

#include <optional>
#include <string>

namespace {

QByteArray toBytes(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

// Phone numbers are 11 to 13 characters starting with 1 or 9; everything else is an
// account name.
unsigned accountType(const QString& account)
{
    const int n = account.size();
    const bool phone =
        n >= 11 && n <= 13 && (account.at(0) == QLatin1Char('1') || account.at(0) == QLatin1Char('9'));
    return phone ? orv::AuthReq::PHONE : orv::AuthReq::ACCOUNT;
}

// The request time-out and the reconnect delay: the product's values unless a test
// shortens them through VESK_DELAYS.
int requestTimeoutMs()
{
    return DelaySettings::ms(DelaySettings::kRequestTimeout, NetCore::kCmdTimeoutMs);
}

int reconnectDelayMs()
{
    return DelaySettings::ms(DelaySettings::kReconnect, NetCore::kReconnectDelayMs);
}

} // namespace

const char* const NetCore::kSessionExpiredText = "登录信息已失效，请重新登录";

NetCore::NetCore(QObject* parent) : QObject(parent)
{
    cmdTimer.setSingleShot(true);
    reconnectTimer.setSingleShot(true);
    connect(&connCore, &ConnCore::sigOnReceive, this, &NetCore::onReceive);
    connect(&connCore, &ConnCore::sigOnConnected, this, &NetCore::onConnected);
    connect(&connCore, &ConnCore::sigOnDisconnected, this, &NetCore::onDisconnected);
    connect(&cmdTimer, &QTimer::timeout, this, &NetCore::onCmdTimeout);
    connect(&heartBumpTimer, &QTimer::timeout, this, &NetCore::onLiveHeartBump);
    connect(&reconnectTimer, &QTimer::timeout, this, [this] { connCore.Connect(); });
}

NetCore::~NetCore()
{
    cmdTimer.stop();
    heartBumpTimer.stop();
    reconnectTimer.stop();
    connCore.disconnect(this);
}

void NetCore::Start()
{
    connCore.initialize();
    connCore.Disconnect();
    connCore.Connect();
}

int NetCore::SendRequest(int cmd, const QByteArray& body)
{
    QMutexLocker lock(&mutex);
    const int seq = seqCounter.fetchAndAddOrdered(1) + 1;
    if (State() == 3 && waitingResponse.testAndSetOrdered(0, 1)) {
        sendingMap.insert(seq, PendingRequest{seq, cmd, body, m_session});
        // Every request in flight is timed, the heartbeat too: an answer that never
        // comes must not hold the queue.
        cmdTimer.start(requestTimeoutMs());
        connCore.SendInternal(cmd, seq, body, 0);
    } else {
        qDebug() << "Sender waiting for response, enqueue" << seq;
        EnqueuePending(seq, cmd, body);
    }
    return seq;
}

void NetCore::EnqueuePending(int seq, int cmd, const QByteArray& body)
{
    sendQueue.append(PendingRequest{seq, cmd, body, m_session});
}

int NetCore::Auth(const QString& account, const QString& pwd)
{
    orv::AuthReq req;
    req.mutable_base_req()->set_app_id(kAppId);
    req.set_user_phone(account.toStdString());
    req.set_pwd(pwd.toStdString());
    req.set_login_type(orv::AuthReq::MANUAL);
    req.set_login_account_type(accountType(account));
    std::string bytes;
    req.SerializeToString(&bytes);
    // The answer to the login comes back encrypted with the password hash.
    PacketCodec::instance().setSessionKey(pwd.toUtf8());
    return SendRequest(CMD_AUTH, toBytes(bytes));
}

void NetCore::CheckSync()
{
    SendCheckSyncKey();
}

void NetCore::SendCheckSyncKey()
{
    orv::CheckSyncKeyReq req;
    req.mutable_base_req()->set_app_id(kAppId);
    SendRequest(CMD_CHECK_SYNC_KEY, toBytes(req.SerializeAsString()));
}

void NetCore::SetUid(int uid)
{
    QMutexLocker lock(&mutex);
    m_uid = uid;
}

int NetCore::uid() const
{
    QMutexLocker lock(&mutex);
    return m_uid;
}

void NetCore::ResetSession()
{
    QMutexLocker lock(&mutex);
    endSession();
}

void NetCore::endSession()
{
    ++m_session;
    m_uid = 0;
    // The token was issued to the user whose session ends here.
    m_crashLogToken.clear();
    PacketCodec::instance().setUid(0);
    connCore.Disconnect();
    // What waits for the connection was asked in the session that ends here. The abort's
    // loss would fail it, but without a connection no loss comes: it would go out after
    // the reconnect, under whatever uid and key the codec holds by then.
    const QList<PendingRequest> waiting = sendQueue;
    sendQueue.clear();
    for (const PendingRequest& request : waiting)
        failPending(request);
}

quint64 NetCore::sessionGeneration() const
{
    QMutexLocker lock(&mutex);
    return m_session;
}

int NetCore::State() const
{
    return connCore.State();
}

void NetCore::Disconnect()
{
    connCore.Disconnect();
}

QString NetCore::crashLogToken() const
{
    QMutexLocker lock(&mutex);
    return m_crashLogToken;
}

int NetCore::UnpackResponse(QDataStream& out, const char* frame, int length)
{
    if (length <= 0)
        return 0;
    std::optional<CodecHeader> header;
    std::optional<QByteArray> body;
    if (!PacketCodec::instance().unpack(QByteArray::fromRawData(frame, length), header, body)) {
        qWarning() << "unpackBody failed";
        return RESULT_UNDECODABLE;
    }
    if (!header) {
        qWarning() << "unpackHeader failes";
        return RESULT_UNDECODABLE;
    }
    // A non-zero result, positive ones included, comes without a body.
    if (header->ret() != 0)
        return header->ret();
    if (body && !body->isEmpty())
        out.writeRawData(body->constData(), body->size());
    return 0;
}

void NetCore::onReceive(int cmd, int seq, QByteArray data)
{
    QMutexLocker lock(&mutex);
    qDebug() << "NetCore onReceive" << cmd << seq << data.size();
    QByteArray decoded;
    QDataStream out(&decoded, QIODevice::ReadWrite);

    switch (cmd) {
    case CMD_NOTIFY:
        qDebug() << "receive NOTIFY";
        return;
    case CMD_KICKOUT: {
        const QString reason = data.size() > 4 ? QString::fromUtf8(data.mid(4)) : QString();
        qDebug().noquote() << "receive KICKOUT" << LogText::peerText(reason);
        emit sigOnKickout(reason);
        return;
    }
    case CMD_PUSH:
        qDebug() << "receive PUSH";
        emit sigOnPush(data);
        return;
    case CMD_IGNORED:
        return;
    default:
        break;
    }

    auto it = sendingMap.find(seq);
    if (it == sendingMap.end()) {
        qDebug() << "receive resp seq" << seq << "not exists in sendingMap, drop it";
        return;
    }
    if (it->cmd != cmd) {
        // Not the answer to this request: it stays in flight until its own answer or
        // its time-out.
        qDebug() << "receive resp seq" << seq << "cmd" << cmd << "for a request of cmd" << it->cmd
                 << "drop it";
        return;
    }
    const quint64 requestSession = it->session;
    cmdTimer.stop();
    sendingMap.erase(it);
    if (requestSession != m_session) {
        // Asked before the session ended: nothing in it may be taken any more.
        qDebug() << "receive resp seq" << seq << "cmd" << cmd << "of an ended session, drop it";
        drainQueue();
        return;
    }

    int ret = 0;
    if (cmd == CMD_HEART_BUMP)
        restartHeartBump();
    if (cmd == CMD_CHECK_SYNC_KEY) {
        ret = UnpackResponse(out, data.constData(), data.size());
        if (ret == RESULT_SESSION_EXPIRED) {
            // The session is over: what waits is failed with it, and the abort reconnects
            // without a session.
            heartBumpTimer.stop();
            endSession();
            emit sigOnKickout(QString::fromUtf8(kSessionExpiredText));
            return;
        }
        handleCheckSyncAnswer(ret, decoded);
    }

    if (cmd == CMD_SYNC) {
        qDebug() << "netCore receive onSync";
    } else {
        if (cmd != CMD_CHECK_SYNC_KEY)
            ret = UnpackResponse(out, data.constData(), data.size());
        qDebug() << "biz cmd " << cmd << "header ret " << ret;
        emit sigOnResponse(ret, cmd, seq, decoded);
    }

    qDebug() << "_SendInternal" << QThread::currentThreadId();
    drainQueue();
    qDebug() << "netCore end onReceive";
}

void NetCore::handleCheckSyncAnswer(int ret, const QByteArray& body)
{
    if (ret == RESULT_TIMEOUT) {
        qInfo() << "Check Sync server ret timeout";
    } else if (ret != 0) {
        qWarning() << "Check Sync unpack failed";
    } else {
        orv::CheckSyncKeyResp resp;
        if (resp.ParseFromArray(body.constData(), body.size()))
            m_crashLogToken = QString::fromStdString(resp.crash_log_token());
    }
    restartHeartBump();
}

void NetCore::restartHeartBump()
{
    heartBumpTimer.stop();
    heartBumpTimer.start(kHeartBumpMs - int(QRandomGenerator::global()->bounded(kHeartBumpJitter)));
}

void NetCore::drainQueue()
{
    if (sendQueue.isEmpty()) {
        waitingResponse.storeRelease(0);
        return;
    }
    // The request goes out under a new number; its record keeps the one its caller got.
    const PendingRequest next = sendQueue.takeFirst();
    const int seq = seqCounter.fetchAndAddOrdered(1) + 1;
    sendingMap.insert(seq, next);
    cmdTimer.start(requestTimeoutMs());
    connCore.SendInternal(next.cmd, seq, next.data, 0);
}

void NetCore::onCmdTimeout()
{
    QMutexLocker lock(&mutex);
    cmdTimer.stop();
    heartBumpTimer.stop();
    waitingResponse.storeRelease(0);
    connCore.Disconnect();

    // Taken out first: a receiver may make new requests while the signals go out.
    QList<PendingRequest> failed = sendingMap.values();
    failed.append(sendQueue);
    sendingMap.clear();
    sendQueue.clear();
    for (const PendingRequest& request : failed)
        failPending(request);
}

void NetCore::failPending(const PendingRequest& request)
{
    qDebug("seq %d cmd %d timeout", request.seq, request.cmd);
    emit sigOnTimeout(request.cmd, request.seq, request.data);
}

void NetCore::onConnected()
{
    qDebug() << "netCore receive onConnected" << QThread::currentThreadId();
    if (State() != 3) {
        // Dropped again before this news arrived (by the server, or by a drop asked for
        // here meanwhile): its loss follows, and nobody may take the link for up.
        qDebug() << "connection already gone, its loss follows";
        return;
    }
    SendRequest(CMD_HEART_BUMP, QByteArray());
    emit sigOnConnected();
}

void NetCore::onDisconnected()
{
    qDebug() << "netCore receive onDisconnected";
    emit sigOnDisconnected();
    onCmdTimeout();
    reconnectTimer.start(reconnectDelayMs());
}

void NetCore::onLiveHeartBump()
{
    if (uid() != 0)
        SendCheckSyncKey();
    else
        SendRequest(CMD_HEART_BUMP, QByteArray());
}

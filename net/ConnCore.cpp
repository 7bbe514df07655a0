/*
 * Runs the chat-server socket on its own thread and reports it through signals. Public calls are
 * queued onto that thread by slot name, where a single-shot timer bounds each connection attempt.
 * One big-endian stream is cut into packets under read transactions, so a partial packet waits for
 * more bytes. Socket state is mirrored into atomics for State(), and m_active lets each attempt
 * end in one loss report.
 */
#include "ConnCore.h"

#include "DelaySettings.h"
#include "DeploySettings.h"
#include "PacketCodec.h"
#include "PacketHeader.h"

#include <QDebug>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace {
constexpr int kCmdAuth = 10;
} // namespace

// The socket and timer are children of this object, so moveToThread() in initialize() takes them
// along.
ConnCore::ConnCore() : m_socket(new QTcpSocket(this)), m_connectTimer(new QTimer(this))
{
    m_in.setByteOrder(QDataStream::BigEndian);
    m_connectTimer->setSingleShot(true);
    connect(m_socket, &QTcpSocket::readyRead, this, &ConnCore::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &ConnCore::onDisconnected);
    connect(m_socket, &QTcpSocket::stateChanged, this, &ConnCore::onStateChanged);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ConnCore::onError);
    connect(m_socket, &QTcpSocket::connected, this, &ConnCore::onConnected);
    connect(m_connectTimer, &QTimer::timeout, this, &ConnCore::onConnectTimeout);
}

ConnCore::~ConnCore()
{
    if (!m_thread)
        return;
    // The socket and its timer belong to the connection thread: release them there,
    // then stop the thread. Nothing on that thread blocks, so this returns promptly.
    if (m_thread->isRunning())
        QMetaObject::invokeMethod(
            this, [this] { shutdownOnThread(); }, Qt::BlockingQueuedConnection);
    // quit() and wait() let the finished handler run on the thread before the thread object is
    // deleted.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

void ConnCore::shutdownOnThread()
{
    // The socket is unhooked first, so the abort reports no loss while the object goes away; the
    // nulled pointers make later queued calls return early.
    m_socket->disconnect(this);
    m_socket->abort();
    m_in.setDevice(nullptr);
    delete m_socket;
    m_socket = nullptr;
    delete m_connectTimer;
    m_connectTimer = nullptr;
}

void ConnCore::initialize()
{
    qDebug() << "initialize" << QThread::currentThreadId();
    if (m_thread)
        return;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("ConnCore"));
    moveToThread(m_thread);
    // Emitted on the new thread: its codec state is ready before the first request.
    connect(m_thread, &QThread::started, m_thread, &PacketCodec::prepareThread, Qt::DirectConnection);
    // Also on the thread, before wait() returns to whoever ends it.
    connect(m_thread, &QThread::finished, m_thread, &PacketCodec::releaseThread, Qt::DirectConnection);
    m_thread->start(QThread::InheritPriority);
}

void ConnCore::Connect()
{
    const DeploySettings& settings = DeploySettings::instance();
    // invokeMethod runs the call queued once initialize() has moved the object, and at once
    // otherwise.
    QMetaObject::invokeMethod(this, "_Connect", Q_ARG(QString, settings.chatHost()),
                              Q_ARG(int, int(settings.chatPort())));
}

void ConnCore::Disconnect()
{
    // The drop is counted before it is queued, so State() reports 2 at once. Two calls keep the
    // count above zero until both _Disconnect() runs have taken theirs back.
    m_dropsPending.ref();
    QMetaObject::invokeMethod(this, "_Disconnect");
}

void ConnCore::SendInternal(int cmd, int seq, const QByteArray& data, int syncType)
{
    qDebug("sendInternal bodyLen %d", data.size());
    QMetaObject::invokeMethod(this, "_Send", Q_ARG(int, cmd), Q_ARG(int, seq), Q_ARG(QByteArray, data),
                              Q_ARG(int, syncType));
}

int ConnCore::State() const
{
    if (m_dropsPending.loadAcquire() > 0)
        return 2;
    return m_state.loadAcquire() == QAbstractSocket::ConnectedState ? 3 : 2;
}

void ConnCore::_Connect(QString address, int port)
{
    if (!m_socket)
        return;
    // A Connect() while an attempt is pending or the link is up is ignored.
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        qDebug() << "_Connect skipped, socket state" << m_socket->state();
        return;
    }
    m_address = address;
    m_port = port;
    m_active = true;
    // The attempt is bounded by a timer instead of waitForConnected(), so the thread
    // keeps serving queued calls (and a shutdown) while the connection is pending.
    m_connectTimer->start(DelaySettings::ms(DelaySettings::kConnectTimeout, kConnectTimeoutMs));
    m_socket->connectToHost(address, quint16(port), QIODevice::ReadWrite);
}

void ConnCore::onConnectTimeout()
{
    qDebug() << "_Connect" << m_address << m_port << "timed out";
    // The abort's change to UnconnectedState reports the failed attempt through reportLoss().
    m_socket->abort();
}

void ConnCore::_Disconnect()
{
    if (m_socket)
        m_socket->abort();
    // The count is taken back even without a socket, which keeps Disconnect()'s count balanced.
    m_dropsPending.deref();
}

void ConnCore::_Send(int cmd, int seq, QByteArray data, int syncType)
{
    qDebug("_send cmd %d seq %d lng %d", cmd, seq, data.size());
    if (!m_socket)
        return;
    QByteArray packet;
    QDataStream out(&packet, QIODevice::ReadWrite);
    out.setByteOrder(QDataStream::BigEndian);
    // A packet that cannot be built is dropped with a warning and not retried.
    if (!PackPacket(out, cmd, seq, data.constData(), data.size(), cmd == kCmdAuth, syncType)) {
        qWarning("pack cmd %d ret %d", cmd, 0);
        return;
    }
    const qint64 written = m_socket->write(packet);
    m_socket->flush();
    qDebug("write %d bytes to server", int(written));
}

void ConnCore::readFrom(QIODevice* device)
{
    // The stream is rebound only for a new device, so repeated calls keep reading where the last
    // one stopped.
    if (m_in.device() != device) {
        m_in.setDevice(device);
        m_in.resetStatus();
    }
    onReadyRead();
}

void ConnCore::onReadyRead()
{
    qDebug() << "onReadyRead";
    // Stops at the first incomplete packet; the rest is read when more bytes arrive.
    while (!m_in.atEnd()) {
        if (!readPacket())
            break;
    }
}

// Reads one whole packet from the stream and emits it; false when the stream holds no
// whole packet yet or the connection was dropped for a broken header.
bool ConnCore::readPacket()
{
    PacketHeader h;
    // Lets an incomplete header or body be rolled back to the packet's first byte and read whole
    // later.
    m_in.startTransaction();
    m_in >> h.totallng >> h.headerlng >> h.version >> h.cmd >> h.seq;
    // Only the long header form carries two more 16-bit fields, which are read and discarded.
    if (h.headerlng == PacketHeader::kSize) {
        quint16 reserved = 0;
        m_in >> reserved >> reserved;
    }
    if (m_in.status() != QDataStream::Ok) {
        m_in.commitTransaction();
        qDebug() << "incompelete packet";
        return false;
    }
    // Any other header length would leave the reader out of step with the stream, and a
    // length beyond the cap cannot be buffered: drop the connection, which reconnects.
    if ((h.headerlng != PacketHeader::kSize && h.headerlng != PacketHeader::kShortSize) ||
        h.totallng > PacketHeader::kMaxPacketLength) {
        qWarning("bad packet header totallng %d headerlng %d cmd %d seq %d, dropping connection", h.totallng,
                 h.headerlng, h.cmd, h.seq);
        m_in.abortTransaction();
        m_socket->abort();
        return false;
    }

    // totallng includes the header, so with totallng equal to headerlng the body is empty.
    const qint64 n = qint64(h.totallng) - h.headerlng;
    QByteArray body;
    if (n >= 1) {
        // Checked first, so a body still in transit is not consumed in part.
        if (m_in.device()->bytesAvailable() < n) {
            m_in.rollbackTransaction();
            qDebug() << "data is not completely ready";
            return false;
        }
        body.resize(int(n));
        const int got = m_in.readRawData(body.data(), int(n));
        qDebug() << "readRawData len" << got;
        if (got < n) {
            m_in.rollbackTransaction();
            qDebug() << "data is not completely ready";
            return false;
        }
    }
    if (!m_in.commitTransaction()) {
        qDebug() << "incompelete packet";
        return false;
    }
    qDebug("conn recv totallng %d headerlng %d version %d cmd %d seq %d", h.totallng, h.headerlng, h.version,
           h.cmd, h.seq);
    emit sigOnReceive(h.cmd, h.seq, body);
    return true;
}

void ConnCore::onStateChanged(QAbstractSocket::SocketState state)
{
    qDebug() << "onStateChanged" << state << "at thread" << QThread::currentThreadId();
    m_state.storeRelease(state);
    // A failed attempt reaches UnconnectedState without a disconnected signal, so the loss is also
    // reported here.
    if (state == QAbstractSocket::UnconnectedState)
        reportLoss();
}

void ConnCore::onError(QAbstractSocket::SocketError error)
{
    qDebug() << "onError" << error << "at thread" << QThread::currentThreadId();
}

void ConnCore::onDisconnected()
{
    // This handler and the state change may both report one loss; reportLoss() lets only the first
    // through.
    reportLoss();
}

void ConnCore::reportLoss()
{
    if (!m_active)
        return;
    m_active = false;
    // A timer that is still running means the link never came up.
    if (m_connectTimer->isActive()) {
        m_connectTimer->stop();
        qDebug() << "_Connect" << m_address << m_port << false;
    }
    qDebug() << "onDisconnected at" << QThread::currentThreadId();
    emit sigOnDisconnected();
}

void ConnCore::onConnected()
{
    qDebug() << "onConnected";
    m_connectTimer->stop();
    qDebug() << "_Connect" << m_address << m_port << true;
    qDebug() << m_socket->state() << "connected to server";
    // Rebinding the stream and clearing its status keeps an error from an earlier connection from
    // stopping reads on this one.
    m_in.setDevice(nullptr);
    m_in.setDevice(m_socket);
    m_in.resetStatus();
    emit sigOnConnected();
}

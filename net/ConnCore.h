#pragma once

#include <QAbstractSocket>
#include <QAtomicInt>
#include <QByteArray>
#include <QDataStream>
#include <QObject>
#include <QString>

class QIODevice;
class QThread;
class QTcpSocket;
class QTimer;

// The TCP connection to the chat server, run on a thread of its own. It writes each
// request as one packet, cuts the incoming stream into packets and reports them and
// every connection change as signals. It knows nothing of sequence numbers or time-outs.
class ConnCore : public QObject
{
    Q_OBJECT
public:
    // An attempt that has not connected by then counts as failed ("connect_timeout" in
    // VESK_DELAYS shortens it for tests).
    static constexpr int kConnectTimeoutMs = 30000;

    ConnCore();
    ~ConnCore() override;

    // Creates the connection thread and moves this object (and its socket) onto it.
    void initialize();
    // Queued onto the connection thread, in call order.
    void Connect();
    void Disconnect();
    void SendInternal(int cmd, int seq, const QByteArray& data, int syncType);
    // 3 connected, 2 otherwise; safe from any thread. A connection whose drop has been
    // asked for counts as gone from that moment, before the thread has dropped it.
    int State() const;
    // Reads every whole packet that device holds, as the socket's bytes are read, on the
    // calling thread; a header that breaks the stream drops the socket as usual. Feeds a
    // recorded or generated stream without a connection; not for an object that
    // initialize() has moved to its thread.
    void readFrom(QIODevice* device);

signals:
    void sigOnConnected();
    void sigOnDisconnected();
    void sigOnReceive(int cmd, int seq, QByteArray data);

private slots:
    void onReadyRead();
    void onStateChanged(QAbstractSocket::SocketState state);
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onConnected();
    void _Disconnect();
    void _Connect(QString address, int port);
    void _Send(int cmd, int seq, QByteArray data, int syncType);
    void onConnectTimeout();

private:
    bool readPacket();
    void reportLoss();
    void shutdownOnThread();

    QThread* m_thread = nullptr;
    QTcpSocket* m_socket = nullptr;
    QDataStream m_in;
    QAtomicInt m_state{0};
    // Drops asked for and not yet carried out on the connection thread.
    QAtomicInt m_dropsPending{0};
    QTimer* m_connectTimer = nullptr;
    // True from the start of an attempt until its loss has been reported, so that each
    // attempt or connection ends in exactly one sigOnDisconnected.
    bool m_active = false;
    QString m_address;
    int m_port = 0;
};

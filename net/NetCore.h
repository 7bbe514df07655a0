#pragma once

#include "ConnCore.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QTimer>

// The request layer over the connection thread: numbers requests, keeps one in flight
// and queues the rest, times requests out, sends heartbeats, reconnects after a loss,
// matches answers by sequence number and command and turns the server's own packets
// into signals. Lives on the GUI thread.
//
// Every session has a generation that moves on when the session ends (ResetSession, an
// expired session). A request belongs to the generation it was made in; its answer is
// dropped when that session has ended meanwhile, so an answer that was on the wire at a
// logout or kick-out can never bring back a uid, a key, a room or a token. Requests still
// waiting to go out fail when their session ends: none goes out under the next one.
class NetCore : public QObject
{
    Q_OBJECT
public:
    enum Command
    {
        CMD_HEART_BUMP = 1,
        CMD_NOTIFY = 4,
        CMD_KICKOUT = 5,
        CMD_PUSH = 6,
        CMD_IGNORED = 9,
        CMD_AUTH = 10,
        CMD_SYNC = 32,
        CMD_CHECK_SYNC_KEY = 74,
    };
    enum Result
    {
        RESULT_UNDECODABLE = -1,
        RESULT_SESSION_EXPIRED = -11,
        RESULT_TIMEOUT = -100001,
    };
    // The kick-out text of an expired session.
    static const char* const kSessionExpiredText;
    // The app id every request's header carries.
    static constexpr unsigned kAppId = 13;
    // Product values; tests shorten them as "request_timeout" and "reconnect" (VESK_DELAYS).
    static constexpr int kCmdTimeoutMs = 10000;
    static constexpr int kReconnectDelayMs = 3000;
    static constexpr int kHeartBumpMs = 285000;
    static constexpr int kHeartBumpJitter = 30;

    explicit NetCore(QObject* parent = nullptr);
    ~NetCore() override;

    void Start();
    int SendRequest(int cmd, const QByteArray& body);
    int Auth(const QString& account, const QString& pwd);
    void CheckSync();
    void SendCheckSyncKey();
    void SetUid(int uid);
    int uid() const;
    void ResetSession();
    // Moves on at every end of a session; a receiver of sigOnResponse that handles the
    // answer later compares it with the value it had at the signal.
    quint64 sessionGeneration() const;
    int State() const;
    void Disconnect();
    QString crashLogToken() const;

    // Decodes an answer body; writes the plain body to out and returns the result.
    static int UnpackResponse(QDataStream& out, const char* frame, int length);

signals:
    void sigOnTimeout(int cmd, int seq, QByteArray data);
    void sigOnResponse(int ret, int cmd, int seq, QByteArray data);
    void sigOnPush(QByteArray data);
    void sigOnKickout(QString reason);
    void sigOnConnected();
    void sigOnDisconnected();

private slots:
    void onReceive(int cmd, int seq, QByteArray data);
    void onConnected();
    void onDisconnected();
    void onCmdTimeout();
    void onLiveHeartBump();

private:
    struct PendingRequest
    {
        int seq;
        int cmd;
        QByteArray data;
        // The session generation the request was made in.
        quint64 session;
    };

    void EnqueuePending(int seq, int cmd, const QByteArray& body);
    void endSession();
    void restartHeartBump();
    void handleCheckSyncAnswer(int ret, const QByteArray& body);
    void drainQueue();
    void failPending(const PendingRequest& request);

    ConnCore connCore;
    QAtomicInt seqCounter{1};
    QTimer cmdTimer;
    QTimer heartBumpTimer;
    QTimer reconnectTimer;
    QList<PendingRequest> sendQueue;
    QAtomicInt waitingResponse{0};
    QMap<int, PendingRequest> sendingMap;
    // Taken on the GUI thread only, so it excludes nothing; recursive as slots fed under it call back in.
    mutable QRecursiveMutex mutex;
    int m_uid = 0;
    QString m_crashLogToken;
    quint64 m_session = 0;
};

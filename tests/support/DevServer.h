#pragma once

#include "ServiceProcess.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The local chat service (devserver/chatserver.py) as a child process of the test.
//
// start() launches it (ServiceProcess) and points the program's deployment settings at
// its host, port and RSA key. The wrappers below cover the control commands documented
// in devserver/README.md. Waiting helpers keep the Qt event loop running, so
// a client on the test thread makes progress while the test waits for it.
class DevServer : public ServiceProcess
{
public:
    // stateDir empty: a new folder under the current TMPDIR, removed with this object.
    explicit DevServer(const QString& stateDir = QString());
    // Starts the service again on the same port and state folder, as after a crash (one
    // still running is killed first, see kill()): scripting, logs and accounts start
    // afresh. It knows the given sessions (as sessions() gives them) from its start on, as
    // a service whose sessions outlive the process would; none by default.
    bool restart(const QJsonObject& sessions = QJsonObject(), int timeoutMs = 20000);

    // Accounts.
    QJsonArray accounts();
    bool addAccount(const QJsonObject& account);
    bool setAccount(const QString& account, const QJsonObject& fields);
    bool setChannel(const QString& account, quint32 channelId);
    // micState 1 normal, 2 disabled, 3 muted; micId < 0 removes the seat.
    bool setSeat(const QString& account, int micId, int micState);
    bool clearSeat(const QString& account);
    bool expireSession(quint32 uid);
    // The session keys in use, by uid (as text); every key this process issued, oldest first.
    QJsonObject sessions();
    QStringList issuedSessionKeys();

    // Answers to the next request(s) of a command.
    bool delayNext(int cmd, int ms, int count = 1);
    bool dropNext(int cmd, int count = 1);
    bool answerNextWith(int cmd, int ret, int count = 1);
    bool answerNextInBody(int cmd, int ret, const QString& errMsg, int count = 1);
    bool answerNextWithBody(int cmd, const QByteArray& plainBody, int count = 1);
    // A broken or unusual answer frame: the "set_frame" fields of the README ("hex",
    // "header", "key", "length_delta", ...).
    bool answerNextWithFrame(int cmd, const QJsonObject& frame, int count = 1);
    // The answer under another command number; thenReal: then once more under its own.
    bool answerNextAs(int cmd, int answerCmd, bool thenReal = false, int count = 1);

    // Connections and outgoing packets.
    int dropConnections(quint32 uid = 0);
    // unlisten: stop listening, so that attempts are refused by the system instead of
    // being accepted and closed at once.
    bool refuseConnections(bool on, bool unlisten = false);
    // A hung service: nothing that arrives is handled or answered, no connection closed.
    bool stall(bool on);
    // cmd >= 0: only packets of that command are split (merge: the first held packet).
    bool splitNext(int chunkSize, int pauseMs = 20, int count = 1, int cmd = -1);
    bool mergeNext(int count, int cmd = -1);
    int flushMerged();
    int sendRaw(const QByteArray& bytes, quint32 uid = 0);
    int sendPacket(int cmd, int seq, const QByteArray& body, qint64 totalLength = -1, int headerLength = 20,
                   quint32 uid = 0);

    // Server packets: room events (ChannelMsg fields plus "mic_opt" / "change_mic_pos_opt",
    // see README), raw pushes, notifications, kick-outs. Each returns the number of
    // connections written to.
    int pushChannelMsg(quint32 uid, const QJsonObject& msg);
    int pushRaw(const QByteArray& body, quint32 uid = 0);
    int notify(const QByteArray& body = QByteArray(), quint32 uid = 0);
    int kickout(quint32 uid, const QString& reason, bool endSession = true);

    // What clients sent.
    QJsonArray requests(int cmd = -1);
    int connectionCount();
    // Poll (event loop running) until `count` requests of cmd arrived (cmd < 0: any).
    bool waitForRequests(int cmd, int count = 1, int timeoutMs = 20000);
    bool waitForConnections(int count, int timeoutMs = 20000, quint32 uid = 0);
    bool reset();

private:
    int sentCount(const QJsonObject& request);
};

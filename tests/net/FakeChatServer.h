#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// A scriptable stand-in for the chat server on an ephemeral loopback port: it records
// the packets a client writes, answers through a callback and writes raw bytes on demand.
class FakeChatServer : public QObject
{
    Q_OBJECT
public:
    struct Packet
    {
        qint32 cmd = 0;
        qint32 seq = 0;
        QByteArray body;
    };
    using Answer = std::function<void(FakeChatServer& server, const Packet& packet)>;

    FakeChatServer();

    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_connections; }
    bool hasClient() const { return m_client != nullptr; }
    QList<Packet> packets() const { return m_packets; }
    QByteArray rawReceived() const { return m_raw; }

    void setAnswer(Answer answer) { m_answer = std::move(answer); }
    void send(const QByteArray& bytes);
    // Answers a request packet with a codec frame under the given key.
    void reply(const Packet& request, qint32 ret, const QByteArray& plain, const QByteArray& key);
    void dropClient();

    bool waitForConnections(int count, int timeoutMs = 30000);
    bool waitForPackets(int count, int timeoutMs = 30000);

private:
    void onNewConnection();
    void onReadyRead();

    QTcpServer m_server;
    QTcpSocket* m_client = nullptr;
    QByteArray m_buffer;
    QByteArray m_raw;
    QList<Packet> m_packets;
    int m_connections = 0;
    Answer m_answer;
};

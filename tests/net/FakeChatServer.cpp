/*
 * Accepts client connections on a loopback QTcpServer and keeps the newest as the current client,
 * deleting any replaced socket later. Each read from the current client is appended both to the
 * raw record and to a parse buffer. Whole frames are cut from that buffer, with the total length
 * at offset 0, cmd at 8, seq at 12 and the body after 20 bytes. Every parsed packet is stored and
 * passed to the answer callback. send and reply write only to the current client, and the wait
 * helpers spin the event loop through QTest::qWaitFor.
 */
#include "FakeChatServer.h"

#include "WireBuilder.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

FakeChatServer::FakeChatServer()
{
    // Port 0 picks an ephemeral port, which port() reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &FakeChatServer::onNewConnection);
}

void FakeChatServer::onNewConnection()
{
    // Drains every pending connection; the buffer is cleared so that leftover bytes of a replaced
    // client are not parsed with the new one's.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        if (m_client)
            m_client->deleteLater();
        m_client = socket;
        m_buffer.clear();
        ++m_connections;
        connect(socket, &QTcpSocket::readyRead, this, &FakeChatServer::onReadyRead);
        // Clears m_client only if this socket is still current, so a replaced socket that
        // disconnects later cannot unset the new client.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_client == socket)
                m_client = nullptr;
            socket->deleteLater();
        });
    }
}

void FakeChatServer::onReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    // Bytes from replaced sockets are ignored.
    if (socket != m_client)
        return;
    const QByteArray bytes = socket->readAll();
    m_raw += bytes;
    m_buffer += bytes;
    while (m_buffer.size() >= 20) {
        const qint32 total = qint32(WireBuilder::u32(m_buffer, 0));
        // A total below 20 would remove less than a header, so parsing stops; a frame whose total
        // of 136 exceeds, say, 100 buffered bytes waits for the next read.
        if (total < 20 || m_buffer.size() < total)
            break;
        Packet p;
        p.cmd = qint32(WireBuilder::u32(m_buffer, 8));
        p.seq = qint32(WireBuilder::u32(m_buffer, 12));
        p.body = m_buffer.mid(20, total - 20);
        m_buffer.remove(0, total);
        m_packets.append(p);
        // The callback may call send or reply while parsing goes on.
        if (m_answer)
            m_answer(*this, p);
    }
}

void FakeChatServer::send(const QByteArray& bytes)
{
    // With no client the bytes are dropped without notice.
    if (!m_client)
        return;
    m_client->write(bytes);
    m_client->flush();
}

void FakeChatServer::reply(const Packet& request, qint32 ret, const QByteArray& plain, const QByteArray& key)
{
    WireBuilder::Frame f;
    f.ret = ret;
    f.plain = plain;
    f.key = key;
    send(WireBuilder::packet(request.cmd, request.seq, WireBuilder::answerFrame(f)));
}

void FakeChatServer::dropClient()
{
    if (m_client)
        m_client->abort();
}

bool FakeChatServer::waitForConnections(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_connections >= count; }, timeoutMs);
}

bool FakeChatServer::waitForPackets(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_packets.size() >= count; }, timeoutMs);
}

/*
 * Starts a DevServer for each test and drives its chat port over raw QTcpSocket connections,
 * comparing the bytes it answers with packets built by header(). The tests check that start()
 * writes the ports and an RSA public key into the deployment settings, and that the server echoes
 * heartbeats and pushes packets to live connections. They also check that it drops or refuses
 * connections on command, reports control errors, and shuts down only itself on stop(). SetUp must
 * succeed before connect() is used. connect() also waits until the server has counted the
 * connection, so commands aimed at live connections find it.
 */
#include "DevServer.h"

#include "DeploySettings.h"

#include <QDataStream>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

// Builds the 20-byte outer header in QDataStream's default big-endian order: total length (4),
// header length (2), the constant 2 (2), cmd (4), seq (4) and two zero fields (2 + 2). For
// example, header(20, 20, 1, 5) is a whole packet with no body.
QByteArray header(qint32 total, quint16 headerLength, qint32 cmd, qint32 seq)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s << total << headerLength << quint16(2) << cmd << seq << quint16(0) << quint16(0);
    return out;
}

// Waits up to 20 s for each readyRead until n bytes are buffered. On a timeout it returns whatever
// is there, so a short answer fails the comparison instead of hanging the test.
QByteArray readExactly(QTcpSocket& socket, int n)
{
    while (socket.bytesAvailable() < n) {
        if (!socket.waitForReadyRead(20000))
            break;
    }
    return socket.read(n);
}

class DevServerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.errorString().toStdString(); }

    void connect(QTcpSocket& socket)
    {
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), server.port());
        ASSERT_TRUE(socket.waitForConnected(20000));
        // The client-side connect can finish before the server registers the socket. Waiting on
        // the server's own count keeps kickout() and dropConnections() from finding zero
        // connections.
        ASSERT_TRUE(server.waitForConnections(1));
    }

    DevServer server;
};

TEST_F(DevServerTest, PointsTheDeploymentSettingsAtTheService)
{
    EXPECT_NE(server.port(), 0);
    EXPECT_NE(server.controlPort(), 0);
    EXPECT_EQ(DeploySettings::filePath(), server.deployIni());
    EXPECT_TRUE(QFile::exists(server.deployIni()));
    EXPECT_EQ(DeploySettings::instance().chatPort(), server.port());
    EXPECT_EQ(DeploySettings::instance().chatHost(), QStringLiteral("127.0.0.1"));
    const QByteArray modulus = DeploySettings::instance().rsaModulus();
    EXPECT_EQ(modulus.size(), 256);
    EXPECT_EQ(QByteArray::fromHex(modulus).toHex().toUpper(), modulus);
    EXPECT_EQ(DeploySettings::instance().rsaExponent(), QByteArray("010001"));
}

TEST_F(DevServerTest, HeartbeatIsAnsweredAndLogged)
{
    QTcpSocket socket;
    connect(socket);
    // The total length equals the header length, so the heartbeat has no body, and the server's
    // answer must be the same 20 bytes.
    const QByteArray beat = header(20, 20, 1, 5);
    socket.write(beat);
    EXPECT_EQ(readExactly(socket, 20), beat);
    // The request log for cmd 1 must hold exactly this heartbeat, identified by the sequence
    // number 5 it was sent with.
    const QJsonArray seen = server.requests(1);
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen.at(0).toObject().value(QStringLiteral("seq")).toInt(), 5);
}

TEST_F(DevServerTest, ServerPacketsReachTheConnection)
{
    QTcpSocket socket;
    connect(socket);

    EXPECT_EQ(server.kickout(0, QStringLiteral("再见")), 1);
    // The 30 bytes are the 20-byte header, a 4-byte length, and the 6 UTF-8 bytes of the
    // two-character reason (3 bytes each). The header's total of 30 matches that sum.
    const QByteArray kick = readExactly(socket, 20 + 4 + 6);
    EXPECT_EQ(kick.left(20), header(30, 20, 5, 0));
    EXPECT_EQ(QString::fromUtf8(kick.mid(24)), QStringLiteral("再见"));

    // The total-length field is sent as given instead of being derived from the 3-byte body. The
    // client therefore gets a header whose length is far larger than what arrives, and only the 23
    // bytes actually sent are read.
    EXPECT_EQ(server.sendPacket(4, 9, QByteArray("abc"), 0x7ffffff0), 1);
    EXPECT_EQ(readExactly(socket, 23), header(0x7ffffff0, 20, 4, 9) + "abc");

    // Nobody is logged in as 10001, so a push to that uid reaches no one.
    EXPECT_EQ(server.pushChannelMsg(10001, {{QStringLiteral("type"), 12}}), 0);
}

TEST_F(DevServerTest, DroppedConnectionsAndRefusal)
{
    QTcpSocket socket;
    connect(socket);
    // The socket may already be unconnected when the state is checked. Otherwise the test waits
    // for the disconnect.
    EXPECT_EQ(server.dropConnections(), 1);
    EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(20000));

    // In the first refusal mode, the client's connect may proceed but the socket ends up
    // unconnected, and the server counts no connection. In the second mode the connect itself
    // fails with a refusal.
    ASSERT_TRUE(server.refuseConnections(true));
    QTcpSocket refused;
    refused.connectToHost(QHostAddress(QHostAddress::LocalHost), server.port());
    refused.waitForConnected(20000);
    EXPECT_TRUE(refused.state() == QAbstractSocket::UnconnectedState || refused.waitForDisconnected(20000));
    EXPECT_EQ(server.connectionCount(), 0);

    ASSERT_TRUE(server.refuseConnections(true, true));
    QTcpSocket unheard;
    unheard.connectToHost(QHostAddress(QHostAddress::LocalHost), server.port());
    EXPECT_FALSE(unheard.waitForConnected(20000));
    EXPECT_EQ(unheard.error(), QAbstractSocket::ConnectionRefusedError);
}

TEST_F(DevServerTest, ControlErrorsAreReported)
{
    // An unknown op and an unknown account are both reported as failures. A seat change for the
    // known account succeeds.
    EXPECT_FALSE(server.controlOk({{QStringLiteral("op"), QStringLiteral("no_such_op")}}));
    EXPECT_FALSE(server.setAccount(QStringLiteral("nobody"), {{QStringLiteral("channel_id"), 1}}));
    EXPECT_TRUE(server.setSeat(QStringLiteral("13800000001"), 2, 3));
    EXPECT_FALSE(server.accounts().isEmpty());
}

TEST_F(DevServerTest, StopEndsTheProcess)
{
    // The control port is read before stop() so the test can later check that it no longer accepts
    // connections. The second server must get its own port and still answer ping after the first
    // one stops.
    const quint16 control = server.controlPort();
    DevServer second;
    ASSERT_TRUE(second.start()) << second.errorString().toStdString();
    EXPECT_NE(second.port(), server.port());
    server.stop();
    EXPECT_FALSE(server.isRunning());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), control);
    EXPECT_FALSE(socket.waitForConnected(5000));
    EXPECT_TRUE(second.controlOk({{QStringLiteral("op"), QStringLiteral("ping")}}));
}

} // namespace

/*
 * Tests ConnCore against a FakeChatServer on this thread: SetUp writes the server's port through
 * TestDeploy, builds a ConnCore and a ConnRelay that takes it by reference, attaches spies to the
 * relay's signals and only then calls initialize(). The tests drive Connect, Disconnect and
 * SendInternal and check State(), the raw bytes the server got, and how a received byte stream is
 * cut into packets. Parametrized cases built with WireBuilder cover split, merged and malformed
 * input. UnansweredListener keeps an attempt pending so that Disconnect and destruction can be
 * timed against ConnCore::kConnectTimeoutMs.
 */
#include "ConnCore.h"
#include "ConnRelay.h"
#include "FakeChatServer.h"
#include "LocalPort.h"
#include "LogCapture.h"
#include "PacketCodec.h"
#include "TestDeploy.h"
#include "WireBuilder.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Upper bound in milliseconds for each wait in this file; qWaitFor returns as soon as its
// condition holds, so the bound only costs time when a test fails.
constexpr int kWait = 30000;

// A ConnCore on its own thread, connected to a fake server on this thread.
class ConnCoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestDeploy::write(server.port());
        conn = std::make_unique<ConnCore>();
        // The relay holds a reference to conn, so every teardown in this file resets relay before
        // conn.
        relay = std::make_unique<ConnRelay>(*conn);
        connected = std::make_unique<QSignalSpy>(relay.get(), &ConnRelay::connected);
        disconnected = std::make_unique<QSignalSpy>(relay.get(), &ConnRelay::disconnected);
        received = std::make_unique<QSignalSpy>(relay.get(), &ConnRelay::received);
        conn->initialize();
    }

    void connectToServer()
    {
        conn->Connect();
        // Both sides must agree: the client's connected signal alone could come before the server
        // has taken the socket as its current client, and send() would then write nothing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return connected->count() == 1 && server.hasClient(); }, kWait));
    }

    // Writes the chunks with a pause between them so that they arrive as separate reads.
    void sendInChunks(const QList<QByteArray>& chunks)
    {
        for (const QByteArray& chunk : chunks) {
            server.send(chunk);
            QTest::qWait(20);
        }
    }

    FakeChatServer server;
    std::unique_ptr<ConnCore> conn;
    std::unique_ptr<ConnRelay> relay;
    std::unique_ptr<QSignalSpy> connected;
    std::unique_ptr<QSignalSpy> disconnected;
    std::unique_ptr<QSignalSpy> received;
};

TEST_F(ConnCoreTest, StateFollowsTheConnection)
{
    // The test expects 2 before any connection and after each drop, and 3 only while connected.
    EXPECT_EQ(conn->State(), 2);
    connectToServer();
    EXPECT_EQ(conn->State(), 3);
    server.dropClient();
    // The server-side abort reaches the client asynchronously, so the state is read only after the
    // disconnected signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return disconnected->count() == 1; }, kWait));
    EXPECT_EQ(conn->State(), 2);
}

// Whoever asked for the drop, and whoever looks next, must not take the connection for
// up while the connection thread has yet to carry the drop out.
TEST_F(ConnCoreTest, AskedForDropCountsAtOnce)
{
    connectToServer();
    QSemaphore held;
    QSemaphore release;
    // The queued lambda runs on the connection's own thread and blocks it: held signals that the
    // thread is inside the lambda, and release lets it go on.
    QMetaObject::invokeMethod(
        conn.get(),
        [&] {
            held.release();
            release.acquire();
        },
        Qt::QueuedConnection);
    // From here the thread is known to be busy, so any work Disconnect hands to it cannot have run
    // yet; State() must already report 2.
    held.acquire();
    conn->Disconnect();
    EXPECT_EQ(conn->State(), 2) << "while the thread is busy";
    // Unblocks the thread, which only now carries out the drop and emits disconnected.
    release.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return disconnected->count() == 1; }, kWait));
    EXPECT_EQ(conn->State(), 2);

    // Reconnecting after the deferred drop shows the object is still usable; the connected count
    // goes from 1 to 2.
    conn->Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected->count() == 2; }, kWait));
    EXPECT_EQ(conn->State(), 3);
}

TEST_F(ConnCoreTest, HeaderOnlyPacketIsTwentyBytes)
{
    connectToServer();
    conn->SendInternal(1, 7, QByteArray(), 0);
    // Waits for at least 20 bytes and then compares the whole raw stream, so any extra byte would
    // fail the equality.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.rawReceived().size() >= 20; }, kWait));
    EXPECT_EQ(server.rawReceived().toHex(), QByteArray("00000014001400020000000100000007"
                                                       "00000000"));
}

TEST_F(ConnCoreTest, PacketWithBodyCarriesTheWholeFrame)
{
    // The codec is a singleton shared across tests; its session key is set before connecting
    // because the expected body length and tail depend on the codec's state.
    PacketCodec::instance().setSessionKey(QByteArray());
    connectToServer();
    conn->SendInternal(74, 9, QByteArray::fromHex("0a02080d"), 0);
    ASSERT_TRUE(server.waitForPackets(1));
    const FakeChatServer::Packet p = server.packets().at(0);
    EXPECT_EQ(p.cmd, 74);
    EXPECT_EQ(p.seq, 9);
    // The first u32 of the stream is the frame's total length: 20 header bytes plus the 116-byte
    // body.
    EXPECT_EQ(WireBuilder::u32(server.rawReceived(), 0), 20u + 116u);
    EXPECT_EQ(p.body.size(), 116);
    // Only the last 16 of the 116 body bytes are compared.
    EXPECT_EQ(p.body.mid(100).toHex(), QByteArray("750239fd3feebd877f6b4f389ed026a9"));
}

// One packet that the relay's received signal should carry, in order.
struct Expected
{
    int cmd;
    int seq;
    QByteArray body;
};

// One stream case: the name becomes the test name suffix, chunks are written in order with pauses,
// and expected lists the packets that must arrive.
struct StreamCase
{
    const char* name;
    QList<QByteArray> chunks;
    QList<Expected> expected;
};

class ConnCoreStream : public ConnCoreTest, public ::testing::WithParamInterface<StreamCase>
{
};

TEST_P(ConnCoreStream, CutsTheStreamIntoWholePackets)
{
    connectToServer();
    sendInChunks(GetParam().chunks);
    const QList<Expected>& expected = GetParam().expected;
    // Waits for at least the expected count, then 50 ms more, so that a surplus packet would show
    // in the exact count below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return received->count() >= expected.size(); }, kWait));
    QTest::qWait(50);
    ASSERT_EQ(received->count(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QList<QVariant> args = received->at(i);
        EXPECT_EQ(args.at(0).toInt(), expected[i].cmd) << i;
        EXPECT_EQ(args.at(1).toInt(), expected[i].seq) << i;
        EXPECT_EQ(args.at(2).toByteArray(), expected[i].body) << i;
    }
    // No case may cost the connection.
    EXPECT_EQ(disconnected->count(), 0);
}

// Deterministic body bytes i*7+3, truncated to char; for example body(3) gives 03 0a 11.
QByteArray body(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(i * 7 + 3);
    return b;
}

// One chunk per byte, so with the 20 ms pauses each byte of the packet arrives as its own write.
QList<QByteArray> bytewise(const QByteArray& bytes)
{
    QList<QByteArray> chunks;
    for (char c : bytes)
        chunks.append(QByteArray(1, c));
    return chunks;
}

const QByteArray kA = WireBuilder::packet(2084, 11, body(300));
const QByteArray kB = WireBuilder::packet(6, 0, body(5));

// In "split" the last chunk carries only the first 21 bytes of kB, so kB stays incomplete and only
// kA is expected. The last two cases pass WireBuilder::packet its extra arguments, and the packets
// must still be delivered.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnCoreStream,
    ::testing::Values(StreamCase{"merged",
                                 {kA + kB + WireBuilder::packet(1, 12, QByteArray())},
                                 {{2084, 11, body(300)}, {6, 0, body(5)}, {1, 12, QByteArray()}}},
                      StreamCase{"split",
                                 {kA.left(3), kA.mid(3, 30), kA.mid(33, 200), kA.mid(233) + kB.left(21)},
                                 {{2084, 11, body(300)}}},
                      StreamCase{"bytewise", bytewise(kB), {{6, 0, body(5)}}},
                      StreamCase{"short header", {WireBuilder::packet(5, 3, body(9), 16)}, {{5, 3, body(9)}}},
                      StreamCase{"total below header length",
                                 {WireBuilder::packet(4, 1, QByteArray(), 20, 5) + kB},
                                 {{4, 1, QByteArray()}, {6, 0, body(5)}}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
        // Test names take only letters, digits and underscores, so "short header" becomes
        // "short_header".
        return QByteArray(info.param.name).replace(' ', '_').toStdString();
    });

TEST_F(ConnCoreTest, PartialPacketsWaitForTheirRest)
{
    connectToServer();
    LogCapture log;
    // 3 bytes are fewer than a header; the next 40 make 43, enough for the header but not for the
    // 300-byte body.
    server.send(kA.left(3));
    ASSERT_TRUE(log.waitFor(QStringLiteral("incompelete packet"), kWait));
    server.send(kA.mid(3, 40));
    ASSERT_TRUE(log.waitFor(QStringLiteral("data is not completely ready"), kWait));
    // Nothing is delivered while the body is incomplete.
    EXPECT_EQ(received->count(), 0);
    server.send(kA.mid(43));
    ASSERT_TRUE(QTest::qWaitFor([&] { return received->count() == 1; }, kWait));
    EXPECT_EQ(received->at(0).at(2).toByteArray(), body(300));
}

class ConnCoreBadHeader : public ConnCoreTest, public ::testing::WithParamInterface<QByteArray>
{
};

TEST_P(ConnCoreBadHeader, DropsTheConnectionAndCanReconnect)
{
    connectToServer();
    // kB follows the bad header in the same write and must not be delivered, because the
    // connection is dropped first.
    server.send(GetParam() + kB);
    ASSERT_TRUE(QTest::qWaitFor([&] { return disconnected->count() == 1; }, kWait));
    EXPECT_EQ(received->count(), 0);

    // Reconnecting proves a drop caused by bad input leaves ConnCore reusable; kB then arrives
    // normally.
    conn->Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected->count() == 2 && server.hasClient(); }, kWait));
    server.send(kB);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received->count() == 1; }, kWait));
    EXPECT_EQ(received->at(0).at(2).toByteArray(), body(5));
}

// Two headers with oversized length values, 4 MiB plus one and 0x7FFFFFFF, and two whose bytes at
// offsets 4 and 5 are overwritten.
INSTANTIATE_TEST_SUITE_P(
    Headers, ConnCoreBadHeader,
    ::testing::Values(WireBuilder::packet(6, 0, QByteArray(), 20, 4 * 1024 * 1024 + 1),
                      WireBuilder::packet(6, 0, QByteArray(), 20, 0x7FFFFFFF),
                      WireBuilder::packet(6, 0, body(40), 24).replace(4, 2, "\x00\x18"),
                      WireBuilder::packet(6, 0, body(40), 20).replace(4, 2, QByteArray(2, 0))));

TEST_F(ConnCoreTest, RefusedConnectionReportsOneLoss)
{
    // A port with nothing listening; 0 means none could be found.
    const quint16 port = LocalPort::closed();
    ASSERT_NE(port, 0);
    TestDeploy::write(port);

    conn->Connect();
    ASSERT_TRUE(disconnected->wait(kWait));
    // Waits a further 100 ms after the first signal so that a second one would be counted.
    QTest::qWait(100);
    EXPECT_EQ(disconnected->count(), 1);
    EXPECT_EQ(connected->count(), 0);
    EXPECT_EQ(conn->State(), 2);
}

TEST_F(ConnCoreTest, DisconnectAbortsAndReportsOnce)
{
    connectToServer();
    conn->Disconnect();
    ASSERT_TRUE(disconnected->wait(kWait));
    conn->Disconnect(); // a second abort of a closed socket says nothing
    QTest::qWait(100);
    EXPECT_EQ(disconnected->count(), 1);
}

TEST_F(ConnCoreTest, DestroyingWhileConnectedJoinsTheThread)
{
    connectToServer();
    // A send is queued just before destruction to check the thread is still joined with work
    // pending.
    conn->SendInternal(1, 2, QByteArray(), 0);
    relay.reset();
    conn.reset();
    // The server only sees the client go once ConnCore's destructor has closed the socket.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.hasClient(); }, kWait));
}

// A loopback listener whose accept queue is full: further connection attempts get no
// answer at all and stay pending until they are given up.
class UnansweredListener
{
public:
    // Binds port 0 on loopback so the system picks a free port, listens with backlog 0, reads the
    // chosen port back with getsockname, then connects the filler socket to occupy the accept
    // queue.
    UnansweredListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // len is both the input size for bind and the in-out size for getsockname.
        socklen_t len = sizeof(addr);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(m_listener, 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        // getsockname gives the port in network byte order.
        m_port = ntohs(addr.sin_port);
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(m_filler, reinterpret_cast<sockaddr*>(&addr), len);
    }
    ~UnansweredListener()
    {
        ::close(m_filler);
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    quint16 m_port = 0;
};

TEST_F(ConnCoreTest, PendingAttemptDoesNotHoldTheThread)
{
    UnansweredListener listener;
    TestDeploy::write(listener.port());
    conn->Connect();
    // 200 ms lets the attempt start; it must not have failed yet.
    QTest::qWait(200);
    ASSERT_EQ(disconnected->count(), 0) << "the attempt should still be pending";

    // Served at once, not after the attempt's 30 s: the thread is not blocked waiting.
    conn->Disconnect();
    ASSERT_TRUE(disconnected->wait(ConnCore::kConnectTimeoutMs / 2));
    QTest::qWait(200);
    EXPECT_EQ(disconnected->count(), 1);
    EXPECT_EQ(connected->count(), 0);

    // Shutting down during a pending attempt joins the thread without waiting for it:
    // well before the attempt itself would be given up.
    conn->Connect();
    QTest::qWait(200);
    QElapsedTimer shutdown;
    shutdown.start();
    relay.reset();
    conn.reset();
    // Destruction has to finish in less than half the connect time-out, so it cannot have waited
    // for the pending attempt.
    EXPECT_LT(shutdown.elapsed(), ConnCore::kConnectTimeoutMs / 2);
}

} // namespace

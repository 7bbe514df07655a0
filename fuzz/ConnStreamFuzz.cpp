// The connection's stream splitter. The input is what the chat server sends, fed to
// ConnCore in pieces of varying size as a socket would deliver them; the packets that
// come out must be exactly those a plain reading of the outer header gives, in order,
// each one as soon as its last byte has arrived, and nothing after a header that breaks
// the stream.
//
// Input: one byte for the largest piece (0: all at once), then the stream.

#include "ByteReader.h"
#include "ConnCore.h"
#include "FuzzEnvironment.h"
#include "PacketHeader.h"

#include <QIODevice>
#include <QVector>
#include <QtEndian>

#include <cstring>

namespace {

// The read side of a socket: hands out what was appended, sequentially.
class FeedDevice : public QIODevice
{
public:
    FeedDevice() { open(QIODevice::ReadOnly); }

    void append(const QByteArray& bytes) { m_pending.append(bytes); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_pending.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const int n = int(qMin<qint64>(maxSize, m_pending.size()));
        std::memcpy(data, m_pending.constData(), size_t(n));
        m_pending.remove(0, n);
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_pending;
};

struct Packet
{
    int cmd;
    int seq;
    QByteArray body;

    bool operator==(const Packet& other) const
    {
        return cmd == other.cmd && seq == other.seq && body == other.body;
    }
};

// The outer header read the plain way: the packets whole within the first `available`
// bytes of the stream.
class PlainReading
{
public:
    explicit PlainReading(const QByteArray& stream) : m_stream(stream) {}

    bool broken() const { return m_broken; }

    QVector<Packet> packetsWithin(int available)
    {
        QVector<Packet> packets;
        while (!m_broken) {
            const char* p = m_stream.constData() + m_pos;
            const int left = available - m_pos;
            if (left < PacketHeader::kShortSize)
                break;
            const qint32 total = qFromBigEndian<qint32>(p);
            const quint16 headerLength = qFromBigEndian<quint16>(p + 4);
            const int header =
                headerLength == PacketHeader::kSize ? PacketHeader::kSize : PacketHeader::kShortSize;
            if (left < header)
                break;
            if ((headerLength != PacketHeader::kSize && headerLength != PacketHeader::kShortSize) ||
                total > PacketHeader::kMaxPacketLength) {
                m_broken = true;
                break;
            }
            const qint64 bodyLength = qMax<qint64>(0, qint64(total) - headerLength);
            if (left - header < bodyLength)
                break;
            packets.append(Packet{qFromBigEndian<qint32>(p + 8), qFromBigEndian<qint32>(p + 12),
                                  m_stream.mid(m_pos + header, int(bodyLength))});
            m_pos += header + int(bodyLength);
        }
        return packets;
    }

private:
    const QByteArray m_stream;
    int m_pos = 0;
    bool m_broken = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader input(data, size);
    const int largestPiece = input.u8();
    const QByteArray stream = input.rest();

    ConnCore conn;
    QVector<Packet> received;
    QObject::connect(&conn, &ConnCore::sigOnReceive, [&received](int cmd, int seq, QByteArray body) {
        received.append({cmd, seq, body});
    });
    FeedDevice socket;
    PlainReading expected(stream);
    QVector<Packet> expectedPackets;

    quint32 lcg = 0x9e3779b9u ^ quint32(size);
    int fed = 0;
    while (fed < stream.size() && !expected.broken()) {
        lcg = lcg * 1664525u + 1013904223u;
        const int piece = largestPiece == 0 ? stream.size() : 1 + int((lcg >> 16) % quint32(largestPiece));
        const int n = qMin(piece, stream.size() - fed);
        socket.append(stream.mid(fed, n));
        fed += n;
        conn.readFrom(&socket);
        expectedPackets += expected.packetsWithin(fed);
        FUZZ_CHECK(received == expectedPackets);
    }
    return 0;
}

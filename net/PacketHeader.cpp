/*
 * Writes the 20-byte outer header and, for a non-empty body, puts the codec frame that PacketCodec
 * builds behind it.
 */
#include "PacketHeader.h"

#include "PacketCodec.h"

#include <QByteArray>
#include <QDataStream>
#include <QDebug>

#include <climits>

bool PackPacket(QDataStream& out, int cmd, int seq, const char* body, int length, bool useRsa, int syncType)
{
    // A zero or negative length sends the header alone with no codec frame, and the call still
    // succeeds.
    if (length <= 0) {
        WritePacketHeader(out, nullptr, 0, cmd, seq);
        return true;
    }
    QByteArray frame;
    const QByteArray plain(body, length);
    // A frame is refused when its size plus the header would pass INT_MAX, because the total
    // length is written as a signed 32-bit value.
    if (!PacketCodec::instance().pack(cmd, plain, frame, useRsa, quint16(syncType)) ||
        frame.size() > INT_MAX - PacketHeader::kSize) {
        qWarning("pack cmd %d ret %d", cmd, 0);
        return false;
    }
    WritePacketHeader(out, frame.constData(), frame.size(), cmd, seq);
    return true;
}

void WritePacketHeader(QDataStream& out, const char* frame, int length, int cmd, int seq)
{
    // The total length counts the header, so a 100-byte frame gives 120. The last two 16-bit
    // fields are always written as zero.
    out << qint32(length + PacketHeader::kSize) << quint16(PacketHeader::kSize) << PacketHeader::kVersion
        << qint32(cmd) << qint32(seq) << quint16(0) << quint16(0);
    if (length > 0)
        out.writeRawData(frame, length);
}

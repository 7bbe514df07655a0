#pragma once

#include <QtGlobal>

class QDataStream;

// The 20-byte outer header in front of every packet in both directions (big-endian).
struct PacketHeader
{
    static constexpr int kSize = 20;
    // A header without the two reserved fields; its body follows after 16 bytes.
    static constexpr int kShortSize = 16;
    static constexpr quint16 kVersion = 2;
    // The protocol sets no bound; a packet announcing more is treated as a broken stream
    // rather than allocated.
    static constexpr qint32 kMaxPacketLength = 4 * 1024 * 1024;

    qint32 totallng = 0;
    quint16 headerlng = 0;
    quint16 version = 0;
    qint32 cmd = 0;
    qint32 seq = 0;
};

// Writes a whole packet: the header alone for an empty body, otherwise the header and
// the codec frame of the body. false when the codec cannot pack the body.
bool PackPacket(QDataStream& out, int cmd, int seq, const char* body, int length, bool useRsa, int syncType);
// Writes the header for a frame of length bytes, then the frame.
void WritePacketHeader(QDataStream& out, const char* frame, int length, int cmd, int seq);

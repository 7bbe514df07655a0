/*
 * Builds and checks whole codec frames. serialize() stamps the header's fixed fields and the
 * length prefix, and unpackBody() accepts exactly one frame and only then replaces the header and
 * body.
 */
#include "CodecPacket.h"

#include <QtEndian>

#include <cstring>

CodecPacket::CodecPacket()
{
    // Zeroes every header byte, including the reserved ones and the device id, so unset fields
    // travel as zero.
    std::memset(&m_header, 0, sizeof(m_header));
}

int CodecPacket::serialize(QByteArray& out) const
{
    CodecHeader h = m_header;
    h.bodyLength = static_cast<quint32>(m_body.size());
    h.magic[0] = CodecHeader::kMagic0;
    h.magic[1] = CodecHeader::kMagic1;
    h.version = CodecHeader::kVersion;

    const int start = out.size();
    out.resize(start + kLengthFieldSize + CodecHeader::kSize + m_body.size());
    char* p = out.data() + start;
    // The prefix counts header and body but not itself: a 100-byte body gives 196 and a 200-byte
    // frame.
    qToBigEndian<quint32>(h.bodyLength + CodecHeader::kSize, p);
    h.toWire(p + kLengthFieldSize);
    if (!m_body.isEmpty())
        std::memcpy(p + kLengthFieldSize + CodecHeader::kSize, m_body.constData(), m_body.size());
    return 0;
}

int CodecPacket::unpackBody(const QByteArray& frame)
{
    if (frame.size() < kLengthFieldSize)
        return -1;
    // Lengths from the peer are compared in 64 bits so that no value can wrap.
    const qint64 frameLength = qFromBigEndian<qint32>(frame.constData());
    if (frameLength < CodecHeader::kSize)
        return -1;
    // Trailing or missing bytes reject the frame, and a rejected frame leaves the header and body
    // unchanged.
    if (frame.size() != kLengthFieldSize + frameLength)
        return -1;

    const CodecHeader h = CodecHeader::fromWire(frame.constData() + kLengthFieldSize);
    if (h.version != CodecHeader::kVersion || h.magic[0] != CodecHeader::kMagic0 ||
        h.magic[1] != CodecHeader::kMagic1)
        return -1;
    if (qint64(h.bodyLength) != frameLength - CodecHeader::kSize)
        return -1;

    m_header = h;
    m_body = frame.mid(kLengthFieldSize + CodecHeader::kSize, int(h.bodyLength));
    return 0;
}

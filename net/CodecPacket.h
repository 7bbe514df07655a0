#pragma once

#include "CodecHeader.h"

#include <QByteArray>

// One codec frame in memory: the header and the body as it travels (compressed and
// encrypted). A frame on the wire is a 4-byte length, the header and the body.
class CodecPacket
{
public:
    static constexpr int kLengthFieldSize = 4;

    CodecPacket();

    CodecHeader& header() { return m_header; }
    const CodecHeader& header() const { return m_header; }
    QByteArray& body() { return m_body; }
    const QByteArray& body() const { return m_body; }

    // Appends the whole frame to out; returns 0.
    int serialize(QByteArray& out) const;
    // Takes one frame apart; 0 when accepted, -1 when the frame is rejected.
    int unpackBody(const QByteArray& frame);

private:
    CodecHeader m_header;
    QByteArray m_body;
};

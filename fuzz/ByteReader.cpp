/*
 * Cursor over fuzz bytes: u16 joins two u8 reads, high byte first, i32 joins two u16 reads, and
 * the run readers take a length and then that many bytes.
 */
#include "ByteReader.h"

#include <algorithm>

ByteReader::ByteReader(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

quint8 ByteReader::u8()
{
    // Past the end this gives 0 without moving.
    return atEnd() ? 0 : m_data[m_pos++];
}

quint16 ByteReader::u16()
{
    // The high byte is read in its own statement because the order in which the operands of | are
    // evaluated is unspecified.
    const quint16 high = u8();
    return quint16(high << 8 | u8());
}

qint32 ByteReader::i32()
{
    const quint32 high = u16();
    return qint32(high << 16 | u16());
}

QByteArray ByteReader::bytes(std::size_t n)
{
    // A length past the end is clamped: bytes(10) with 3 left gives those 3.
    const std::size_t take = std::min(n, remaining());
    const QByteArray out(reinterpret_cast<const char*>(m_data + m_pos), int(take));
    m_pos += take;
    return out;
}

QByteArray ByteReader::run8()
{
    // The length byte comes first and is consumed even when the run comes out shorter.
    return bytes(u8());
}

QByteArray ByteReader::run16()
{
    return bytes(u16());
}

QByteArray ByteReader::rest()
{
    return bytes(remaining());
}

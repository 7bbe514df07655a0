#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

// Takes a fuzz input apart from the front: numbers in big-endian order and runs of bytes
// with a length in front. Past the end a number reads as 0 and a run as empty, so every
// input, however short, is a whole script.
class ByteReader
{
public:
    ByteReader(const uint8_t* data, std::size_t size);

    bool atEnd() const { return m_pos >= m_size; }
    std::size_t remaining() const { return m_size - m_pos; }

    quint8 u8();
    quint16 u16();
    qint32 i32();
    // Up to n bytes.
    QByteArray bytes(std::size_t n);
    // A run whose length is one byte (run8) or two bytes (run16) in front of it.
    QByteArray run8();
    QByteArray run16();
    QByteArray rest();

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

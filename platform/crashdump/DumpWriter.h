#pragma once

#include <cstddef>
#include <cstdint>

namespace crashdump {

// Formats text and numbers into a fixed buffer and hands it to write(2). Nothing here
// allocates or locks, so it may run inside a signal handler. A failed write is
// remembered and later output is dropped.
class DumpWriter
{
public:
    explicit DumpWriter(int fd);
    DumpWriter(const DumpWriter&) = delete;
    DumpWriter& operator=(const DumpWriter&) = delete;

    DumpWriter& text(const char* s);
    DumpWriter& text(const char* s, std::size_t length);
    DumpWriter& character(char c);
    DumpWriter& decimal(long long value);
    // "0x" and sixteen lower-case digits.
    DumpWriter& hex(std::uint64_t value);
    DumpWriter& endLine();

    // Writes what is buffered; false once any write has failed.
    bool flush();
    bool ok() const { return m_ok; }

private:
    int m_fd;
    bool m_ok = true;
    std::size_t m_used = 0;
    char m_buffer[2048];
};

} // namespace crashdump

/*
 * Collects output byte by byte in the fixed buffer and writes it out whenever the buffer fills and
 * on flush. Numbers are turned into digits on the stack, with no library formatting.
 */
#include "DumpWriter.h"

#include <cerrno>
#include <unistd.h>

namespace crashdump {

DumpWriter::DumpWriter(int fd) : m_fd(fd) {}

DumpWriter& DumpWriter::text(const char* s)
{
    while (s && *s)
        character(*s++);
    return *this;
}

DumpWriter& DumpWriter::text(const char* s, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        character(s[i]);
    return *this;
}

DumpWriter& DumpWriter::character(char c)
{
    if (m_used == sizeof(m_buffer))
        flush();
    m_buffer[m_used++] = c;
    return *this;
}

DumpWriter& DumpWriter::decimal(long long value)
{
    char digits[24];
    int count = 0;
    // Work on the negative side so the smallest value needs no special case.
    const bool negative = value < 0;
    // For example, 123 gives rest -123, and -123 % 10 is -3, so the first digit is '3', then '2'
    // and '1'. The digits are emitted from the end. Negating LLONG_MIN would overflow.
    long long rest = negative ? value : -value;
    do {
        digits[count++] = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative)
        character('-');
    while (count > 0)
        character(digits[--count]);
    return *this;
}

DumpWriter& DumpWriter::hex(std::uint64_t value)
{
    static const char kDigits[] = "0123456789abcdef";
    character('0').character('x');
    // Always sixteen digits, high nibble first, so 255 gives 0x00000000000000ff.
    for (int shift = 60; shift >= 0; shift -= 4)
        character(kDigits[(value >> shift) & 0xF]);
    return *this;
}

DumpWriter& DumpWriter::endLine()
{
    return character('\n');
}

bool DumpWriter::flush()
{
    std::size_t done = 0;
    while (m_ok && done < m_used) {
        const ssize_t n = ::write(m_fd, m_buffer + done, m_used - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            m_ok = false;
    }
    // The buffer is emptied even after a failure, so unwritten bytes are dropped, not retried. A
    // write that returns 0 also counts as failure.
    m_used = 0;
    return m_ok;
}

} // namespace crashdump

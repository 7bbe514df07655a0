#pragma once

#include <unistd.h>

// Owns one open file descriptor and closes it when it goes, on every way out of a scope.
// Move-only: one owner at a time, so a descriptor is never closed twice. Closing is
// async-signal-safe, so a crash handler may hold one too.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }

    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) noexcept
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Closes the descriptor now and tells whether close(2) succeeded: for a file just
    // written, the last place an error of the write can show.
    bool close() noexcept { return ::close(release()) == 0; }
    // Hands the descriptor to the caller, who closes it from now on.
    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

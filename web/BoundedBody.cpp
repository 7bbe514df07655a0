/*
 * Collects an HTTP answer body in memory up to a fixed byte count, behind a small handle that owns
 * a write-only Sink. The client writes into the Sink through _putc and _putn, both of which go
 * through append(). That keeps what fits and fails the write with a length_error once anything is
 * dropped. wait() then accepts that failure when the sink is truncated and rethrows any other. The
 * bytes and the flag sit under one mutex, so they can be read while the client writes.
 */
#include "BoundedBody.h"

#include <cpprest/astreambuf.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

// A write-only stream buffer that keeps the first bytes up to its limit and fails the
// write that would pass it, which makes the HTTP client stop reading.
class BoundedBody::Sink : public concurrency::streams::details::streambuf_state_manager<uint8_t>
{
public:
    explicit Sink(std::size_t limit) : streambuf_state_manager<uint8_t>(std::ios_base::out), m_limit(limit) {}
    // Closes the write side before the buffer goes away.
    ~Sink() override { _close_write(); }

    std::string bytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

    bool truncated() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_truncated;
    }

protected:
    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    std::size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(std::size_t, std::ios_base::openmode) override {}
    std::size_t in_avail() const override { return 0; }
    pos_type getpos(std::ios_base::openmode) const override { return pos_type(traits::eof()); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(traits::eof()); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
    {
        return pos_type(traits::eof());
    }
    // No buffer is offered, so every write arrives through _putc or _putn.
    bool acquire(uint8_t*& ptr, std::size_t& count) override
    {
        ptr = nullptr;
        count = 0;
        return false;
    }
    void release(uint8_t*, std::size_t) override {}

    pplx::task<int_type> _putc(uint8_t ch) override
    {
        // A single byte past the limit fails the same way as a block.
        if (!append(&ch, 1))
            return pplx::task_from_exception<int_type>(overflow());
        return pplx::task_from_result<int_type>(ch);
    }
    pplx::task<std::size_t> _putn(const uint8_t* ptr, std::size_t count) override
    {
        if (!append(ptr, count))
            return pplx::task_from_exception<std::size_t>(overflow());
        return pplx::task_from_result(count);
    }

    // Nothing is ever read back through the stream.
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<std::size_t> _getn(uint8_t*, std::size_t) override
    {
        return pplx::task_from_result<std::size_t>(0);
    }
    std::size_t _scopy(uint8_t*, std::size_t) override { return 0; }
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
    uint8_t* _alloc(std::size_t) override { return nullptr; }
    void _commit(std::size_t) override {}

private:
    // Keeps what fits; false when something had to be dropped.
    bool append(const uint8_t* ptr, std::size_t count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_bytes never grows past m_limit, so this cannot wrap; example: limit 4 with 3 kept and
        // a block of 5 gives room 1, so one byte is kept and the flag is set.
        const std::size_t room = m_limit - m_bytes.size();
        m_bytes.append(reinterpret_cast<const char*>(ptr), std::min(room, count));
        if (count > room)
            m_truncated = true;
        // Once set the flag stays, so every later write fails too, even an empty one.
        return !m_truncated;
    }

    static std::exception_ptr overflow()
    {
        return std::make_exception_ptr(std::length_error("answer body exceeds its limit"));
    }

    const std::size_t m_limit;
    mutable std::mutex m_mutex;
    std::string m_bytes;
    bool m_truncated = false;
};

BoundedBody::BoundedBody(std::size_t limit) : m_sink(std::make_shared<Sink>(limit)) {}

concurrency::streams::ostream BoundedBody::stream() const
{
    // The streambuf shares ownership of the sink, so it stays alive while the client still writes
    // after this handle is gone.
    return concurrency::streams::streambuf<uint8_t>(m_sink).create_ostream();
}

void BoundedBody::wait(const web::http::http_response& response) const
{
    try {
        response.content_ready().get();
    } catch (...) {
        // A cut body fails the transfer too; only that failure counts as a complete body.
        if (!m_sink->truncated())
            throw;
    }
}

std::string BoundedBody::bytes() const
{
    return m_sink->bytes();
}

bool BoundedBody::truncated() const
{
    return m_sink->truncated();
}

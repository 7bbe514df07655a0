#pragma once

#include <cpprest/astreambuf.h>
#include <cpprest/http_msg.h>
#include <cpprest/streams.h>

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Where a response body goes. The HTTP client writes every block it reads into this
// stream buffer, which hands it on to memory or a writer up to a limit, so no peer can
// make us take more memory or disk than that. A block that would pass the limit fails the
// write, which makes the client stop reading; with Overflow::Cut the bytes up to the limit
// are kept and the body counts as complete (wait()).
class BodySink : public concurrency::streams::details::streambuf_state_manager<uint8_t>
{
public:
    // Takes a block; false fails the transfer (a write error).
    using Writer = std::function<bool(const char* data, size_t size)>;
    // Past the limit: fail the transfer, or keep the first bytes and drop the rest.
    enum class Overflow
    {
        Fail,
        Cut
    };

    // A body collected in memory, read back with data().
    static std::shared_ptr<BodySink> toMemory(std::int64_t limit, Overflow overflow = Overflow::Fail);
    // A body handed block by block to `writer`.
    static std::shared_ptr<BodySink> toWriter(std::int64_t limit, Writer writer);
    ~BodySink() override;

    // The stream to give the request as its response stream.
    concurrency::streams::ostream stream();
    // Waits until the body is complete, or cut at the limit. Throws what the client
    // reports for any other failure (a broken connection, a time-out, a body past a limit
    // that fails).
    void wait(const web::http::http_response& response) const;
    QByteArray data() const;
    std::int64_t received() const;
    // True when the body was longer than the limit and the rest was dropped.
    bool truncated() const;
    // Called once, with the first block of the body: the answer's head is over then.
    void setFirstBlockHandler(std::function<void()> handler);

    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(size_t, std::ios_base::openmode) override {}
    size_t in_avail() const override { return 0; }
    pos_type getpos(std::ios_base::openmode) const override { return pos_type(traits::eof()); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(traits::eof()); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
    {
        return pos_type(traits::eof());
    }
    bool acquire(uint8_t*& ptr, size_t& count) override;
    void release(uint8_t*, size_t) override {}

protected:
    pplx::task<int_type> _putc(uint8_t ch) override;
    pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override;
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _getn(uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
    size_t _scopy(uint8_t*, size_t) override { return 0; }
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
    uint8_t* _alloc(size_t) override { return nullptr; }
    void _commit(size_t) override {}

private:
    BodySink(std::int64_t limit, Overflow overflow, Writer writer);
    bool put(const uint8_t* ptr, size_t count);
    bool store(const uint8_t* ptr, size_t count);

    const std::int64_t m_limit;
    const Overflow m_overflow;
    Writer m_writer;
    std::function<void()> m_firstBlock;
    mutable std::mutex m_mutex;
    QByteArray m_data;
    std::int64_t m_received = 0;
    bool m_toMemory = false;
    bool m_truncated = false;
};

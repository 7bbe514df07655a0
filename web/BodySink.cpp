/*
 * Passes an HTTP response body, block by block, to an in-memory QByteArray or a writer callback,
 * counting bytes against a limit. The client writes through _putc and _putn, which both go through
 * put(). That runs the first-block handler once, then stores the block or throws once it passes
 * the limit. All state sits under one mutex.
 */
#include "BodySink.h"

#include <stdexcept>
#include <string>

BodySink::BodySink(std::int64_t limit, Overflow overflow, Writer writer)
    : streambuf_state_manager<uint8_t>(std::ios_base::out), m_limit(limit), m_overflow(overflow),
      m_writer(std::move(writer))
{
}

BodySink::~BodySink()
{
    _close_write();
}

std::shared_ptr<BodySink> BodySink::toMemory(std::int64_t limit, Overflow overflow)
{
    // The constructor is private so every sink is owned by a shared_ptr, which stream() needs for
    // shared_from_this.
    std::shared_ptr<BodySink> sink(new BodySink(limit, overflow, nullptr));
    sink->m_toMemory = true;
    return sink;
}

std::shared_ptr<BodySink> BodySink::toWriter(std::int64_t limit, Writer writer)
{
    return std::shared_ptr<BodySink>(new BodySink(limit, Overflow::Fail, std::move(writer)));
}

concurrency::streams::ostream BodySink::stream()
{
    return concurrency::streams::streambuf<uint8_t>(
               std::static_pointer_cast<concurrency::streams::details::basic_streambuf<uint8_t>>(
                   shared_from_this()))
        .create_ostream();
}

QByteArray BodySink::data() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
}

void BodySink::wait(const web::http::http_response& response) const
{
    try {
        response.content_ready().get();
    } catch (...) {
        // A cut body also fails the transfer, since put() throws after keeping what fits; only
        // that failure is treated as a complete body.
        if (!truncated())
            throw;
    }
}

std::int64_t BodySink::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

bool BodySink::truncated() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_truncated;
}

void BodySink::setFirstBlockHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firstBlock = std::move(handler);
}

// Offering no buffer makes the stream layer hand every block to _putn or _putc instead.
bool BodySink::acquire(uint8_t*& ptr, size_t& count)
{
    ptr = nullptr;
    count = 0;
    return false;
}

bool BodySink::put(const uint8_t* ptr, size_t count)
{
    std::function<void()> firstBlock;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapping under the lock takes the handler out, so it runs at most once, and it is called
        // after the lock is released.
        firstBlock.swap(m_firstBlock);
    }
    if (firstBlock)
        firstBlock();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Example: limit 10 with 8 received and a block of 5 leaves room 2; Fail throws at once, while
    // Cut keeps 2 bytes, sets truncated and then throws, so the client stops reading.
    const std::int64_t room = m_limit - m_received;
    if (std::int64_t(count) <= room)
        return store(ptr, count);
    if (m_overflow == Overflow::Cut) {
        m_truncated = true;
        store(ptr, size_t(room));
    }
    throw std::length_error("body larger than " + std::to_string(m_limit) + " bytes");
}

bool BodySink::store(const uint8_t* ptr, size_t count)
{
    m_received += std::int64_t(count);
    if (m_toMemory) {
        m_data.append(reinterpret_cast<const char*>(ptr), int(count));
        return true;
    }
    return m_writer(reinterpret_cast<const char*>(ptr), count);
}

pplx::task<BodySink::int_type> BodySink::_putc(uint8_t ch)
{
    try {
        if (!put(&ch, 1))
            throw std::runtime_error("cannot store the body");
    } catch (...) {
        return pplx::task_from_exception<int_type>(std::current_exception());
    }
    return pplx::task_from_result<int_type>(ch);
}

pplx::task<size_t> BodySink::_putn(const uint8_t* ptr, size_t count)
{
    try {
        if (!put(ptr, count))
            throw std::runtime_error("cannot store the body");
    } catch (...) {
        return pplx::task_from_exception<size_t>(std::current_exception());
    }
    return pplx::task_from_result<size_t>(count);
}

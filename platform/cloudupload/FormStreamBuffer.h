/*
 * Declares a stream buffer that readers can only pull from in bulk. Single-character reads answer
 * end of stream, writes take nothing, seeking fails, and acquire offers no direct buffer, so every
 * byte of the body is copied through _getn from the form. The length it reports is fixed when the
 * buffer is made.
 */
#pragma once

#include <cpprest/astreambuf.h>

#include <cstdint>
#include <memory>
#include <mutex>

class MultipartForm;

// A read-only stream over a finished form, for an HTTP request body of known length: the
// client pulls the body piece by piece, so files are read as they are sent.
class FormStreamBuffer : public concurrency::streams::details::streambuf_state_manager<uint8_t>
{
public:
    // Finish the form first: its size is taken once here, and later additions to the form do not
    // change the reported length.
    explicit FormStreamBuffer(std::unique_ptr<MultipartForm> form);
    ~FormStreamBuffer() override;

    std::uint64_t length() const { return m_length; }

protected:
    bool can_seek() const override { return false; }
    bool has_size() const override { return true; }
    utility::size64_t size() const override { return m_length; }
    std::size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(std::size_t, std::ios_base::openmode) override {}
    std::size_t in_avail() const override { return 0; }
    // No position is kept, so every position query and every seek answers eof.
    pos_type getpos(std::ios_base::openmode) const override { return pos_type(traits::eof()); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(traits::eof()); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
    {
        return pos_type(traits::eof());
    }
    // Returning false with a null pointer offers no direct buffer, so readers have to copy through
    // _getn.
    bool acquire(uint8_t*& ptr, std::size_t& count) override
    {
        ptr = nullptr;
        count = 0;
        return false;
    }
    void release(uint8_t*, std::size_t) override {}

    // Fills up to count bytes, giving fewer only at the end of the body and 0 once it has all been
    // read.
    pplx::task<std::size_t> _getn(uint8_t* ptr, std::size_t count) override;
    // Copies nothing, so no read is served synchronously.
    std::size_t _scopy(uint8_t*, std::size_t) override { return 0; }

    // Single bytes are never read from a request body; writing is not possible.
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _putc(uint8_t) override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<std::size_t> _putn(const uint8_t*, std::size_t) override
    {
        return pplx::task_from_result<std::size_t>(0);
    }
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
    uint8_t* _alloc(std::size_t) override { return nullptr; }
    void _commit(std::size_t) override {}

private:
    // Serialises _getn, because the form's read moves one shared cursor through the body.
    std::mutex m_mutex;
    // Declared before m_length, which the constructor initialises from it; if the two were
    // swapped, that initialiser would read an unset pointer.
    const std::unique_ptr<MultipartForm> m_form;
    const std::uint64_t m_length;
};

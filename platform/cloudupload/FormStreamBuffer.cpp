/*
 * Serves each bulk read of the body from the form under a lock, and turns an error thrown by the
 * form into a failed task instead of letting it escape the call.
 */
#include "FormStreamBuffer.h"

#include "MultipartForm.h"

FormStreamBuffer::FormStreamBuffer(std::unique_ptr<MultipartForm> form)
    : streambuf_state_manager<uint8_t>(std::ios_base::in), m_form(std::move(form)), m_length(m_form->size())
{
}

FormStreamBuffer::~FormStreamBuffer()
{
    // Marks the read side closed while the form it reads from still exists.
    _close_read();
}

pplx::task<std::size_t> FormStreamBuffer::_getn(uint8_t* ptr, std::size_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        return pplx::task_from_result(m_form->read(reinterpret_cast<char*>(ptr), count));
    } catch (...) {
        return pplx::task_from_exception<std::size_t>(std::current_exception());
    }
}

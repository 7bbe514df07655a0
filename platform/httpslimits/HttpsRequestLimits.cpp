#include "HttpsRequestLimits.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>
#include <pplx/threadpool.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace {

using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// A TLS record header: type, version, length.
constexpr std::uint64_t kRecordHeaderSize = 5;

} // namespace

struct HttpsRequestLimits::State : std::enable_shared_from_this<HttpsRequestLimits::State>
{
    State(const Bounds& b, pplx::cancellation_token outerToken)
        : bounds(b), outer(std::move(outerToken)), timer(crossplat::threadpool::shared_instance().service())
    {
        // Linked by hand, so that the link goes with the limits: a link left on a token that
        // lives as long as the program would pile up, one per request.
        if (outer.is_cancelable()) {
            const pplx::cancellation_token_source target = source;
            link = outer.register_callback([target] { target.cancel(); });
            linked = true;
        }
    }

    void unlink()
    {
        if (linked)
            outer.deregister_callback(link);
        linked = false;
    }

    void end(const std::string& why)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!reason.empty())
                return;
            reason = why;
        }
        source.cancel();
    }

    void received(std::uint64_t bytes)
    {
        std::uint64_t total = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (bodyStarted)
                return;
            total = (headBytes += bytes);
        }
        if (total > bounds.maxHeadBytes && total - bytes <= bounds.maxHeadBytes) {
            // Never from inside the TLS layer: ending the request closes the connection, and
            // the client may hold that connection's lock while the TLS layer reads.
            const std::string why =
                "answer head larger than " + std::to_string(bounds.maxHeadBytes) + " bytes";
            boost::asio::post(timer.get_executor(), [self = shared_from_this(), why] { self->end(why); });
        }
    }

    const Bounds bounds;
    pplx::cancellation_token_source source;
    const pplx::cancellation_token outer;
    pplx::cancellation_token_registration link;
    bool linked = false;
    boost::asio::steady_timer timer;
    std::uint64_t id = 0;
    mutable std::mutex mutex;
    std::uint64_t headBytes = 0;
    bool bodyStarted = false;
    std::string reason;
};

namespace {

// The TLS layer calls back with a plain number; the number finds the limits while they live.
// A connection may outlive its request, so nothing there points at the limits themselves.
struct Registry
{
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::weak_ptr<HttpsRequestLimits::State>> requests;
};

Registry& registry()
{
    // Never destroyed: a connection may report a record while the process exits.
    static Registry* const instance = new Registry;
    return *instance;
}

std::shared_ptr<HttpsRequestLimits::State> find(std::uint64_t id)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.requests.find(id);
    return it == r.requests.end() ? nullptr : it->second.lock();
}

// Every TLS record received: its header carries its length.
void onRecord(int writing, int, int contentType, const void* buffer, size_t length, SSL*, void* arg)
{
    if (writing || contentType != SSL3_RT_HEADER || length < kRecordHeaderSize)
        return;
    const auto* header = static_cast<const unsigned char*>(buffer);
    const std::uint64_t size = kRecordHeaderSize + (std::uint64_t(header[3]) << 8 | header[4]);
    if (const auto state = find(reinterpret_cast<std::uintptr_t>(arg)))
        state->received(size);
}

} // namespace

HttpsRequestLimits::HttpsRequestLimits(const web::uri& address, const Bounds& bounds,
                                       pplx::cancellation_token outer)
{
    if (!isHttps(address))
        throw std::invalid_argument("not an https address");
    m_state = std::make_shared<State>(bounds, outer);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        m_state->id = r.nextId++;
        r.requests.emplace(m_state->id, m_state);
    }
    const std::weak_ptr<State> weak = m_state;
    m_state->timer.expires_after(bounds.deadline);
    m_state->timer.async_wait([weak, bounds](const boost::system::error_code& error) {
        if (error)
            return;
        if (const auto state = weak.lock())
            state->end("no complete answer within " + std::to_string(bounds.deadline.count()) + " ms");
    });
}

HttpsRequestLimits::~HttpsRequestLimits()
{
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.requests.erase(m_state->id);
    }
    m_state->unlink();
    boost::system::error_code ignored;
    m_state->timer.cancel(ignored);
}

bool HttpsRequestLimits::isHttps(const web::uri& address)
{
    return address.scheme() == "https" && !address.host().empty();
}

void HttpsRequestLimits::apply(web::http::client::http_client_config& config) const
{
    // A redirect would be followed with neither our bounds nor our checks on its target.
    config.set_max_redirects(0);
    const std::uint64_t id = m_state->id;
    config.set_nativehandle_options([id](web::http::client::native_handle handle) {
        // For https addresses the handle is the connection's TLS stream.
        SSL* ssl = static_cast<SslStream*>(handle)->native_handle();
        SSL_set_msg_callback(ssl, &onRecord);
        SSL_set_msg_callback_arg(ssl, reinterpret_cast<void*>(std::uintptr_t(id)));
    });
}

pplx::cancellation_token HttpsRequestLimits::token() const
{
    return m_state->source.get_token();
}

void HttpsRequestLimits::bodyStarted()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->bodyStarted = true;
}

std::string HttpsRequestLimits::reason() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->reason;
}

std::string HttpsRequestLimits::failure(const std::exception& e) const
{
    const std::string why = reason();
    return why.empty() ? std::string(e.what()) : why;
}

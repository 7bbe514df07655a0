#pragma once

#include <cpprest/http_client.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

// Bounds one HTTPS request of cpprestsdk beyond what the library bounds by itself: no
// redirect is followed (a 3xx is the answer), the whole request has a deadline, and the
// bytes that arrive before the body begins (the answer's head) are counted as they are
// decrypted, so a peer that never ends its head cannot fill memory. Exceeding either ends
// the request through its cancellation token.
//
// Use: make the guard, apply() it to the client's configuration, pass token() to the
// request, call bodyStarted() when the first body block arrives, and keep the guard until
// the body is read. Only https addresses are guarded: the head is counted in the TLS layer.
class HttpRequestGuard
{
public:
    struct Bounds
    {
        // Whole request: connect, send, answer and body.
        std::chrono::milliseconds deadline{60000};
        // What may arrive before bodyStarted(): the TLS handshake, the status line and
        // headers, and the first block of the body.
        std::uint64_t maxHeadBytes = 128 * 1024;
    };

    // Throws std::invalid_argument when the address is no https address with a host.
    HttpRequestGuard(const web::uri& address, const Bounds& bounds,
                     pplx::cancellation_token outer = pplx::cancellation_token::none());
    ~HttpRequestGuard();
    HttpRequestGuard(const HttpRequestGuard&) = delete;
    HttpRequestGuard& operator=(const HttpRequestGuard&) = delete;

    static bool isHttps(const web::uri& address);

    // Sets no redirects and installs the byte count on the connection.
    void apply(web::http::client::http_client_config& config) const;
    pplx::cancellation_token token() const;
    // The body has begun: from now on the body's own bound applies.
    void bodyStarted();
    // Why the guard ended the request; empty while it has not.
    std::string reason() const;
    // The text for a failed request: the guard's reason when it ended it, else what the
    // client reported.
    std::string failure(const std::exception& e) const;

    // What the TLS layer's count and the deadline timer share with the guard.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

#pragma once

#include <cpprest/http_client.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

// The limits one HTTPS request of cpprestsdk is held to beyond what the library bounds by
// itself: https addresses only, no redirect followed (a 3xx is the answer), a deadline for
// the whole request, and the bytes that arrive before the body begins (the answer's head)
// counted as they are decrypted, so a peer that never ends its head cannot fill memory.
// Exceeding either bound ends the request through its cancellation token.
//
// Use: make the limits for the address, apply() them to the client's configuration, pass
// token() to the request, call bodyStarted() when the first body block arrives, and keep
// the object until the body is read. Only https addresses are taken: the head is counted
// in the TLS layer.
class HttpsRequestLimits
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
    HttpsRequestLimits(const web::uri& address, const Bounds& bounds,
                       pplx::cancellation_token outer = pplx::cancellation_token::none());
    ~HttpsRequestLimits();
    HttpsRequestLimits(const HttpsRequestLimits&) = delete;
    HttpsRequestLimits& operator=(const HttpsRequestLimits&) = delete;

    static bool isHttps(const web::uri& address);

    // Sets no redirects and installs the byte count on the connection.
    void apply(web::http::client::http_client_config& config) const;
    pplx::cancellation_token token() const;
    // The body has begun: from now on the body's own bound applies.
    void bodyStarted();
    // Why the limits ended the request; empty while they have not.
    std::string reason() const;
    // The text for a failed request: the limits' reason when they ended it, else what the
    // client reported.
    std::string failure(const std::exception& e) const;

    // What the TLS layer's count and the deadline timer share with the limits.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

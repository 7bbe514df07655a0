#pragma once

#include <cpprest/http_msg.h>

#include <cstddef>
#include <memory>
#include <string>

// The body of an HTTP answer, read into memory up to a limit. Hand stream() to the
// request before it is sent (http_request::set_response_stream); the client then stops
// reading once the limit is reached, so a peer's huge or endless body takes no more
// memory than that.
class BoundedBody
{
public:
    explicit BoundedBody(std::size_t limit);

    concurrency::streams::ostream stream() const;

    // Waits until the body is complete or cut at the limit. Throws what the client
    // reports for any other failure (a broken connection, a time-out).
    void wait(const web::http::http_response& response) const;

    // The first bytes of the body, at most the limit.
    std::string bytes() const;
    // True when the body was longer than the limit and the rest was dropped.
    bool truncated() const;

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
};

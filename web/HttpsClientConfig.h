#pragma once

#include <cpprest/http_client.h>

#include <chrono>

// Every HTTP client of the web tier is made from this configuration: certificates are
// always checked, against the system's CAs plus the extra CA file that deploy.ini names
// ("tls/ca_file"), and every request is bounded by one time-out.
class HttpsClientConfig
{
public:
    static web::http::client::http_client_config make();

    // The time-out of each request (connect, send, wait for the answer, read the body).
    static std::chrono::milliseconds timeout();
    // Tests shorten it to see a hanging peer give up quickly.
    static void setTimeout(std::chrono::milliseconds timeout);
};

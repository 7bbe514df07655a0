#pragma once

#include "HttpsRequestLimits.h"

#include <cpprest/http_client.h>

#include <QString>

#include <chrono>

// Every HTTP client of the web tier is made from this configuration: HTTPS only, with
// certificates always checked against the system's CAs plus the extra CA file that
// deploy.ini names ("tls/ca_file"); no redirect is followed; each request has a stall
// time-out, a whole-request deadline and a bounded head (HttpsRequestLimits).
class HttpsClientConfig
{
public:
    // The kinds of request, each with its own deadline.
    enum class Kind
    {
        UpdateConfig,
        Patch,
        IpEcho,
        Report,
        Upload
    };

    static web::http::client::http_client_config make();

    // How long a request may wait without progress (connect, send, answer, each body
    // block): "web_timeout" of the delay settings, 30 s.
    static std::chrono::milliseconds timeout();
    // Tests shorten it to see a hanging peer give up quickly.
    static void setTimeout(std::chrono::milliseconds timeout);
    // The whole request, body included: "web_deadline" of the delay settings, else the
    // kind's own value.
    static std::chrono::milliseconds deadline(Kind kind);
    static HttpsRequestLimits::Bounds bounds(Kind kind);

    // An address from deploy.ini as an https address. Throws std::invalid_argument naming
    // the setting and its value when it is anything else.
    static web::uri httpsAddress(const QString& value, const char* setting);
};

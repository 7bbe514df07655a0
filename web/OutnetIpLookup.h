#pragma once

#include <cpprest/http_msg.h>

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>

class BodySink;
class HttpsRequestLimits;

// Writes the machine's outward IP address, as an IP-echo page reports it, into the log
// together with the local host addresses and the network interfaces. Runs once at start
// in the background; nothing reads the result.
class OutnetIpLookup
{
public:
    using Callback = std::function<void(const QString& text)>;

    // The part of the page's answer that is read; the rest is dropped.
    static constexpr std::size_t kBodyLimit = 4096;

    // Starts the lookup as a web task and returns at once.
    static void fetchOutnetIp();

    // The network-information block, framed by a begin and an end line.
    static void logNetworkInfo(const QString& text);

    // The chain's last step: hands the page's text to callback. A status other than 200
    // hands over the fallback text instead and a text that did not arrive whole nothing;
    // both then cancel the current task.
    static void onOutnetIpResponse(const web::http::http_response& response, const BodySink& body,
                                   const Callback& callback);

private:
    // Sends the request; guard receives its bounds, kept until the body is read.
    static web::http::http_response outnetIpRequest(const std::shared_ptr<BodySink>& body,
                                                    std::shared_ptr<HttpsRequestLimits>& guard);
    static void logLocalHostAddresses();
    static void logNetworkInterfaces();
};

/*
 * Logs the machine's outward IP address alongside its local network details. fetchOutnetIp makes a
 * size-capped in-memory body and an empty guard slot, then chains two background steps:
 * outnetIpRequest sends a GET to the configured echo address under the IpEcho bounds and returns
 * once the answer's head arrives, and onOutnetIpResponse waits for the body and hands its text to
 * logNetworkInfo. A failed step logs the cause and cancels the current task, so the steps after it
 * never run.
 */
#include "OutnetIpLookup.h"

#include "BodySink.h"
#include "DeploySettings.h"
#include "HttpsClientConfig.h"
#include "HttpsRequestLimits.h"
#include "LogText.h"
#include "WebTasks.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include <cpprest/http_client.h>

#include <exception>

namespace {
const QString kUnknownOutnetIp = QStringLiteral("Unkonwn Outnet Ip.");
} // namespace

void OutnetIpLookup::fetchOutnetIp()
{
    // With Cut, a page longer than kBodyLimit is truncated at 4096 bytes instead of failing the
    // read.
    const auto body = BodySink::toMemory(kBodyLimit, BodySink::Overflow::Cut);
    // Bounds the request until its body is read; made with the request.
    auto guard = std::make_shared<std::shared_ptr<HttpsRequestLimits>>();
    const Callback callback = &OutnetIpLookup::logNetworkInfo;
    WebTasks::run(pplx::create_task([body, guard] {
                      return outnetIpRequest(body, *guard);
                  }).then([body, guard, callback](const web::http::http_response& response) {
        onOutnetIpResponse(response, *body, callback);
        // Reached only when the previous step returned normally; it releases the bounds once the
        // body has been read.
        guard->reset();
    }));
}

web::http::http_response OutnetIpLookup::outnetIpRequest(const std::shared_ptr<BodySink>& body,
                                                         std::shared_ptr<HttpsRequestLimits>& guard)
{
    using namespace web::http;
    try {
        const web::uri address =
            HttpsClientConfig::httpsAddress(DeploySettings::instance().ipEchoUrl(), "ipecho/url");
        guard = std::make_shared<HttpsRequestLimits>(
            address, HttpsClientConfig::bounds(HttpsClientConfig::Kind::IpEcho), WebTasks::cancellation());
        auto config = HttpsClientConfig::make();
        guard->apply(config);
        client::http_client client(address, config);
        http_request request(methods::GET);
        request.headers().add("User-Agent", "curl/7.54.0");
        request.headers().add("accept-language", "zh-CN,zh;q=0.9");
        // Weak, so the handler stored in the body does not keep the guard alive after it is reset.
        const std::weak_ptr<HttpsRequestLimits> weak = guard;
        body->setFirstBlockHandler([weak] {
            if (const auto g = weak.lock())
                g->bodyStarted();
        });
        request.set_response_stream(body->stream());
        // get() blocks only until the head arrives; the body keeps streaming into the sink and is
        // awaited in onOutnetIpResponse.
        return client.request(request, guard->token()).get();
    } catch (const std::exception& e) {
        // The guard is still null when the address setting was rejected, so the client's own text
        // is logged.
        const std::string text = guard ? guard->failure(e) : std::string(e.what());
        qDebug().noquote() << "fail to get outnet ip:" << LogText::peerText(QString::fromStdString(text));
    }
    // Reached only after a failure; it ends the task so the continuation never runs without a
    // response.
    pplx::cancel_current_task();
}

void OutnetIpLookup::onOutnetIpResponse(const web::http::http_response& response, const BodySink& body,
                                        const Callback& callback)
{
    if (response.status_code() != web::http::status_codes::OK) {
        qWarning() << "Fail to get Outnet Ip," << response.status_code();
        // The fallback text still produces the network-information block before the task is
        // cancelled.
        callback(kUnknownOutnetIp);
        pplx::cancel_current_task();
    }
    try {
        body.wait(response);
    } catch (const std::exception& e) {
        // The page answered but its text did not arrive whole: no block at this start.
        qDebug().noquote() << "fail to get outnet ip:" << LogText::peerText(QString::fromUtf8(e.what()));
        pplx::cancel_current_task();
    }
    callback(QString::fromUtf8(body.data()));
}

void OutnetIpLookup::logNetworkInfo(const QString& text)
{
    qDebug() << "DebugInfo --- NetworkInfo -- Begin";
    // Quoted by the stream, which also escapes line breaks, backslashes and quotes, so a
    // page's text stays on its one line; its length is bounded by the body's limit.
    qDebug() << text;
    logLocalHostAddresses();
    logNetworkInterfaces();
    qDebug() << "DebugInfo --- NetworkInfo -- End";
}

void OutnetIpLookup::logLocalHostAddresses()
{
    const QString name = QHostInfo::localHostName();
    qDebug() << "Local host name:" << name;
    // Resolves the host's own name, so this call blocks until the lookup ends.
    const QHostInfo info = QHostInfo::fromName(name);
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            qDebug() << "IPV4 addresses:" << address.toString();
        else if (address.protocol() == QAbstractSocket::IPv6Protocol)
            qDebug() << "IPV6 addresses:" << address.toString();
    }
}

void OutnetIpLookup::logNetworkInterfaces()
{
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        qDebug() << "Device:" << iface.name();
        qDebug() << "HardwareAddress:" << iface.hardwareAddress();
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            qDebug() << "IP address：" << entry.ip().toString();
            qDebug() << "Netmask:" << entry.netmask().toString();
            qDebug() << "Broadcast:" << entry.broadcast().toString();
        }
    }
}

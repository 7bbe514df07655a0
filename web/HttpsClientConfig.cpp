#include "HttpsClientConfig.h"

#include "DelaySettings.h"
#include "DeploySettings.h"
#include "LogText.h"

#include <QDebug>
#include <QFile>

#include <atomic>
#include <stdexcept>

namespace {
constexpr int kStallMs = 30000;
// 0: the delay settings decide.
std::atomic<long long> g_timeoutMs{0};

// What a real answer of each kind needs, with room for a slow line.
int productDeadlineMs(HttpsClientConfig::Kind kind)
{
    switch (kind) {
    case HttpsClientConfig::Kind::Patch:
        // A patch of the largest size taken (256 MiB) still arrives in this hour at
        // 75 KB/s, a poor 0.6 Mbit/s line.
        return 60 * 60 * 1000;
    case HttpsClientConfig::Kind::Upload:
        // The zipped logs of three days, some MB to a few tens, on a slow uplink.
        return 30 * 60 * 1000;
    case HttpsClientConfig::Kind::UpdateConfig:
    case HttpsClientConfig::Kind::IpEcho:
    case HttpsClientConfig::Kind::Report:
        // A few KB each way: two stall time-outs.
        break;
    }
    return 2 * kStallMs;
}
} // namespace

web::http::client::http_client_config HttpsClientConfig::make()
{
    web::http::client::http_client_config config;
    config.set_validate_certificates(true);
    config.set_timeout(timeout());
    config.set_max_redirects(0);
    const QString caFile = DeploySettings::instance().tlsCaFile();
    if (!caFile.isEmpty()) {
        const std::string path = QFile::encodeName(caFile).toStdString();
        config.set_ssl_context_callback([path](boost::asio::ssl::context& context) {
            boost::system::error_code error;
            // A missing or broken CA file only means fewer trusted CAs: the check stays on.
            context.load_verify_file(path, error);
            if (error)
                qWarning() << "cannot load CA file" << QString::fromStdString(path)
                           << QString::fromStdString(error.message());
        });
    }
    return config;
}

std::chrono::milliseconds HttpsClientConfig::timeout()
{
    const long long set = g_timeoutMs.load();
    return std::chrono::milliseconds(set > 0 ? set : DelaySettings::ms(DelaySettings::kWebTimeout, kStallMs));
}

void HttpsClientConfig::setTimeout(std::chrono::milliseconds timeout)
{
    g_timeoutMs.store(timeout.count());
}

std::chrono::milliseconds HttpsClientConfig::deadline(Kind kind)
{
    return std::chrono::milliseconds(DelaySettings::ms(DelaySettings::kWebDeadline, productDeadlineMs(kind)));
}

HttpsRequestLimits::Bounds HttpsClientConfig::bounds(Kind kind)
{
    HttpsRequestLimits::Bounds bounds;
    bounds.deadline = deadline(kind);
    return bounds;
}

web::uri HttpsClientConfig::httpsAddress(const QString& value, const char* setting)
{
    const std::string text = value.toStdString();
    if (web::uri::validate(text)) {
        const web::uri address(text);
        if (HttpsRequestLimits::isHttps(address))
            return address;
    }
    throw std::invalid_argument(std::string(setting) +
                                " is not an https address: " + LogText::peerText(value).toStdString());
}

#include "HttpsClientConfig.h"

#include "DeploySettings.h"

#include <QDebug>
#include <QFile>

#include <atomic>

namespace {
std::atomic<long long> g_timeoutMs{30000};
} // namespace

web::http::client::http_client_config HttpsClientConfig::make()
{
    web::http::client::http_client_config config;
    config.set_validate_certificates(true);
    config.set_timeout(timeout());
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
    return std::chrono::milliseconds(g_timeoutMs.load());
}

void HttpsClientConfig::setTimeout(std::chrono::milliseconds timeout)
{
    g_timeoutMs.store(timeout.count());
}

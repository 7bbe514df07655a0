/*
 * Checks a WebServer with cpprestsdk clients whose configuration comes from
 * HttpsClientConfig::make(). Such a client must complete HTTPS requests for the update JSON and
 * the IP echo, and each scripted failure on the next request must surface as an http_exception.
 * The second test shortens HttpsClientConfig's shared timeout and restores the saved value at the
 * end, so setTimeout has to come before make().
 */
#include "WebServer.h"

#include "HttpsClientConfig.h"

#include <cpprest/http_client.h>

#include <gtest/gtest.h>

namespace {

TEST(WebServerCppRest, WebTierClientTrustsTheServiceThroughDeployIni)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    web::http::client::http_client client(utility::conversions::to_string_t(server.baseUrl().toStdString()),
                                          HttpsClientConfig::make());
    web::http::http_response response =
        client.request(web::http::methods::GET, _XPLATSTR("/static/pcupdate.json")).get();
    EXPECT_EQ(response.status_code(), 200);
    EXPECT_FALSE(response.extract_json().get().at(_XPLATSTR("md5")).as_string().empty());

    web::http::http_request ip(web::http::methods::GET);
    // These headers are what the IP echo accepts. WebServerTest shows that a request with only the
    // User-Agent gets 403.
    ip.headers().add(_XPLATSTR("User-Agent"), _XPLATSTR("curl/7.54.0"));
    ip.headers().add(_XPLATSTR("accept-language"), _XPLATSTR("zh-CN,zh;q=0.9"));
    web::http::client::http_client echo(utility::conversions::to_string_t(server.ipUrl().toStdString()),
                                        HttpsClientConfig::make());
    response = echo.request(ip).get();
    EXPECT_EQ(response.status_code(), 200);
    // The echo body is the text the server is set to, which here is its loopback address.
    EXPECT_EQ(response.extract_string().get(), _XPLATSTR("127.0.0.1"));
}

TEST(WebServerCppRest, HangingAndResetRequestsFailTheWebTierClient)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    const auto timeout = HttpsClientConfig::timeout();
    // The timeout is set before any client is made so each client takes 500 ms, which is what lets
    // "hang" fail quickly.
    HttpsClientConfig::setTimeout(std::chrono::milliseconds(500));
    const QString path = QStringLiteral("/static/pcupdate.json");
    for (const char* kind : {"hang", "reset", "truncate"}) {
        SCOPED_TRACE(kind);
        // A failure applies only to the next request on the path, so it is scripted again on each
        // pass.
        ASSERT_TRUE(server.failNext(path, {{QStringLiteral("kind"), QString::fromLatin1(kind)}}));
        web::http::client::http_client client(
            utility::conversions::to_string_t(server.url(path).toStdString()), HttpsClientConfig::make());
        // The body is read inside EXPECT_THROW because a truncated reply may only fail while its
        // body is read.
        EXPECT_THROW(client.request(web::http::methods::GET).get().extract_string().get(),
                     web::http::http_exception);
    }
    HttpsClientConfig::setTimeout(timeout);
}

} // namespace

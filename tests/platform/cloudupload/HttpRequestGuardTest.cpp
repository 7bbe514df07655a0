#include "HttpRequestGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

const web::uri kAddress(_XPLATSTR("https://example.invalid/"));

HttpRequestGuard::Bounds withDeadline(std::chrono::milliseconds deadline)
{
    HttpRequestGuard::Bounds bounds;
    bounds.deadline = deadline;
    return bounds;
}

// True when the token is cancelled within the limit.
bool cancelledWithin(const pplx::cancellation_token& token, std::chrono::milliseconds limit)
{
    const auto cancelled = std::make_shared<std::promise<void>>();
    std::future<void> done = cancelled->get_future();
    const auto registration = token.register_callback([cancelled] { cancelled->set_value(); });
    const bool result = done.wait_for(limit) == std::future_status::ready;
    token.deregister_callback(registration);
    return result;
}

} // namespace

TEST(HttpRequestGuardTest, OnlyHttpsAddressesWithAHostAreGuarded)
{
    for (const auto* text : {"http://example.invalid/", "ftp://example.invalid/", "https:/path"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(HttpRequestGuard(web::uri(text), withDeadline(1h)), std::invalid_argument);
    }
}

// A guard needs no outer token: the deadline alone ends the request.
TEST(HttpRequestGuardTest, TheDeadlineEndsTheRequest)
{
    HttpRequestGuard guard(kAddress, withDeadline(50ms));
    EXPECT_TRUE(cancelledWithin(guard.token(), 10s));
    EXPECT_EQ(guard.reason(), "no complete answer within 50 ms");
    EXPECT_EQ(guard.failure(std::runtime_error("cancelled")), "no complete answer within 50 ms");
}

// The outer token ends the request while the guard lives; afterwards the guard has left
// nothing on it, since a token of the whole program would otherwise collect one link for
// each request ever made.
TEST(HttpRequestGuardTest, TheOuterTokenReachesTheRequestOnlyWhileTheGuardLives)
{
    pplx::cancellation_token_source outer;
    pplx::cancellation_token token = pplx::cancellation_token::none();
    {
        HttpRequestGuard guard(kAddress, withDeadline(1h), outer.get_token());
        token = guard.token();
        EXPECT_FALSE(token.is_canceled());
    }
    outer.cancel();
    EXPECT_FALSE(token.is_canceled());

    pplx::cancellation_token_source outer2;
    HttpRequestGuard guard(kAddress, withDeadline(1h), outer2.get_token());
    outer2.cancel();
    EXPECT_TRUE(guard.token().is_canceled());
    EXPECT_EQ(guard.reason(), "");
}

TEST(HttpRequestGuardTest, AnOuterTokenCancelledBeforehandEndsTheRequestAtOnce)
{
    pplx::cancellation_token_source outer;
    outer.cancel();
    HttpRequestGuard guard(kAddress, withDeadline(1h), outer.get_token());
    EXPECT_TRUE(guard.token().is_canceled());
}

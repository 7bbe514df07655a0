#include "HttpsRequestLimits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

const web::uri kAddress(_XPLATSTR("https://example.invalid/"));

HttpsRequestLimits::Bounds withDeadline(std::chrono::milliseconds deadline)
{
    HttpsRequestLimits::Bounds bounds;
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

TEST(HttpsRequestLimitsTest, OnlyHttpsAddressesWithAHostAreTaken)
{
    for (const auto* text : {"http://example.invalid/", "ftp://example.invalid/", "https:/path"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(HttpsRequestLimits(web::uri(text), withDeadline(1h)), std::invalid_argument);
    }
}

// The limits need no outer token: the deadline alone ends the request.
TEST(HttpsRequestLimitsTest, TheDeadlineEndsTheRequest)
{
    HttpsRequestLimits limits(kAddress, withDeadline(50ms));
    EXPECT_TRUE(cancelledWithin(limits.token(), 10s));
    EXPECT_EQ(limits.reason(), "no complete answer within 50 ms");
    EXPECT_EQ(limits.failure(std::runtime_error("cancelled")), "no complete answer within 50 ms");
}

// The outer token ends the request while the limits live; afterwards they have left
// nothing on it, since a token of the whole program would otherwise collect one link for
// each request ever made.
TEST(HttpsRequestLimitsTest, TheOuterTokenReachesTheRequestOnlyWhileTheLimitsLive)
{
    pplx::cancellation_token_source outer;
    pplx::cancellation_token token = pplx::cancellation_token::none();
    {
        HttpsRequestLimits limits(kAddress, withDeadline(1h), outer.get_token());
        token = limits.token();
        EXPECT_FALSE(token.is_canceled());
    }
    outer.cancel();
    EXPECT_FALSE(token.is_canceled());

    pplx::cancellation_token_source outer2;
    HttpsRequestLimits limits(kAddress, withDeadline(1h), outer2.get_token());
    outer2.cancel();
    EXPECT_TRUE(limits.token().is_canceled());
    EXPECT_EQ(limits.reason(), "");
}

TEST(HttpsRequestLimitsTest, AnOuterTokenCancelledBeforehandEndsTheRequestAtOnce)
{
    pplx::cancellation_token_source outer;
    outer.cancel();
    HttpsRequestLimits limits(kAddress, withDeadline(1h), outer.get_token());
    EXPECT_TRUE(limits.token().is_canceled());
}

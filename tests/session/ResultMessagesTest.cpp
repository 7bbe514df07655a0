/*
 * Checks the table that maps server result codes to user-facing text. Known codes return their own
 * text, every code outside the table returns one shared default, and lookups leave the table
 * unchanged.
 */
#include "ResultMessages.h"

#include <gtest/gtest.h>

namespace {

TEST(ResultMessagesTest, KnownAndUnknownCodes)
{
    const std::pair<int, const char*> rows[] = {
        {0, "成功"},
        {-104, "密码或用户名错误"},
        {-2127, "你被管理员设为旁听 暂时无法上麦"},
        {-2, "系统错误"},
        {-4, "系统繁忙"},
        {-100004, "参数错误"},
        {-1601, "token无效或者已经过期, 请重新登录Vesk"},
        {-4202, "您的玩伴未开启“跟随进房”功能，快去让他开启吧"},
        {-4600, "活动已结束"},
        // Codes outside the table, including the ones the client makes up itself.
        {-99, "系统繁忙"},
        {-11, "系统繁忙"},
        {-100001, "系统繁忙"},
        {-100003, "系统繁忙"},
        {-1, "系统繁忙"},
        {1, "系统繁忙"},
    };
    for (const auto& [code, text] : rows)
        EXPECT_EQ(resultMessage(code), text) << code;
}

TEST(ResultMessagesTest, TableHoldsEveryServerCodeAndLookupsNeverInsert)
{
    EXPECT_EQ(g_resultMessages.size(), 482u);
    // The same address for two unknown codes shows that the lookup returns a reference to the one
    // default object. Had it inserted an entry, the size checked next would grow.
    EXPECT_EQ(&resultMessage(-99), &kDefaultResultMessage);
    EXPECT_EQ(&resultMessage(-99), &resultMessage(-12345));
    EXPECT_EQ(g_resultMessages.size(), 482u);
    // Range ends of the list.
    for (int code : {-101, -151, -598, -941, -1042, -2188, -3874, -4573, -4633})
        EXPECT_EQ(g_resultMessages.count(code), 1u) << code;
    for (const auto& entry : g_resultMessages)
        EXPECT_FALSE(entry.second.empty()) << entry.first;
}

} // namespace

#include "VersionNumbers.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase
{
    const char* text;
    int expected;
};

class VersionToIntTest : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(VersionToIntTest, GivesTheCombinedInteger)
{
    EXPECT_EQ(versionToInt(QString::fromUtf8(GetParam().text)), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VersionToIntTest,
    ::testing::Values(VersionCase{"1.1.11", 16842763}, VersionCase{"1.2.3-beta", 16908291},
                      VersionCase{"1-2-3", 16908291}, VersionCase{"1.2", 0}, VersionCase{"v1.2.3", 0},
                      VersionCase{"", 0}, VersionCase{" 1.2.3", 0},
                      // A minor of 300 sets the bit that a major of 1 sets.
                      VersionCase{"1.300.2", 19660802}, VersionCase{"1.44.2", 19660802},
                      // A patch above 65535 spills into the minor field.
                      VersionCase{"0.0.65537", 65537}, VersionCase{"0.1.65536", 65536},
                      // The top byte wraps instead of overflowing; 255.0.0 is negative.
                      VersionCase{"255.0.0", static_cast<int>(0xFF000000u)}, VersionCase{"256.0.0", 0},
                      // A group too large for an int reads as 0.
                      VersionCase{"99999999999.1.1", 65537}));

TEST(HexDigitsTest, ValuesOfDigitsAndLetters)
{
    const struct
    {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'A', 10},     {'f', 15},
                 {'F', 15}, {'g', 16}, {'G', 16}, {'\x80', -176}}; // -128 - '0'
    for (const auto& c : cases)
        EXPECT_EQ(hexDigitValue(c.c), c.value) << int(c.c);
}

TEST(HexDigitsTest, CharsOfValues)
{
    const char expected[] = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v)
        EXPECT_EQ(hexDigitChar(v), expected[v]) << v;
}

TEST(HexDigitsTest, RoundTripEveryByte)
{
    for (int b = 0; b < 256; ++b) {
        const char high = hexDigitChar(b >> 4);
        const char low = hexDigitChar(b & 0xF);
        EXPECT_EQ((hexDigitValue(high) << 4) | (hexDigitValue(low) & 0xF), b);
    }
}

} // namespace

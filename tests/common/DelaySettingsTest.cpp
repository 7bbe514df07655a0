/*
 * Checks that DelaySettings::ms picks a named delay out of the comma-separated name=value list
 * held in the variable DelaySettings::kEnvironment, and otherwise gives the caller's own value.
 * Each case sets the variable, reloads, then asks for "reconnect" with 3000 as its own value.
 */
#include "DelaySettings.h"

#include <gtest/gtest.h>

namespace {

struct DelayCase
{
    const char* environment;
    int expected; // for "reconnect", whose own value here is 3000
};

class DelaySettingsTest : public ::testing::TestWithParam<DelayCase>
{
protected:
    void TearDown() override
    {
        // Unset first and reload after, so later tests start from no entries at all.
        qunsetenv(DelaySettings::kEnvironment);
        DelaySettings::reload();
    }
};

TEST_P(DelaySettingsTest, GivesTheNamedValueOrTheProgramsOwn)
{
    qputenv(DelaySettings::kEnvironment, GetParam().environment);
    DelaySettings::reload();
    EXPECT_EQ(DelaySettings::ms("reconnect", 3000), GetParam().expected) << GetParam().environment;
}

// By these cases the last repeated name wins (50 then 70 gives 70), blanks and empty entries are
// skipped, a name must match whole, and only 1 to 600000 counts: 0, -5 and 600001 give 3000.
INSTANTIATE_TEST_SUITE_P(Entries, DelaySettingsTest,
                         ::testing::Values(DelayCase{"", 3000}, DelayCase{"reconnect=120", 120},
                                           DelayCase{"request_timeout=300, reconnect = 50 ", 50},
                                           DelayCase{"reconnect=50,reconnect=70", 70},
                                           DelayCase{"reconnection=50", 3000}, DelayCase{"reconnect", 3000},
                                           DelayCase{"=50", 3000}, DelayCase{"reconnect=abc", 3000},
                                           DelayCase{"reconnect=0", 3000}, DelayCase{"reconnect=-5", 3000},
                                           DelayCase{"reconnect=600001", 3000},
                                           DelayCase{"reconnect=600000", 600000},
                                           DelayCase{",,reconnect=9,,", 9}));

} // namespace

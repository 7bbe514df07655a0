/*
 * Checks how TestDeviceSeed::parse splits a semicolon-separated list of
 * id=name:frequency[:amplitude] entries into accepted devices and rejected entry texts, keeping
 * accepted devices in input order. It then starts an engine with the devices variable set and
 * checks that only the valid entry becomes an input device and that the bad one is named in the
 * engine log.
 */
#include "EngineFixture.h"

#include "LiveRoom.h"
#include "LiveRoomTestDevices.h"
#include "TestDeviceSeed.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace ZEGO;
using liveroom::TestDeviceSeed;

TEST(TestDeviceSeedTest, AcceptsWellFormedEntries)
{
    // Empty entries between ";;" and after the trailing ';' are skipped rather than rejected. The
    // name may hold spaces and non-ASCII text. An entry without an amplitude gets 0.5, and 20000
    // is still an accepted frequency.
    const auto result = TestDeviceSeed::parse("tone-a=Tone A:440;;mic_2.b=Quiet 音:261.63:0.05;z=Z:20000:1;");
    EXPECT_TRUE(result.rejected.empty());
    ASSERT_EQ(result.devices.size(), 3u);
    EXPECT_EQ(result.devices[0].id, "tone-a");
    EXPECT_EQ(result.devices[0].name, "Tone A");
    EXPECT_DOUBLE_EQ(result.devices[0].frequency, 440.0);
    EXPECT_DOUBLE_EQ(result.devices[0].amplitude, 0.5);
    EXPECT_EQ(result.devices[1].id, "mic_2.b");
    EXPECT_EQ(result.devices[1].name, "Quiet 音");
    EXPECT_DOUBLE_EQ(result.devices[1].frequency, 261.63);
    EXPECT_DOUBLE_EQ(result.devices[1].amplitude, 0.05);
    EXPECT_DOUBLE_EQ(result.devices[2].amplitude, 1.0);
    // An empty variable yields no devices.
    EXPECT_TRUE(TestDeviceSeed::parse("").devices.empty());
}

TEST(TestDeviceSeedTest, RejectsEachMalformedEntryWhole)
{
    // Each entry breaks exactly one rule: a missing or empty id, name or frequency; a space, tab
    // or leading blank; a frequency that is zero, negative, signed, in exponent, hex or non-finite
    // form, or above 20000; an amplitude outside 0..1 or with trailing text; or an extra field.
    const char* const bad[] = {
        "no-equals:440",  "=Name:440",       "a b=Name:440",    "a=Name",           "a=:440",
        "a=Name:",        "a=Name:440Hz",    "a=Name:0",        "a=Name:-5",        "a=Name:+440",
        "a=Name:4e2",     "a=Name:0x1b8",    "a=Name:nan",      "a=Name:inf",       "a=Name:20001",
        "a=Name:440:1.5", "a=Name:440:-0.1", "a=Name:440:0.5x", "a=Name:440:0.5:1", "a=Na\tme:440",
        "a=Name:4.4.0",   " a=Name:440",
    };
    for (const char* entry : bad) {
        const auto result = TestDeviceSeed::parse(std::string("good=Good:440;") + entry);
        ASSERT_EQ(result.devices.size(), 1u) << entry;
        EXPECT_EQ(result.devices[0].id, "good") << entry;
        ASSERT_EQ(result.rejected.size(), 1u) << entry;
        // rfind(entry, 0) == 0 requires the rejection text to begin with the whole entry, so a
        // reason may follow it.
        EXPECT_EQ(result.rejected[0].rfind(entry, 0), 0u) << result.rejected[0];
    }
}

TEST(TestDeviceSeedTest, RepeatedIdsAndEntriesPastTheLimitAreRejected)
{
    // The first entry with a given id wins, and the repeat goes to rejected.
    EXPECT_EQ(TestDeviceSeed::parse("a=First:440;a=Second:660").devices.size(), 1u);
    EXPECT_EQ(TestDeviceSeed::parse("a=First:440;a=Second:660").rejected.size(), 1u);

    // This builds 20 distinct entries d0..d19. Only the first 16 (d0..d15) are kept and the other
    // 4 are rejected.
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "d" + std::to_string(i) + "=Tone:" + std::to_string(100 + i) + ";";
    const auto result = TestDeviceSeed::parse(many);
    EXPECT_EQ(result.devices.size(), 16u);
    EXPECT_EQ(result.rejected.size(), 4u);
    EXPECT_EQ(result.devices.back().id, "d15");
}

// The variable alone gives the engine its devices at InitSDK; a bad entry only costs
// itself and is named in the engine log.
class SeededEngineTest : public EngineFixture
{
protected:
    // The base teardown runs first so the engine is shut down before the variable is cleared, and
    // later tests start without it.
    void TearDown() override
    {
        EngineFixture::TearDown();
        unsetenv(LIVEROOM::TESTDEVICES::kDevicesVariable);
    }
};

TEST_F(SeededEngineTest, InitListsTheVariablesDevicesAndLogsRejectedEntries)
{
    // Any devices left from earlier tests are cleared, so the list holds only what the variable
    // seeds.
    LIVEROOM::TESTDEVICES::ClearTestInputDevices();
    setenv(LIVEROOM::TESTDEVICES::kDevicesVariable, "seed-a=Seeded A:523.25:0.3;broken=Broken:loud", 1);
    initEngine();

    int count = -1;
    AV::DeviceInfo* list = LIVEROOM::GetAudioDeviceList(AV::AudioDevice_Input, count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].szDeviceId, "seed-a");
    EXPECT_STREQ(list[0].szDeviceName, "Seeded A");
    LIVEROOM::FreeDeviceList(list);

    // The engine log is read whole from the fixture's log directory after init, so the rejection
    // line must already have been written.
    std::ifstream log(logDir() + "/zegoavlog1.txt");
    std::stringstream text;
    text << log.rdbuf();
    // The expected text is the entry in quotes, cut right after the entry and its colon, since the
    // reason that follows is not fixed here.
    EXPECT_NE(text.str().find("LIVEROOM_TEST_DEVICES: ignoring \"broken=Broken:loud: "), std::string::npos)
        << text.str();
}

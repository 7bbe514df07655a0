/*
 * Tests the engine's audio device functions with the two test inputs the tests expect, loud and
 * quiet, and no outputs: listing and freeing lists, plug and unplug callbacks, per-device
 * microphone volume clamped to 0 to 100, and refusal of unknown ids. DeviceTest initialises the
 * engine in SetUp, so every test starts with it ready. A last test, without the engine, checks how
 * SystemDeviceProvider ranks sound-server devices.
 */
#include "EngineFixture.h"

#include "LiveRoom.h"
#include "LiveRoomTestDevices.h"
#include "SystemDeviceProvider.h"

#include <cstring>

using namespace ZEGO;
using Kind = CallbackRecorder::Kind;

namespace {

struct Listed
{
    std::string id;
    std::string name;
};

// Copies id and name out before the list is freed; count starts at -1 so that a count left unset
// adds no entries.
std::vector<Listed> listInputs()
{
    int count = -1;
    AV::DeviceInfo* list = LIVEROOM::GetAudioDeviceList(AV::AudioDevice_Input, count);
    std::vector<Listed> result;
    for (int i = 0; i < count; ++i)
        result.push_back({list[i].szDeviceId, list[i].szDeviceName});
    LIVEROOM::FreeDeviceList(list);
    return result;
}

} // namespace

class DeviceTest : public EngineFixture
{
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        initEngine();
    }
};

TEST_F(DeviceTest, ListsCaptureDevicesInOrderAndFreesAnyList)
{
    const auto devices = listInputs();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, kLoudId);
    EXPECT_EQ(devices[0].name, kLoudName);
    EXPECT_EQ(devices[1].id, kQuietId);
    EXPECT_EQ(devices[1].name, kQuietName);

    int count = -1;
    AV::DeviceInfo* outputs = LIVEROOM::GetAudioDeviceList(AV::AudioDevice_Output, count);
    EXPECT_EQ(count, 0);
    // Freeing an empty list and freeing null are both accepted.
    LIVEROOM::FreeDeviceList(outputs);
    LIVEROOM::FreeDeviceList(nullptr);
}

TEST_F(DeviceTest, EmptyListHasCountZeroAndCanBeFreed)
{
    LIVEROOM::TESTDEVICES::ClearTestInputDevices();
    // The second DeviceChanged shows that both test inputs' removals have been reported before the
    // list is read.
    ASSERT_TRUE(recorder.waitForNth(Kind::DeviceChanged, 2));
    int count = -1;
    AV::DeviceInfo* list = LIVEROOM::GetAudioDeviceList(AV::AudioDevice_Input, count);
    EXPECT_EQ(count, 0);
    LIVEROOM::FreeDeviceList(list);
}

TEST_F(DeviceTest, PlugAndUnplugReachTheDeviceStateCallback)
{
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::AddTestInputDevice("usb-mic", "USB microphone", 300.0, 0.3));
    // The count is per test, so the first DeviceChanged here is the plug.
    const auto added = recorder.waitForNth(Kind::DeviceChanged, 1);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->code, AV::AudioDevice_Input);
    EXPECT_EQ(added->state, AV::Device_Added);
    EXPECT_EQ(added->text, "usb-mic");
    EXPECT_EQ(added->name, "USB microphone");
    // The two test inputs plus the one just plugged.
    EXPECT_EQ(listInputs().size(), 3u);

    ASSERT_TRUE(LIVEROOM::TESTDEVICES::RemoveTestInputDevice("usb-mic"));
    const auto removed = recorder.waitForNth(Kind::DeviceChanged, 2);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->state, AV::Device_Deleted);
    EXPECT_EQ(removed->text, "usb-mic");
    EXPECT_EQ(removed->name, "USB microphone");
    EXPECT_EQ(listInputs().size(), 2u);

    // Removing an id that is already gone fails.
    EXPECT_FALSE(LIVEROOM::TESTDEVICES::RemoveTestInputDevice("usb-mic"));
}

TEST_F(DeviceTest, VolumeRoundTripsWithinRange)
{
    struct Case
    {
        int set;
        int expected;
    };
    // Out-of-range values are clamped: 150 reads back as 100 and -5 as 0.
    const Case cases[] = {{40, 40}, {0, 0}, {100, 100}, {150, 100}, {-5, 0}};
    for (const Case& c : cases) {
        LIVEROOM::SetMicDeviceVolume(kQuietId, c.set);
        EXPECT_EQ(LIVEROOM::GetMicDeviceVolume(kQuietId), c.expected) << "set " << c.set;
    }
    // Setting the quiet input leaves the loud one at its starting 100.
    EXPECT_EQ(LIVEROOM::GetMicDeviceVolume(kLoudId), 100) << "volumes are per device";
}

TEST_F(DeviceTest, UnknownDevicesAreRefused)
{
    EXPECT_EQ(LIVEROOM::GetMicDeviceVolume("no-such-device"), -1);
    EXPECT_EQ(LIVEROOM::GetMicDeviceVolume(nullptr), -1);
    LIVEROOM::SetMicDeviceVolume("no-such-device", 30);
    EXPECT_EQ(LIVEROOM::GetMicDeviceVolume("no-such-device"), -1);
    EXPECT_FALSE(LIVEROOM::SetAudioDevice(AV::AudioDevice_Input, "no-such-device"));
    EXPECT_FALSE(LIVEROOM::SetAudioDevice(AV::AudioDevice_Input, nullptr));
    // The known id is taken, which shows the refusals above come from the id alone.
    EXPECT_TRUE(LIVEROOM::SetAudioDevice(AV::AudioDevice_Input, kQuietId));
}

TEST_F(DeviceTest, RemovedDeviceLosesItsVolume)
{
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::RemoveTestInputDevice(kQuietId));
    ASSERT_TRUE(recorder.waitForNth(Kind::DeviceChanged, 1));
    // A removed device answers like an unknown one.
    EXPECT_EQ(LIVEROOM::GetMicDeviceVolume(kQuietId), -1);
}

// The first system device is the one a caller takes by default: the system's default
// input, never a loopback card, whatever the sound server's own order.
TEST(SystemDevicePreferenceTest, DefaultInputFirstLoopbackLast)
{
    // GStreamer must be initialised before structures are parsed.
    gst_init(nullptr, nullptr);
    using liveroom::SystemDeviceProvider;
    // is-default true makes SystemDefault, but a device.name naming snd_aloop makes it Loopback
    // even when it is the default; an ALSA card named Loopback or a display name containing
    // Loopback also ranks as Loopback; other devices, with or without properties, are OtherInput.
    const struct
    {
        const char* properties;
        const char* name;
        SystemDeviceProvider::Preference expected;
    } cases[] = {
        {"p, device.class=(string)sound, device.name=(string)alsa_input.pci-0000_00_1f.3.analog-stereo, "
         "is-default=(boolean)true",
         "Built-in Audio Analog Stereo", SystemDeviceProvider::SystemDefault},
        {"p, device.class=(string)sound, is-default=(boolean)false", "USB Microphone",
         SystemDeviceProvider::OtherInput},
        {"p, device.class=(string)sound, device.name=(string)alsa_input.platform-snd_aloop.0.analog-stereo, "
         "is-default=(boolean)true",
         "Analog Stereo", SystemDeviceProvider::Loopback},
        {"p, device.api=(string)alsa, alsa.card_name=(string)Loopback", "PCM",
         SystemDeviceProvider::Loopback},
        {nullptr, "Loopback Analog Stereo", SystemDeviceProvider::Loopback},
        {nullptr, "Headset", SystemDeviceProvider::OtherInput},
    };
    for (const auto& c : cases) {
        // Parses text of the form "name, field=(type)value"; null stands for a device without
        // properties.
        GstStructure* properties = c.properties ? gst_structure_from_string(c.properties, nullptr) : nullptr;
        // A given string that fails to parse stops the test instead of being tested as null.
        ASSERT_TRUE(properties || !c.properties) << c.properties;
        EXPECT_EQ(SystemDeviceProvider::preference(properties, c.name), c.expected) << c.name;
        if (properties)
            gst_structure_free(properties);
    }
}

/*
 * Lifecycle tests for the engine: calls before InitSDK, repeated InitSDK/UnInitSDK in one process,
 * shutdown while live, log folder creation and rotation, the login result codes, listing system
 * devices, and escaping of outside text in the log. Each test uses the fixture's test devices and
 * callback recorder, and only tests that call initEngine start the engine.
 */
#include "EngineFixture.h"

#include "LiveRoom.h"
#include "LiveRoomTestDevices.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <thread>

#include <string>

using namespace ZEGO;
using Kind = CallbackRecorder::Kind;

// No setup of its own: SetUp installs the test devices but does not start the engine, which the
// first two tests rely on.
class LifecycleTest : public EngineFixture
{
};

TEST_F(LifecycleTest, CallsBeforeInitFailQuietly)
{
    // Starting at -1 shows that GetAudioDeviceList writes 0 even when it fails.
    int count = -1;
    EXPECT_EQ(LIVEROOM::GetAudioDeviceList(AV::AudioDevice_Input, count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(LIVEROOM::GetMicDeviceVolume(kLoudId), -1);
    EXPECT_FALSE(LIVEROOM::LoginRoom(kRoom, LIVEROOM::Anchor, ""));
    EXPECT_FALSE(LIVEROOM::StartPublishing("", kStream, 0, ""));
    EXPECT_FALSE(LIVEROOM::UnInitSDK());
    EXPECT_EQ(LIVEROOM::GetCaptureSoundLevel(), 0.0f);
}

TEST_F(LifecycleTest, InitAndUnInitRepeatInOneProcess)
{
    unsigned char sign[32] = {};
    // The callback is set once, so Init callbacks pile up across rounds and round n waits for the
    // nth.
    LIVEROOM::SetRoomCallback(&recorder);
    for (size_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(LIVEROOM::InitSDK(1, sign, sizeof sign));
        // A second InitSDK while running must be refused without spoiling the first.
        EXPECT_FALSE(LIVEROOM::InitSDK(1, sign, sizeof sign)) << "already running";
        const auto init = recorder.waitForNth(Kind::Init, round);
        ASSERT_TRUE(init);
        EXPECT_EQ(init->code, 0);
        int count = 0;
        LIVEROOM::FreeDeviceList(LIVEROOM::GetAudioDeviceList(AV::AudioDevice_Input, count));
        // Two is the pair of tone devices SetUp added, still listed after each restart.
        EXPECT_EQ(count, 2);
        EXPECT_TRUE(LIVEROOM::UnInitSDK());
        EXPECT_FALSE(LIVEROOM::UnInitSDK());
    }
}

TEST_F(LifecycleTest, UnInitWhilePublishingStopsTheStream)
{
    initEngine();
    loginRoom();
    startPublishing();
    // Ten packets prove the stream is flowing before the engine is shut down under it.
    ASSERT_TRUE(receiver.waitForCount(10, std::chrono::seconds(20)));
    ASSERT_TRUE(LIVEROOM::UnInitSDK());
    EXPECT_TRUE(streamStopped());
    EXPECT_EQ(LIVEROOM::GetCaptureSoundLevel(), 0.0f);
}

TEST_F(LifecycleTest, LogFilesGoToTheGivenFolderWhichIsCreated)
{
    // The folder must not exist yet, so seeing it after initEngine shows SetLogDir or InitSDK
    // created it.
    ASSERT_FALSE(g_file_test(logDir().c_str(), G_FILE_TEST_IS_DIR));
    initEngine();
    // Logging in writes the room id into the log, which the search below looks for.
    loginRoom();
    GDir* dir = g_dir_open(logDir().c_str(), 0, nullptr);
    ASSERT_NE(dir, nullptr);
    bool found = false;
    while (const gchar* name = g_dir_read_name(dir)) {
        const std::string file = name;
        if (g_str_has_prefix(name, "zegoavlog") && g_str_has_suffix(name, ".txt")) {
            gchar* contents = nullptr;
            g_file_get_contents((logDir() + "/" + file).c_str(), &contents, nullptr, nullptr);
            found = contents && std::string(contents).find(kRoom) != std::string::npos;
            g_free(contents);
        }
    }
    g_dir_close(dir);
    EXPECT_TRUE(found) << "a zegoavlog*.txt file that mentions the room";
}

TEST_F(LifecycleTest, LoginOutcomes)
{
    initEngine();
    struct Case
    {
        const char* user;
        const char* host;
        bool retryable;
        bool success;
    };
    const Case cases[] = {
        {"user-win", "127.0.0.1", true, true},
        {"user-win", "localhost", true, true},
        {"", "127.0.0.1", false, false},
        {"user-win", "no-such-host.invalid", true, false},
    };
    // nth counts Login callbacks across all cases, because each case adds exactly one.
    size_t nth = 0;
    for (const Case& c : cases) {
        // The result is not checked, so the empty-user case still goes on to LoginRoom and its
        // reported code.
        LIVEROOM::SetUser(c.user, "User");
        ASSERT_TRUE(LIVEROOM::SetMediaServer(c.host, receiver.port()));
        ASSERT_TRUE(LIVEROOM::LoginRoom(kRoom, LIVEROOM::Anchor, ""));
        // The 30 s timeout leaves time for the failing name lookup of the .invalid host.
        const auto login = recorder.waitForNth(Kind::Login, ++nth, std::chrono::seconds(30));
        ASSERT_TRUE(login) << c.host;
        EXPECT_EQ(login->code == 0, c.success) << c.host << " " << login->code;
        // Code -2 marks a failure that will not succeed on retry; an empty user must get it, while
        // an unknown host fails with some other code.
        EXPECT_EQ(login->code != -2, c.retryable) << c.host << " " << login->code;
        EXPECT_EQ(login->text, kRoom);
    }
    // Port 0 and a null host are refused at once, without any callback.
    EXPECT_FALSE(LIVEROOM::SetMediaServer("127.0.0.1", 0));
    EXPECT_FALSE(LIVEROOM::SetMediaServer(nullptr, 5004));
}

TEST_F(LifecycleTest, PublishingNeedsARoom)
{
    initEngine();
    // Without a room both calls fail synchronously.
    EXPECT_FALSE(LIVEROOM::StartPublishing("", kStream, 0, ""));
    EXPECT_FALSE(LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN));
    // LogoutRoom accepts the request, but the Logout callback carries a nonzero code because no
    // room was joined.
    ASSERT_TRUE(LIVEROOM::LogoutRoom());
    const auto logout = recorder.waitFor(Kind::Logout);
    ASSERT_TRUE(logout);
    EXPECT_NE(logout->code, 0) << "not in a room";
}

// Without the test provider the system's devices are listed; on a machine without a
// sound server the list may be empty, but loopback sources never appear in it.
TEST_F(LifecycleTest, SystemDevicesLeaveOutMonitorSources)
{
    // Removing the provider variable before InitSDK makes the engine list the system's devices
    // instead of the test provider's.
    unsetenv("LIVEROOM_DEVICE_PROVIDER");
    initEngine();
    // Starting at -1 shows the count was written, even when it is 0.
    int count = -1;
    AV::DeviceInfo* list = LIVEROOM::GetAudioDeviceList(AV::AudioDevice_Input, count);
    EXPECT_GE(count, 0);
    for (int i = 0; i < count; ++i) {
        EXPECT_FALSE(g_str_has_suffix(list[i].szDeviceId, ".monitor")) << list[i].szDeviceId;
        EXPECT_STRNE(list[i].szDeviceId, kLoudId) << "test devices are not system devices";
    }
    LIVEROOM::FreeDeviceList(list);
    EXPECT_TRUE(LIVEROOM::UnInitSDK());
}

TEST_F(LifecycleTest, LogFilesRotateAndKeepThree)
{
    // Only the log folder is set; the engine is never initialised, yet SetBusinessType still
    // writes lines.
    ASSERT_TRUE(LIVEROOM::SetLogDir(logDir().c_str()));
    // Every call writes one line; this is several times the size of one file.
    for (int i = 0; i < 250000; ++i)
        LIVEROOM::SetBusinessType(i);
    // Each of the three kept files must exist, hold data and stay under 5 MiB.
    for (const char* name : {"zegoavlog1.txt", "zegoavlog2.txt", "zegoavlog3.txt"}) {
        GStatBuf info;
        ASSERT_EQ(g_stat((logDir() + "/" + name).c_str(), &info), 0) << name;
        EXPECT_GT(info.st_size, 0) << name;
        EXPECT_LT(info.st_size, 5 * 1024 * 1024) << name;
    }
    // A fourth file would mean rotation keeps more than three.
    EXPECT_FALSE(g_file_test((logDir() + "/zegoavlog4.txt").c_str(), G_FILE_TEST_EXISTS));
}

// Room ids and device names come from outside; a line break in one must not start a
// line of its own in the engine's log.
TEST_F(LifecycleTest, TextFromOutsideStaysOnOneLogLine)
{
    initEngine();
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::AddTestInputDevice("odd-mic", "Odd\nforged device line", 300.0, 0.3));
    // Waiting for the DeviceChanged callback ensures the engine has taken up the odd device, and
    // logged its name, before the login.
    ASSERT_TRUE(recorder.waitFor(Kind::DeviceChanged));
    loginRoom("77\r\nforged room line");

    gchar* contents = nullptr;
    // The fresh log after this test's own startup is expected in zegoavlog1.txt.
    ASSERT_TRUE(g_file_get_contents((logDir() + "/zegoavlog1.txt").c_str(), &contents, nullptr, nullptr));
    const std::string log = contents;
    g_free(contents);
    // No line may start with "forged", so neither line break reached the log raw.
    EXPECT_EQ(log.find("\nforged"), std::string::npos);
    // The breaks must appear as the two-character escapes backslash-r and backslash-n.
    EXPECT_NE(log.find("77\\r\\nforged room line"), std::string::npos);
    EXPECT_NE(log.find("Odd\\nforged device line"), std::string::npos);
}

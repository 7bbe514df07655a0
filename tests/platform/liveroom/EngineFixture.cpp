/*
 * Test fixture that runs the real engine against two tone input devices from the test provider,
 * records every callback in `recorder`, and points the engine's media server at the local
 * `receiver`. SetUp only installs the devices, so a test decides itself when and whether to call
 * initEngine; loginRoom and startPublishing must follow in that order. The polling helpers return
 * whatever they last saw when time runs out, so the caller's expectation reports the real value.
 */
#include "EngineFixture.h"

#include "LiveRoom.h"
#include "LiveRoomTestDevices.h"

#include <cstdlib>
#include <thread>

using namespace ZEGO;

void EngineFixture::SetUp()
{
    // The provider variable is set before any engine call so the engine lists the test devices
    // instead of the system's; the final 1 overwrites a value left by an earlier test.
    setenv(LIVEROOM::TESTDEVICES::kProviderVariable, LIVEROOM::TESTDEVICES::kProviderTest, 1);
    // Clearing first means each test starts with exactly the two devices below, whatever an
    // earlier test added, failed or removed.
    LIVEROOM::TESTDEVICES::ClearTestInputDevices();
    // A failed ASSERT here ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::AddTestInputDevice(kLoudId, kLoudName, 440.0, kLoudAmplitude));
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::AddTestInputDevice(kQuietId, kQuietName, 660.0, kQuietAmplitude));
}

void EngineFixture::TearDown()
{
    // The callbacks are cleared before UnInitSDK so the engine keeps no pointer to `recorder`,
    // which is destroyed with the fixture; UnInitSDK's result is ignored because many tests never
    // initialised the engine.
    LIVEROOM::SetRoomCallback(nullptr);
    LIVEROOM::SetLivePublisherCallback(nullptr);
    LIVEROOM::SetDeviceStateCallback(nullptr);
    LIVEROOM::UnInitSDK();
    LIVEROOM::TESTDEVICES::ClearTestInputDevices();
}

std::string EngineFixture::logDir() const
{
    // With TMPDIR=/var/tmp the result is /var/tmp/engine/logs; without it, /tmp/engine/logs.
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/engine/logs";
}

void EngineFixture::initEngine()
{
    // An ASSERT in this helper returns only from initEngine, not from the calling test.
    ASSERT_TRUE(LIVEROOM::SetLogDir(logDir().c_str()));
    LIVEROOM::SetVerbose(true);
    // All three callbacks are registered before InitSDK so the Init callback it triggers is
    // recorded.
    LIVEROOM::SetRoomCallback(&recorder);
    LIVEROOM::SetLivePublisherCallback(&recorder);
    LIVEROOM::SetDeviceStateCallback(&recorder);
    ASSERT_TRUE(LIVEROOM::SetMediaServer("127.0.0.1", receiver.port()));
    unsigned char sign[32] = {};
    ASSERT_TRUE(LIVEROOM::InitSDK(1, sign, sizeof sign));
    // InitSDK only starts the engine; success arrives later as an Init callback with code 0.
    const auto init = recorder.waitFor(CallbackRecorder::Kind::Init);
    ASSERT_TRUE(init);
    ASSERT_EQ(init->code, 0);
}

void EngineFixture::loginRoom(const char* room)
{
    ASSERT_TRUE(LIVEROOM::SetUser("user-win", "User"));
    // Waiting for count+1 means an earlier login callback cannot satisfy the wait: after one
    // earlier login, before is 1 and the wait is for the second.
    const size_t before = recorder.count(CallbackRecorder::Kind::Login);
    ASSERT_TRUE(LIVEROOM::LoginRoom(room, LIVEROOM::Anchor, ""));
    const auto login = recorder.waitForNth(CallbackRecorder::Kind::Login, before + 1);
    ASSERT_TRUE(login);
    ASSERT_EQ(login->code, 0);
    ASSERT_EQ(login->text, room);
}

void EngineFixture::startPublishing(const char* stream)
{
    const size_t before = recorder.count(CallbackRecorder::Kind::PublishState);
    ASSERT_TRUE(LIVEROOM::StartPublishing("", stream, 0, ""));
    const auto state = recorder.waitForNth(CallbackRecorder::Kind::PublishState, before + 1);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->code, 0);
    ASSERT_EQ(state->text, stream);
}

float EngineFixture::waitForLevel(const std::function<bool(float)>& test, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The level is read once before the first check, so an already satisfied test returns at once.
    float level = LIVEROOM::GetCaptureSoundLevel();
    while (!test(level) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        level = LIVEROOM::GetCaptureSoundLevel();
    }
    return level;
}

std::vector<RtpReceiver::Packet> EngineFixture::nextPackets(size_t more)
{
    // A wait that runs out is not treated as an error here; fewer packets come back, and the
    // caller's size check catches it.
    const size_t start = receiver.count();
    receiver.waitForCount(start + more, std::chrono::seconds(20));
    const auto all = receiver.packets();
    return std::vector<RtpReceiver::Packet>(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
}

bool EngineFixture::streamStopped()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The stream counts as stopped once 1500 ms pass without a packet; the 20 s deadline returns
    // false while packets keep arriving.
    while (receiver.sinceLastPacket() < std::chrono::milliseconds(1500)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

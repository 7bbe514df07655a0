#pragma once

#include "CallbackRecorder.h"
#include "RtpReceiver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// The real engine with two test tone devices, callbacks recorded, and an RTP receiver
// as its media server.
class EngineFixture : public ::testing::Test
{
protected:
    static constexpr const char* kLoudId = "tone-loud";
    static constexpr const char* kLoudName = "Loud tone";
    static constexpr double kLoudAmplitude = 0.5;
    static constexpr const char* kQuietId = "tone-quiet";
    static constexpr const char* kQuietName = "Quiet tone";
    static constexpr double kQuietAmplitude = 0.05;
    static constexpr const char* kRoom = "4321";
    static constexpr const char* kStream = "stream-a";

    void SetUp() override;
    void TearDown() override;

    void initEngine();
    void loginRoom(const char* room = kRoom);
    void startPublishing(const char* stream = kStream);
    // Polls the capture level until it satisfies the test or the time runs out.
    float waitForLevel(const std::function<bool(float)>& test,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits for `more` packets beyond those already received and returns every packet that
    // arrived since: at least `more` unless the wait ran out, often a few more.
    std::vector<RtpReceiver::Packet> nextPackets(size_t more);
    // True once nothing has arrived for longer than any live stream pauses; false when
    // packets keep coming.
    bool streamStopped();
    std::string logDir() const;

    RtpReceiver receiver;
    CallbackRecorder recorder;
};

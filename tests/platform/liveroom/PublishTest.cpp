/*
 * Publish tests run against the real engine: each starts initialised and logged into kRoom,
 * publishes to the local RTP receiver, and checks what arrives on the wire, what the engine
 * reports through callbacks and the capture level, and, for some tests, audio decoded back from
 * the Opus payloads. streamFor and nextPackets gather packets after a change, and
 * expectOneContinuousStream shows that a change while live kept the same stream. Tests that
 * publish several streams stop the previous one first and give each new one its own name, so
 * packets can be told apart by newest stream.
 */
#include "EngineFixture.h"

#include "LiveRoom.h"
#include "LiveRoomTestDevices.h"
#include "RtpOpusDecoder.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

using namespace ZEGO;
using Kind = CallbackRecorder::Kind;
using Packets = RtpReceiver::Packets;

namespace {

// Packets of one stream are all RTP version 2 with one dynamic payload type and one
// SSRC, and each sequence number follows the one before.
void expectOneContinuousStream(const Packets& packets, std::uint32_t ssrc)
{
    // This ASSERT ends only this helper, not the calling test.
    ASSERT_FALSE(packets.empty());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].version, 2u);
        EXPECT_EQ(packets[i].ssrc, ssrc) << "packet " << i;
        EXPECT_EQ(packets[i].payloadType, packets[0].payloadType);
        EXPECT_FALSE(packets[i].payload.empty());
        if (i > 0) {
            // The cast wraps the sequence to 16 bits, so 65535 followed by 0 counts as continuous.
            EXPECT_EQ(static_cast<std::uint16_t>(packets[i - 1].sequence + 1), packets[i].sequence)
                << "packet " << i;
        }
    }
    // 96 to 127 is the dynamic payload type range of RTP.
    EXPECT_GE(packets[0].payloadType, 96u);
    EXPECT_LE(packets[0].payloadType, 127u);
}

} // namespace

class PublishTest : public EngineFixture
{
protected:
    // Every publish test starts logged into kRoom; publishing is left to the test, which may
    // change settings before it starts.
    void SetUp() override
    {
        EngineFixture::SetUp();
        initEngine();
        loginRoom();
    }

    // Packets of the newest stream from now on, once they span `seconds` of media.
    Packets streamFor(double seconds)
    {
        // Packets are counted from here, and newestStreamSince keeps only the newest stream, so
        // packets of a stream stopped just before are left out.
        const size_t start = receiver.count();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        Packets packets;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            packets = receiver.newestStreamSince(start);
            if (RtpReceiver::spanSeconds(packets) >= seconds)
                break;
        }
        return packets;
    }
};

TEST_F(PublishTest, SendsOneContinuousRtpStreamToTheMediaServer)
{
    startPublishing();
    const auto packets = nextPackets(100);
    ASSERT_GE(packets.size(), 100u);
    expectOneContinuousStream(packets, packets[0].ssrc);
}

TEST_F(PublishTest, BitrateFrameLengthAndChannelsFollowTheSettings)
{
    struct Case
    {
        AV::ZegoAVAPILatencyMode mode;
        int bitrate;
        int channels;
    };
    const Case cases[] = {
        {AV::ZEGO_LATENCY_MODE_NORMAL, 32000, 1},
        {AV::ZEGO_LATENCY_MODE_NORMAL2, 128000, 2},
        {AV::ZEGO_LATENCY_MODE_LOW, 64000, 1},
        {AV::ZEGO_LATENCY_MODE_LOW2, 96000, 2},
    };
    // The median frame length of each mode is kept and compared across modes after the loop.
    std::map<int, double> frameMs;
    for (const Case& c : cases) {
        SCOPED_TRACE("latency mode " + std::to_string(c.mode));
        // Each case stops the previous stream first; in the first case nothing is live and the
        // result is ignored.
        LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN);
        LIVEROOM::SetLatencyMode(c.mode);
        ASSERT_TRUE(LIVEROOM::SetAudioBitrate(c.bitrate));
        ASSERT_TRUE(LIVEROOM::SetAudioChannelCount(c.channels));
        AUDIODEVICE::EnableCaptureStereo(c.channels == 2);
        // A separate stream name for each mode.
        startPublishing(("stream-" + std::to_string(c.mode)).c_str());
        const auto packets = streamFor(2.0);
        ASSERT_GE(packets.size(), 20u);
        const double rate = RtpReceiver::payloadBitrate(packets);
        // The measured payload rate must lie within 40% of the setting: for 32000 bps, between
        // 19200 and 44800.
        EXPECT_GT(rate, 0.6 * c.bitrate);
        EXPECT_LT(rate, 1.4 * c.bitrate);
        frameMs[c.mode] = RtpReceiver::medianFrameMs(packets);
        // The Opus TOC byte's stereo flag.
        EXPECT_EQ((packets.back().payload[0] & 0x04) != 0, c.channels == 2);
    }
    // Frames may not get longer from LOW2 to LOW to NORMAL2 to NORMAL, and LOW2 must be strictly
    // shorter than NORMAL.
    EXPECT_LE(frameMs[AV::ZEGO_LATENCY_MODE_LOW2], frameMs[AV::ZEGO_LATENCY_MODE_LOW]);
    EXPECT_LE(frameMs[AV::ZEGO_LATENCY_MODE_LOW], frameMs[AV::ZEGO_LATENCY_MODE_NORMAL2]);
    EXPECT_LE(frameMs[AV::ZEGO_LATENCY_MODE_NORMAL2], frameMs[AV::ZEGO_LATENCY_MODE_NORMAL]);
    EXPECT_LT(frameMs[AV::ZEGO_LATENCY_MODE_LOW2], frameMs[AV::ZEGO_LATENCY_MODE_NORMAL]);
}

TEST_F(PublishTest, BitrateAndLatencyModeChangeWhileLive)
{
    LIVEROOM::SetLatencyMode(AV::ZEGO_LATENCY_MODE_NORMAL2);
    ASSERT_TRUE(LIVEROOM::SetAudioBitrate(32000));
    startPublishing();
    // At 32 kbps the payload rate must stay under 44800 bps.
    const auto before = streamFor(2.0);
    ASSERT_GE(before.size(), 20u);
    EXPECT_LT(RtpReceiver::payloadBitrate(before), 1.4 * 32000);

    ASSERT_TRUE(LIVEROOM::SetAudioBitrate(160000));
    LIVEROOM::SetLatencyMode(AV::ZEGO_LATENCY_MODE_LOW2);
    // Packets encoded across the change are discarded so they do not mix into the second
    // measurement.
    nextPackets(50); // let the change settle
    const auto after = streamFor(2.0);
    ASSERT_GE(after.size(), 50u);
    // An unchanged SSRC shows the settings took effect in the live stream rather than in a new
    // one.
    EXPECT_EQ(after.front().ssrc, before.front().ssrc);
    EXPECT_GT(RtpReceiver::payloadBitrate(after), 0.6 * 160000);
    // LOW2 must give shorter frames than NORMAL2 did before the change.
    EXPECT_LT(RtpReceiver::medianFrameMs(after), RtpReceiver::medianFrameMs(before));
}

// The user may flip latency modes while live as fast as the panel allows; the encoder
// must take each new frame length between two buffers, never in the middle of one.
TEST_F(PublishTest, RapidLatencyModeChangesWhileLiveKeepTheStream)
{
    startPublishing();
    const auto first = nextPackets(10);
    ASSERT_GE(first.size(), 10u);
    const size_t start = receiver.count();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Modes alternate as fast as the loop runs, NORMAL first since i starts at 0, until 300 more
    // packets arrive or 30 s pass.
    for (int i = 0; receiver.count() < start + 300 && std::chrono::steady_clock::now() < deadline; ++i)
        LIVEROOM::SetLatencyMode(i % 2 ? AV::ZEGO_LATENCY_MODE_LOW2 : AV::ZEGO_LATENCY_MODE_NORMAL);
    const auto packets = receiver.newestStreamSince(start);
    ASSERT_GE(packets.size(), 300u);
    // Every packet across the flips must belong to the first stream with no sequence gap.
    expectOneContinuousStream(packets, first[0].ssrc);
    EXPECT_EQ(recorder.count(Kind::KickOut), 0u);
}

// Frames too short for the bitrate carry a few bytes each and decode as noise; the engine
// sends the next longer frame instead, says so once in its log, and the tone survives.
TEST_F(PublishTest, FramesTooShortForTheBitrateAreLengthenedAndTheToneSurvives)
{
    struct Case
    {
        AV::ZegoAVAPILatencyMode mode;
        int bitrate;
        double frameMs;
    };
    // Each case pairs a mode and bitrate with the frame length the engine must send instead: for
    // example LOW2 at 16000 bps keeps 5 ms frames, while at 8000 or 11000 bps it sends 10 ms
    // frames.
    const Case cases[] = {
        {AV::ZEGO_LATENCY_MODE_LOW2, 8000, 10.0},   {AV::ZEGO_LATENCY_MODE_LOW2, 11000, 10.0},
        {AV::ZEGO_LATENCY_MODE_LOW2, 16000, 5.0},   {AV::ZEGO_LATENCY_MODE_LOW, 6000, 20.0},
        {AV::ZEGO_LATENCY_MODE_NORMAL, 8000, 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("latency mode " + std::to_string(c.mode) + " at " + std::to_string(c.bitrate));
        LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN);
        LIVEROOM::SetLatencyMode(c.mode);
        ASSERT_TRUE(LIVEROOM::SetAudioBitrate(c.bitrate));
        startPublishing(("stream-" + std::to_string(c.bitrate)).c_str());
        const auto packets = streamFor(1.5);
        ASSERT_GE(packets.size(), 20u);
        // An exact match: the median length must be the expected value itself, not merely close to
        // it.
        EXPECT_DOUBLE_EQ(RtpReceiver::medianFrameMs(packets), c.frameMs);
        std::string error;
        const auto audio = RtpOpusDecoder::decode(packets, error);
        ASSERT_TRUE(error.empty()) << error;
        // More than half the decoded audio must be the loud device's 440 tone, so the lengthened
        // frames carry it rather than noise.
        EXPECT_GT(RtpOpusDecoder::toneShare(audio, 440.0), 0.5);
    }

    // Settings applied again while live do not repeat the log line.
    LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN);
    // Same settings as the first case, so this second 8 kbps stream logs its line once more.
    LIVEROOM::SetLatencyMode(AV::ZEGO_LATENCY_MODE_LOW2);
    ASSERT_TRUE(LIVEROOM::SetAudioBitrate(8000));
    startPublishing("stream-logged");
    // Toggling the mic and DTX re-applies settings while live; neither may log the line again.
    ASSERT_TRUE(LIVEROOM::EnableMic(false));
    ASSERT_TRUE(LIVEROOM::EnableMic(true));
    ASSERT_TRUE(LIVEROOM::EnableDTX(true));
    LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN);
    gchar* contents = nullptr;
    ASSERT_TRUE(g_file_get_contents((logDir() + "/zegoavlog1.txt").c_str(), &contents, nullptr, nullptr));
    const std::string log = contents;
    g_free(contents);
    const std::string line = "5 ms frames carry too few bits at 8000 bps; sending 10 ms frames";
    size_t lines = 0;
    // Searching from at+1 counts every occurrence of the line in the file.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << "once for each of the two streams at 8 kbps";
}

TEST_F(PublishTest, OutOfRangeBitratesAreRefused)
{
    // Zero, a negative value and ten million bps are refused, while 48000 is taken.
    EXPECT_FALSE(LIVEROOM::SetAudioBitrate(0));
    EXPECT_FALSE(LIVEROOM::SetAudioBitrate(-48000));
    EXPECT_FALSE(LIVEROOM::SetAudioBitrate(10000000));
    EXPECT_TRUE(LIVEROOM::SetAudioBitrate(48000));
}

TEST_F(PublishTest, StopEndsTheStreamAndLogoutIsReported)
{
    startPublishing();
    ASSERT_GE(nextPackets(20).size(), 20u);
    EXPECT_TRUE(LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN));
    // The second stop finds no stream and fails.
    EXPECT_FALSE(LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN)) << "nothing left to stop";
    EXPECT_TRUE(streamStopped());
    // After stopping, the capture level drops to 0.
    EXPECT_EQ(LIVEROOM::GetCaptureSoundLevel(), 0.0f);

    ASSERT_TRUE(LIVEROOM::LogoutRoom());
    const auto logout = recorder.waitFor(Kind::Logout);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->code, 0);
    EXPECT_EQ(logout->text, kRoom);
    // Publishing needs a room, so it is refused after logout.
    EXPECT_FALSE(LIVEROOM::StartPublishing("", kStream, 0, "")) << "logged out";
}

TEST_F(PublishTest, LogoutWhilePublishingStopsTheStream)
{
    startPublishing();
    ASSERT_GE(nextPackets(20).size(), 20u);
    ASSERT_TRUE(LIVEROOM::LogoutRoom());
    const auto logout = recorder.waitFor(Kind::Logout);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->code, 0);
    // Logging out ends the live stream without a separate StopPublishing.
    EXPECT_TRUE(streamStopped());
}

TEST_F(PublishTest, LevelFollowsTheToneMuteAndVolume)
{
    // With DTX as well, so silence must not end the stream.
    ASSERT_TRUE(LIVEROOM::EnableDTX(true));
    startPublishing();
    // A tone at half of full scale peaks at -6 dB.
    const float loud = waitForLevel([](float level) { return level > 80.0f; });
    EXPECT_GT(loud, 80.0f);
    EXPECT_LE(loud, 97.0f);

    ASSERT_TRUE(LIVEROOM::EnableMic(false));
    // Once muted, the level must drop under 5 while packets still arrive in the same continuous
    // stream.
    EXPECT_LT(waitForLevel([](float level) { return level < 5.0f; }), 5.0f);
    const auto muted = nextPackets(30);
    ASSERT_GE(muted.size(), 30u) << "a muted stream keeps sending";
    expectOneContinuousStream(muted, muted[0].ssrc);

    ASSERT_TRUE(LIVEROOM::EnableMic(true));
    EXPECT_GT(waitForLevel([](float level) { return level > 80.0f; }), 80.0f);

    // A tenth of the volume is 20 dB down.
    LIVEROOM::SetMicDeviceVolume(kLoudId, 10);
    const float lowered = waitForLevel([](float level) { return level > 40.0f && level < 75.0f; });
    EXPECT_GT(lowered, 40.0f);
    EXPECT_LT(lowered, 75.0f);
}

// What a listener hears after a click on mute: the frame in the encoder when the click
// came and its look-ahead may still carry the voice, nothing after. The first mute of a
// stream and a later one, in every latency mode.
TEST_F(PublishTest, MuteIsSilentFromTheClickOn)
{
    // kLookAheadMs is the encoder look-ahead allowed after the click, and kBlockSeconds the length
    // of each amplitude block.
    constexpr double kLookAheadMs = 6.5;
    constexpr double kBlockSeconds = 0.01;
    constexpr double kMutedSeconds = 1.0;
    // The loud tone's amplitude is 0.5; a muted stream decodes to silence, far under -48 dB.
    constexpr double kSilentAmplitude = 0.002;
    const AV::ZegoAVAPILatencyMode modes[] = {AV::ZEGO_LATENCY_MODE_NORMAL, AV::ZEGO_LATENCY_MODE_LOW,
                                              AV::ZEGO_LATENCY_MODE_NORMAL2, AV::ZEGO_LATENCY_MODE_LOW2};
    // As the program sets the engine up: two channels, DTX on.
    ASSERT_TRUE(LIVEROOM::EnableDTX(true));
    // Two channels with stereo capture and DTX stay set for all four modes.
    ASSERT_TRUE(LIVEROOM::SetAudioChannelCount(2));
    AUDIODEVICE::EnableCaptureStereo(true);
    for (const AV::ZegoAVAPILatencyMode mode : modes) {
        SCOPED_TRACE("latency mode " + std::to_string(mode));
        LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN);
        LIVEROOM::SetLatencyMode(mode);
        // Each mode starts unmuted, so the tone is on before the first click.
        ASSERT_TRUE(LIVEROOM::EnableMic(true));
        // start is taken before the stream begins, so click indices and `all` count from the same
        // point.
        const size_t start = receiver.count();
        startPublishing(("mute-" + std::to_string(mode)).c_str());
        // 0.6 s of tone before the first click; this also keeps the before index below from going
        // under zero.
        ASSERT_GE(streamFor(0.6).size(), 10u);

        // Index, among the packets received since the start, of the first one after each click.
        std::vector<size_t> clicks;
        for (int mute = 0; mute < 2; ++mute) {
            // The count taken just before EnableMic(false) marks the first packet after the click.
            clicks.push_back(receiver.count() - start);
            ASSERT_TRUE(LIVEROOM::EnableMic(false));
            // Muted for kMutedSeconds, then 0.6 s unmuted before the next click.
            streamFor(kMutedSeconds);
            ASSERT_TRUE(LIVEROOM::EnableMic(true));
            streamFor(0.6);
        }
        const Packets all = receiver.newestStreamSince(start);
        ASSERT_GT(all.size(), clicks.back());
        std::string error;
        const auto audio = RtpOpusDecoder::decode(all, error);
        ASSERT_TRUE(error.empty()) << error;
        const auto amplitudes = RtpOpusDecoder::toneAmplitudes(audio, 440.0, kBlockSeconds);
        const double frameMs = RtpReceiver::medianFrameMs(all);
        for (size_t i = 0; i < clicks.size(); ++i) {
            SCOPED_TRACE(i == 0 ? "first mute" : "later mute");
            const double clickSeconds =
                (all[clicks[i]].timestamp - all.front().timestamp) / RtpReceiver::kClockRate;
            // The click's packet index counts what had arrived: on a loaded machine (a
            // sanitized build beside other tests) two packets encoded before the click may
            // still have been on their way. One block more for the decoder's overlap and the
            // block grid. The fault this guards against is tone 200 ms and more after it.
            const double silentFrom = clickSeconds + (3 * frameMs + kLookAheadMs) / 1000.0 + kBlockSeconds;
            const auto first = static_cast<size_t>(std::ceil(silentFrom / kBlockSeconds));
            // The checked window ends 100 ms before unmuting, so the returning tone stays outside
            // it.
            const auto end = static_cast<size_t>((clickSeconds + kMutedSeconds - 0.1) / kBlockSeconds);
            ASSERT_LE(end, amplitudes.size());
            // Five blocks, 50 ms, before the click the tone must still be clearly on.
            const auto before = static_cast<size_t>(clickSeconds / kBlockSeconds) - 5;
            EXPECT_GT(amplitudes[before], 0.2) << "the tone was on before the click";
            // The ASSERT stops at the first loud block and reports how many milliseconds after the
            // click it came.
            for (size_t block = first; block < end; ++block)
                ASSERT_LT(amplitudes[block], kSilentAmplitude)
                    << "tone " << (block * kBlockSeconds - clickSeconds) * 1000.0 << " ms after the click";
        }
    }
}

TEST_F(PublishTest, SwitchingDeviceWhileLiveKeepsTheStream)
{
    startPublishing();
    EXPECT_GT(waitForLevel([](float level) { return level > 80.0f; }), 80.0f);
    const auto before = nextPackets(20);
    ASSERT_GE(before.size(), 20u);

    // The device is switched while live; the quiet tone must bring the level into the 40 to 75
    // band, with packets still in the first stream.
    ASSERT_TRUE(LIVEROOM::SetAudioDevice(AV::AudioDevice_Input, kQuietId));
    // The quiet tone is a tenth of the loud one's amplitude.
    const float quiet = waitForLevel([](float level) { return level > 40.0f && level < 75.0f; });
    EXPECT_GT(quiet, 40.0f);
    EXPECT_LT(quiet, 75.0f);
    const auto after = nextPackets(50);
    ASSERT_GE(after.size(), 50u);
    expectOneContinuousStream(after, before[0].ssrc);
}

TEST_F(PublishTest, AudioProcessingTogglesKeepTheStream)
{
    startPublishing();
    const auto first = nextPackets(10);
    ASSERT_GE(first.size(), 10u);
    const std::uint32_t ssrc = first[0].ssrc;
    struct Toggle
    {
        const char* what;
        bool (*apply)(bool);
        bool on;
    };
    // Each of AEC, AGC and noise suppression is turned on in turn and then off, while live.
    const Toggle toggles[] = {
        {"AEC", LIVEROOM::EnableAEC, true},          {"AGC", LIVEROOM::EnableAGC, true},
        {"NS", LIVEROOM::EnableNoiseSuppress, true}, {"AEC", LIVEROOM::EnableAEC, false},
        {"AGC", LIVEROOM::EnableAGC, false},         {"NS", LIVEROOM::EnableNoiseSuppress, false},
    };
    for (const Toggle& toggle : toggles) {
        SCOPED_TRACE(std::string(toggle.what) + (toggle.on ? " on" : " off"));
        ASSERT_TRUE(toggle.apply(toggle.on));
        // Ten packets are discarded after each toggle; the next 25 must still continue the first
        // stream and keep the level above 50.
        nextPackets(10);
        const auto packets = nextPackets(25);
        ASSERT_GE(packets.size(), 25u);
        expectOneContinuousStream(packets, ssrc);
        EXPECT_GT(waitForLevel([](float level) { return level > 50.0f; }), 50.0f);
    }
    // No Disconnect or KickOut may have been reported during any toggle.
    EXPECT_EQ(recorder.count(Kind::Disconnect), 0u);
    EXPECT_EQ(recorder.count(Kind::KickOut), 0u);
}

TEST_F(PublishTest, GainControlRaisesAQuietTone)
{
    ASSERT_TRUE(LIVEROOM::SetAudioDevice(AV::AudioDevice_Input, kQuietId));
    startPublishing();
    // The quiet device is live before gain control starts; the extra second lets the level settle
    // before it is taken as the baseline.
    ASSERT_GT(waitForLevel([](float level) { return level > 40.0f; }), 40.0f);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const float plain = LIVEROOM::GetCaptureSoundLevel();
    ASSERT_GT(plain, 40.0f);
    ASSERT_LT(plain, 75.0f);
    ASSERT_TRUE(LIVEROOM::EnableAGC(true));
    // The lambda captures plain by reference; AGC has 20 s to lift the level more than 5 above it.
    const float raised =
        waitForLevel([&](float level) { return level > plain + 5.0f; }, std::chrono::seconds(20));
    EXPECT_GT(raised, plain + 5.0f);
}

TEST_F(PublishTest, QualityUpdatesReportTheSendingRate)
{
    startPublishing();
    // The first quality report must name the stream, carry code 0 and a nonzero rate.
    const auto quality = recorder.waitFor(Kind::PublishQuality);
    ASSERT_TRUE(quality);
    EXPECT_EQ(quality->text, kStream);
    EXPECT_EQ(quality->code, 0);
    EXPECT_GT(quality->kbps, 0.0);
}

TEST_F(PublishTest, LosingTheLiveDeviceDisconnectsAndAnotherDeviceRecovers)
{
    startPublishing();
    ASSERT_GE(nextPackets(10).size(), 10u);
    // Removing the live device must bring, in turn, a DeviceChanged callback with its id and
    // Device_Deleted, a DeviceError callback with its display name rather than its id, and a
    // Disconnect callback for the room.
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::RemoveTestInputDevice(kLoudId));

    const auto removed = recorder.waitFor(Kind::DeviceChanged);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, kLoudId);
    EXPECT_EQ(removed->state, AV::Device_Deleted);
    const auto error = recorder.waitFor(Kind::DeviceError);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name, kLoudName);
    const auto disconnect = recorder.waitFor(Kind::Disconnect);
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->text, kRoom);
    // The disconnect already ended the stream, so StopPublishing finds nothing to stop.
    EXPECT_FALSE(LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN)) << "the stream is already gone";

    // Login and publishing succeed again on the remaining quiet device.
    loginRoom();
    startPublishing("stream-b");
    const auto packets = nextPackets(20);
    ASSERT_GE(packets.size(), 20u);
    // Only packets with the newest packet's SSRC are checked, so any packets of the earlier stream
    // in the window are left out.
    expectOneContinuousStream(RtpReceiver::ofStream(packets, packets.back().ssrc), packets.back().ssrc);
}

TEST_F(PublishTest, PublishingWithoutDevicesFails)
{
    LIVEROOM::TESTDEVICES::ClearTestInputDevices();
    // Two DeviceChanged callbacks are awaited, so the engine has seen both devices go.
    ASSERT_TRUE(recorder.waitForNth(Kind::DeviceChanged, 2));
    // StartPublishing accepts the request; the failure arrives as a PublishState callback with a
    // nonzero code.
    ASSERT_TRUE(LIVEROOM::StartPublishing("", kStream, 0, ""));
    const auto state = recorder.waitFor(Kind::PublishState);
    ASSERT_TRUE(state);
    EXPECT_NE(state->code, 0);
    EXPECT_EQ(state->text, kStream);
}

TEST_F(PublishTest, ACaptureFailureWhileLiveReportsTheDeviceAndDisconnects)
{
    startPublishing();
    ASSERT_GE(nextPackets(10).size(), 10u);
    // The device fails while staying listed, unlike removing it.
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::FailTestInputDevice(kLoudId));

    const auto error = recorder.waitFor(Kind::DeviceError);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name, kLoudName);
    const auto disconnect = recorder.waitFor(Kind::Disconnect);
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->text, kRoom);
    // A capture failure ends in Disconnect, never in KickOut.
    EXPECT_EQ(recorder.count(Kind::KickOut), 0u);

    EXPECT_TRUE(streamStopped());
    // GetMicDeviceVolume still returns 100 for the failed device rather than -1, so it is still
    // listed.
    EXPECT_EQ(LIVEROOM::GetMicDeviceVolume(kLoudId), 100) << "the device is still listed";
}

#pragma once

namespace liveroom {

// The audio choices of the caller, applied to every stream and changed live.
struct AudioSettings
{
    static constexpr int kMinBitrate = 6000;
    static constexpr int kMaxBitrate = 510000;

    int bitrate = 48000;
    int latencyMode = 0;
    int channelCount = 1;
    bool captureStereo = false;
    bool micEnabled = true;
    bool echoCancel = false;
    bool gainControl = false;
    bool noiseSuppress = false;
    bool dtx = false;

    // Opus frame length for a latency mode: lower-latency modes send shorter frames.
    static int frameSizeMs(int latencyMode);
    static bool validLatencyMode(int latencyMode);
    int captureChannels() const { return captureStereo ? 2 : 1; }
};

} // namespace liveroom

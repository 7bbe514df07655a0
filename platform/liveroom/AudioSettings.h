#pragma once

namespace liveroom {

// The audio choices of the caller, applied to every stream and changed live.
struct AudioSettings
{
    static constexpr int kMinBitrate = 6000;
    static constexpr int kMaxBitrate = 510000;
    // Fewest bits an Opus frame needs for speech to survive. A tone sent in 40 to 60 bits per
    // frame decodes as noise (under 20 % of the energy at the tone); from 80 bits it dominates.
    static constexpr int kMinFrameBits = 80;

    int bitrate = 48000;
    int latencyMode = 0;
    int channelCount = 1;
    bool captureStereo = false;
    bool micEnabled = true;
    bool echoCancel = false;
    bool gainControl = false;
    bool noiseSuppress = false;
    bool dtx = false;

    // Opus frame length a latency mode asks for: lower-latency modes send shorter frames.
    static int modeFrameMs(int latencyMode);
    // The frame length sent: the mode's, or the next longer one that carries kMinFrameBits
    // at the bitrate.
    int frameSizeMs() const;
    static bool validLatencyMode(int latencyMode);
    int captureChannels() const { return captureStereo ? 2 : 1; }
};

} // namespace liveroom

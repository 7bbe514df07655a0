#include "AudioSettings.h"

namespace liveroom {

namespace {

// Indexed by latency mode: NORMAL, LOW, NORMAL2, LOW2.
constexpr int kFrameSizes[] = {40, 10, 20, 5};
// The frame lengths Opus offers from the shortest a mode uses, in order.
constexpr int kOpusFrames[] = {5, 10, 20, 40, 60};

} // namespace

int AudioSettings::modeFrameMs(int latencyMode)
{
    return validLatencyMode(latencyMode) ? kFrameSizes[latencyMode] : kFrameSizes[0];
}

int AudioSettings::frameSizeMs() const
{
    const int wanted = modeFrameMs(latencyMode);
    for (const int frame : kOpusFrames) {
        if (frame >= wanted && static_cast<long long>(bitrate) * frame / 1000 >= kMinFrameBits)
            return frame;
    }
    return kOpusFrames[sizeof kOpusFrames / sizeof kOpusFrames[0] - 1];
}

bool AudioSettings::validLatencyMode(int latencyMode)
{
    return latencyMode >= 0 && latencyMode < static_cast<int>(sizeof kFrameSizes / sizeof kFrameSizes[0]);
}

} // namespace liveroom

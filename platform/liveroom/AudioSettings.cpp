#include "AudioSettings.h"

namespace liveroom {

namespace {

// Indexed by latency mode: NORMAL, LOW, NORMAL2, LOW2.
constexpr int kFrameSizes[] = {40, 10, 20, 5};

} // namespace

int AudioSettings::frameSizeMs(int latencyMode)
{
    return validLatencyMode(latencyMode) ? kFrameSizes[latencyMode] : kFrameSizes[0];
}

bool AudioSettings::validLatencyMode(int latencyMode)
{
    return latencyMode >= 0 && latencyMode < static_cast<int>(sizeof kFrameSizes / sizeof kFrameSizes[0]);
}

} // namespace liveroom

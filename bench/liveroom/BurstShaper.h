#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// Shapes what a test capture source sends: silence, apart from bursts of its tone that each
// start at a capture buffer, and keeps the capture time of each burst's first sample.
// Bursts start every kPeriod capture buffers: an odd count, so that over the bursts the
// start falls on every 10 ms position within an Opus frame of up to 40 ms alike.
class BurstShaper
{
public:
    static constexpr int kBurstBuffers = 20; // 200 ms of 10 ms buffers
    static constexpr int kPeriod = 61;

    void start(int bursts) { m_wanted = bursts; }
    // The last burst has left the source.
    bool finished() const { return m_finished.load(); }
    // On the monotonic clock, in nanoseconds.
    std::vector<std::int64_t> captureTimes();

    // A buffer probe for the source pads of audiotestsrc elements; it leaves alone a source
    // that plays silence anyway (the echo probe's far end).
    GstPadProbeReturn onCapture(GstPad* pad, GstPadProbeInfo* info);

private:
    static std::int64_t captureTime(GstElement* source, GstClockTime pts);

    std::atomic<int> m_wanted{0};
    std::atomic<bool> m_finished{false};
    // The rest is the streaming thread's, apart from the capture times under the mutex.
    int m_count = 0;
    int m_started = 0;
    int m_remaining = 0;
    std::mutex m_mutex;
    std::vector<std::int64_t> m_captures;
};

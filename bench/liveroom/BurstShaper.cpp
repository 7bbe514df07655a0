#include "BurstShaper.h"

#include "BenchClock.h"

#include <cstring>

namespace {
constexpr int kSineWave = 0;
} // namespace

std::vector<std::int64_t> BurstShaper::captureTimes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_captures;
}

GstPadProbeReturn BurstShaper::onCapture(GstPad* pad, GstPadProbeInfo* info)
{
    GstElement* source = GST_ELEMENT(GST_PAD_PARENT(pad));
    int wave = -1;
    g_object_get(source, "wave", &wave, nullptr);
    if (wave != kSineWave)
        return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const int wanted = m_wanted.load();
    const bool burstDue = wanted > 0 && m_count++ % kPeriod == 0;
    if (burstDue && m_remaining == 0 && m_started < wanted) {
        ++m_started;
        m_remaining = kBurstBuffers;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_captures.push_back(captureTime(source, GST_BUFFER_PTS(buffer)));
    }
    if (m_remaining > 0) {
        if (--m_remaining == 0 && m_started == wanted)
            m_finished = true;
        return GST_PAD_PROBE_OK;
    }
    buffer = gst_buffer_make_writable(buffer);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        std::memset(map.data, 0, map.size); // zero is silence in every sample format
        gst_buffer_unmap(buffer, &map);
    }
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

// The buffer's timestamp is the clock time of its first sample in the pipeline's running
// time; a test source hands the buffer over at that time. Base time plus timestamp is a
// time of the pipeline clock, moved here onto the monotonic clock.
std::int64_t BurstShaper::captureTime(GstElement* source, GstClockTime pts)
{
    GstClock* clock = gst_element_get_clock(source);
    if (!clock || !GST_CLOCK_TIME_IS_VALID(pts)) {
        if (clock)
            gst_object_unref(clock);
        return monotonicNs();
    }
    const std::int64_t clockNow = std::int64_t(gst_clock_get_time(clock));
    const std::int64_t monoNow = monotonicNs();
    gst_object_unref(clock);
    const std::int64_t at = std::int64_t(gst_element_get_base_time(source)) + std::int64_t(pts);
    return at - clockNow + monoNow;
}

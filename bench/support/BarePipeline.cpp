/*
 * Builds and runs a live GStreamer pipeline that sends a test tone through webrtcdsp, level and
 * Opus encoding, then out as RTP over UDP to a given host and port. A second, silent branch feeds
 * the echo probe that the DSP names. start parses the description, puts the pipeline on the system
 * clock, sets it playing and starts readBus on its own thread; stop ends that thread before it
 * tears the pipeline down.
 */
#include "BarePipeline.h"

#include <cstdio>

BarePipeline::~BarePipeline()
{
    stop();
}

std::string BarePipeline::description(const std::string& host, int port, const Settings& settings)
{
    const std::string raw = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=" +
                            std::to_string(settings.channels);
    // 480 samples per buffer at 48000 Hz is 10 ms of audio, and probe=bareprobe ties webrtcdsp to
    // the webrtcechoprobe named in the silent branch.
    return "audiotestsrc is-live=true freq=" + std::to_string(settings.frequency) +
           " volume=" + std::to_string(settings.volume) +
           " samplesperbuffer=480 ! audioconvert ! audioresample ! " + raw +
           " ! volume ! webrtcdsp probe=bareprobe echo-cancel=false gain-control=false " +
           "noise-suppression=false delay-agnostic=true ! volume ! level interval=100000000 ! audioconvert "
           "! " +
           raw + " ! opusenc bitrate=" + std::to_string(settings.bitrate) +
           " bitrate-type=cbr frame-size=" + std::to_string(settings.frameMs) +
           " dtx=" + (settings.dtx ? "true" : "false") + " ! rtpopuspay pt=96 ! udpsink host=" + host +
           " port=" + std::to_string(port) + " sync=false async=false " +
           "audiotestsrc wave=silence is-live=true samplesperbuffer=480 ! " + raw +
           " ! webrtcechoprobe name=bareprobe ! fakesink sync=false async=false";
}

bool BarePipeline::start(const std::string& host, int port, const Settings& settings)
{
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    m_pipeline = gst_parse_launch(description(host, port, settings).c_str(), &error);
    if (!m_pipeline || error) {
        std::fprintf(stderr, "bare pipeline: %s\n", error ? error->message : "not built");
        g_clear_error(&error);
        if (m_pipeline)
            gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
        return false;
    }
    // The engine runs on the system clock; so does this pipeline.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(m_pipeline), clock);
    gst_object_unref(clock);
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // No bus thread exists yet, so stop only releases the pipeline.
        stop();
        return false;
    }
    // Cleared before the thread starts, since an earlier stop left it true and readBus would
    // return at once.
    m_stopping = false;
    m_busThread = std::thread([this] { readBus(); });
    return true;
}

void BarePipeline::stop()
{
    m_stopping = true;
    // Joined before the pipeline is released, since readBus works on m_pipeline's bus.
    if (m_busThread.joinable())
        m_busThread.join();
    if (!m_pipeline)
        return;
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
}

void BarePipeline::readBus()
{
    GstBus* bus = gst_element_get_bus(m_pipeline);
    while (!m_stopping) {
        // The 100 ms wait bounds how long stop waits; only errors are printed, but every popped
        // message is unreffed.
        if (GstMessage* message = gst_bus_timed_pop(bus, 100 * GST_MSECOND)) {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                std::fprintf(stderr, "bare pipeline error: %s\n", error ? error->message : "?");
                g_clear_error(&error);
            }
            gst_message_unref(message);
        }
    }
    gst_object_unref(bus);
}

#pragma once

#include <gst/gst.h>

#include <atomic>
#include <string>
#include <thread>

// The live-room engine's publishing pipeline written out as one launch line with the same
// elements and settings (a test tone captured in 10 ms buffers, gain, the processing
// element with its silent echo probe, mute, level, Opus, RTP, UDP), run bare: no engine
// thread, no callbacks, no device handling. Its bus is read on a thread of its own, as
// the engine reads its own, so the level messages cost the same. The reference beside
// which the engine's and the program's costs are measured.
class BarePipeline
{
public:
    struct Settings
    {
        int bitrate = 48000;
        int frameMs = 20;
        int channels = 2;
        bool dtx = true;
        double frequency = 440.0;
        double volume = 0.5;
    };

    BarePipeline() = default;
    ~BarePipeline();
    BarePipeline(const BarePipeline&) = delete;
    BarePipeline& operator=(const BarePipeline&) = delete;

    // Initialises GStreamer when needed; false when the pipeline cannot be built or started.
    bool start(const std::string& host, int port, const Settings& settings);
    void stop();

    static std::string description(const std::string& host, int port, const Settings& settings);

private:
    void readBus();

    GstElement* m_pipeline = nullptr;
    std::thread m_busThread;
    std::atomic<bool> m_stopping{false};
};

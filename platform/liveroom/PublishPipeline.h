#pragma once

#include "AudioSettings.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace liveroom {

// One published stream: capture -> gain -> echo/gain/noise processing -> mute -> level
// -> Opus -> RTP -> UDP, plus a silent far-end branch for the echo canceller's probe.
// Built, changed and torn down on the engine thread; the processing element is swapped
// on the streaming thread while its input is blocked, so the RTP stream carries on.
class PublishPipeline
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // Peak level of the sent audio, 0 to 100.
        virtual void onLevel(float level) = 0;
        virtual void onCaptureFailed(const std::string& reason) = 0;
        virtual void onStreamFailed(const std::string& reason) = 0;
    };

    static constexpr unsigned kPayloadType = 96;

    PublishPipeline(Listener& listener, const AudioSettings& settings, int gainPercent);
    ~PublishPipeline();
    PublishPipeline(const PublishPipeline&) = delete;
    PublishPipeline& operator=(const PublishPipeline&) = delete;

    // Takes the floating source element. False with a reason when it cannot run.
    bool start(GstElement* source, const std::string& host, int port, std::string& error);
    void stop();
    bool replaceSource(GstElement* source);
    void setGain(int percent);
    void apply(const AudioSettings& settings);

    std::uint64_t packetsSent() const { return m_packets.load(); }
    std::uint64_t bytesSent() const { return m_bytes.load(); }

private:
    struct DspConfig
    {
        bool echoCancel = false;
        bool gainControl = false;
        bool noiseSuppress = false;
        bool operator==(const DspConfig& other) const;
    };

    static DspConfig dspConfig(const AudioSettings& settings);
    bool build(GstElement* source, const std::string& host, int port, std::string& error);
    bool addChain(const std::vector<GstElement*>& chain, std::string& error);
    void watch(GstElement* payloader);
    bool buildEchoProbeBranch(std::string& error);
    GstElement* makeCaptureBin(GstElement* source);
    GstElement* makeDsp(const DspConfig& config);
    GstElement* makeRawCaps(int channels);
    void configureEncoder(const AudioSettings& settings);
    static void setFrameSize(GstElement* encoder, int frameMs);
    void requestDsp(const DspConfig& config);
    void swapDsp();
    void handleBusMessage(GstMessage* message);
    void handleError(GstMessage* message);
    void handleLevel(const GstStructure* structure);
    bool isCurrentElement(GstObject* object) const;

    static gboolean onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
    static GstPadProbeReturn onPayloadOut(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onEncoderInput(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onDspInputBlocked(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    Listener& m_listener;
    AudioSettings m_settings;
    int m_gainPercent;
    std::string m_probeName;

    GstElement* m_pipeline = nullptr;
    GstElement* m_capture = nullptr;
    GstElement* m_gain = nullptr;
    GstElement* m_dsp = nullptr;
    GstElement* m_mute = nullptr;
    GstElement* m_encoder = nullptr;
    // The encoder's frame length, so a lengthened frame is logged once and not on every change.
    int m_frameMs = 0;
    // A new frame length for the streaming thread to set before the next buffer; 0 for none.
    std::atomic<int> m_pendingFrameMs{0};
    guint m_busWatch = 0;

    std::mutex m_dspMutex;
    DspConfig m_wantedDsp;
    DspConfig m_activeDsp;
    bool m_swapPending = false;
    bool m_stopping = false;

    std::atomic<std::uint64_t> m_packets{0};
    std::atomic<std::uint64_t> m_bytes{0};
};

} // namespace liveroom

// Publishing a test tone through the live-room engine, or as the same pipeline run bare
// (BarePipeline), one side per process so that the bench runner can alternate the two.
//
//   vesk_liveroom_bench --side=engine|bare [--latency-mode=N] [--bitrate=BPS] [--markers=N]
//
// Without --markers: publishes to a local port that nobody reads, prints "ready" once it
// has published for a second, then answers each "cpu" line on standard input with
// "cpu <process CPU time in microseconds> <monotonic clock in nanoseconds>" until "quit"
// or the end of input. The process CPU time counts every thread, ended ones too.
//
// With --markers=N: the captured tone is replaced by silence apart from N bursts of it,
// each starting at a capture buffer. A receiver in this process takes the stream on a
// local port, and afterwards decodes it packet by packet. For each burst it prints
// "latency_us <microseconds>": from the moment the test device hands over the buffer in
// which the burst starts (the pipeline clock time of the buffer's timestamp, on the
// monotonic clock; a sound card would hand it over one buffer period later) to the
// kernel's receive time of the first RTP packet whose decoded audio carries the burst.
// On loopback that is when the packet left. Then "frame_ms <the encoder's frame length>"
// and "done".
//
// Both sides are observed the same way: a GLib emission hook sees every element added to
// any bin of this process, so the probes go onto the engine's own elements without the
// engine knowing.

#include "AudioSettings.h"
#include "BarePipeline.h"
#include "BenchClock.h"
#include "BurstShaper.h"
#include "LiveRoom.h"
#include "LiveRoomTestDevices.h"
#include "RtpCapture.h"

#include <gst/gst.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ZEGO;

namespace {

constexpr double kToneFrequency = 1000.0;
constexpr double kToneAmplitude = 0.5;
// After the last burst, time for it to reach the receiver.
constexpr auto kDrain = std::chrono::milliseconds(500);
constexpr auto kSettle = std::chrono::seconds(1);
// Decoded samples above a tenth of full scale count as the burst (the tone peaks at half).
constexpr int kBurstThreshold = 3277;

struct Options
{
    std::string side;
    int latencyMode = AV::ZEGO_LATENCY_MODE_NORMAL2;
    int bitrate = 48000;
    int markers = 0;
};

std::int64_t processCpuUs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::int64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// ---- Observing the pipeline's elements ----------------------------------------------------

BurstShaper g_shaper;
bool g_shapeCapture = false;
std::mutex g_encodersMutex;
std::vector<GstElement*> g_encoders;

GstPadProbeReturn onCaptureBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    return g_shaper.onCapture(pad, info);
}

gboolean onElementAdded(GSignalInvocationHint*, guint count, const GValue* values, gpointer)
{
    if (count < 2)
        return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    const char* name = factory ? GST_OBJECT_NAME(factory) : "";
    if (g_shapeCapture && std::strcmp(name, "audiotestsrc") == 0) {
        GstPad* out = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, onCaptureBuffer, nullptr, nullptr);
        gst_object_unref(out);
    } else if (std::strcmp(name, "opusenc") == 0) {
        std::lock_guard<std::mutex> lock(g_encodersMutex);
        g_encoders.push_back(GST_ELEMENT(gst_object_ref(element)));
    }
    return TRUE;
}

// The frame length the encoder was really given, in milliseconds.
int encoderFrameMs()
{
    std::lock_guard<std::mutex> lock(g_encodersMutex);
    if (g_encoders.empty())
        return 0;
    int frame = 0;
    g_object_get(g_encoders.back(), "frame-size", &frame, nullptr);
    // The enum's value is the length in milliseconds (2 stands for 2.5 ms).
    return frame;
}

void releaseEncoders()
{
    std::lock_guard<std::mutex> lock(g_encodersMutex);
    for (GstElement* encoder : g_encoders)
        gst_object_unref(encoder);
    g_encoders.clear();
}

// ---- Receiving -----------------------------------------------------------------------------

// For each burst, the first loud packet that arrived after its capture and follows a quiet
// one.
void printLatencies(const std::vector<std::int64_t>& captures, const RtpCapture& capture)
{
    const std::vector<RtpCapture::Packet>& packets = capture.packets();
    const std::vector<int> peaks = capture.decodedPeaks();
    for (const std::int64_t captured : captures) {
        for (size_t i = 1; i < packets.size(); ++i) {
            if (packets[i].arrivalNs < captured || peaks[i] < kBurstThreshold)
                continue;
            if (peaks[i - 1] >= 0 && peaks[i - 1] < kBurstThreshold)
                std::printf("latency_us %lld\n",
                            static_cast<long long>((packets[i].arrivalNs - captured) / 1000));
            break;
        }
    }
}

// ---- The two sides -------------------------------------------------------------------------

// Waits for one engine callback at a time.
class Waiter : public LIVEROOM::IRoomCallback, public LIVEROOM::ILivePublisherCallback
{
public:
    void OnInitSDK(int nError) override { signal(nError); }
    void OnLoginRoom(int errorCode, const char*, const LIVEROOM::ZegoStreamInfo*, unsigned int) override
    {
        signal(errorCode);
    }
    void OnLogoutRoom(int, const char*) override {}
    void OnKickOut(int, const char*) override {}
    void OnDisconnect(int, const char*) override {}
    void OnPublishStateUpdate(int stateCode, const char*, const LIVEROOM::ZegoPublishingStreamInfo&) override
    {
        signal(stateCode);
    }
    void OnPublishQualityUpdate(const char*, int, double, double) override {}

    // The code of the next callback; -1 when none comes in time (not the code of the last).
    int wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_ready; }))
            return -1;
        m_ready = false;
        return m_code;
    }

private:
    void signal(int code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_code = code;
        m_ready = true;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    int m_code = -1;
};

class Side
{
public:
    virtual ~Side() = default;
    virtual bool start(int port, const Options& options) = 0;
    virtual void stop() = 0;
};

// The engine as the desktop program sets it up, capturing a test device.
class EngineSide : public Side
{
public:
    bool start(int port, const Options& options) override
    {
        setenv(LIVEROOM::TESTDEVICES::kProviderVariable, LIVEROOM::TESTDEVICES::kProviderTest, 1);
        LIVEROOM::TESTDEVICES::AddTestInputDevice("bench-tone", "Bench tone", kToneFrequency, kToneAmplitude);
        LIVEROOM::SetRoomCallback(&m_waiter);
        LIVEROOM::SetLivePublisherCallback(&m_waiter);
        LIVEROOM::SetMediaServer("127.0.0.1", port);
        LIVEROOM::SetUser("bench", "Bench");
        unsigned char sign[32] = {};
        if (!LIVEROOM::InitSDK(1, sign, sizeof sign) || m_waiter.wait() != 0)
            return false;
        LIVEROOM::EnableDTX(true);
        LIVEROOM::SetAudioChannelCount(2);
        AUDIODEVICE::EnableCaptureStereo(true);
        LIVEROOM::SetLatencyMode(static_cast<AV::ZegoAVAPILatencyMode>(options.latencyMode));
        LIVEROOM::SetAudioBitrate(options.bitrate);
        return LIVEROOM::LoginRoom("bench-room", LIVEROOM::Anchor, "") && m_waiter.wait() == 0 &&
               LIVEROOM::StartPublishing("", "bench-stream", 0, "") && m_waiter.wait() == 0;
    }
    void stop() override
    {
        LIVEROOM::SetRoomCallback(nullptr);
        LIVEROOM::SetLivePublisherCallback(nullptr);
        LIVEROOM::UnInitSDK();
        LIVEROOM::TESTDEVICES::ClearTestInputDevices();
    }

private:
    Waiter m_waiter;
};

class BareSide : public Side
{
public:
    bool start(int port, const Options& options) override
    {
        BarePipeline::Settings settings;
        settings.bitrate = options.bitrate;
        // The frame length the engine sends for this mode and bitrate.
        liveroom::AudioSettings engineSettings;
        engineSettings.latencyMode = options.latencyMode;
        engineSettings.bitrate = options.bitrate;
        settings.frameMs = engineSettings.frameSizeMs();
        settings.frequency = kToneFrequency;
        settings.volume = kToneAmplitude;
        return m_pipeline.start("127.0.0.1", port, settings);
    }
    void stop() override { m_pipeline.stop(); }

private:
    BarePipeline m_pipeline;
};

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* prefix) { return arg.substr(std::strlen(prefix)); };
        if (arg.rfind("--side=", 0) == 0)
            options.side = value("--side=");
        else if (arg.rfind("--latency-mode=", 0) == 0)
            options.latencyMode = std::atoi(value("--latency-mode=").c_str());
        else if (arg.rfind("--bitrate=", 0) == 0)
            options.bitrate = std::atoi(value("--bitrate=").c_str());
        else if (arg.rfind("--markers=", 0) == 0)
            options.markers = std::atoi(value("--markers=").c_str());
        else
            return false;
    }
    return (options.side == "engine" || options.side == "bare") &&
           liveroom::AudioSettings::validLatencyMode(options.latencyMode) && options.bitrate > 0 &&
           options.markers >= 0;
}

void answerCpuRequests()
{
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "cpu") {
            std::printf("cpu %lld %lld\n", static_cast<long long>(processCpuUs()),
                        static_cast<long long>(monotonicNs()));
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --side=engine|bare [--latency-mode=0..3] [--bitrate=BPS] [--markers=N]\n",
                     argv[0]);
        return 2;
    }
    gst_init(nullptr, nullptr);
    g_type_class_ref(GST_TYPE_BIN);
    g_shapeCapture = options.markers > 0;
    g_signal_add_emission_hook(g_signal_lookup("element-added", GST_TYPE_BIN), 0, onElementAdded, nullptr,
                               nullptr);

    RtpCapture receiver;
    if (options.markers > 0)
        receiver.start();
    EngineSide engine;
    BareSide bare;
    Side& side = options.side == "engine" ? static_cast<Side&>(engine) : static_cast<Side&>(bare);
    if (!side.start(receiver.port(), options)) {
        std::fprintf(stderr, "%s: publishing did not start\n", options.side.c_str());
        side.stop();
        return 1;
    }
    std::this_thread::sleep_for(kSettle);
    std::printf("ready\n");
    std::fflush(stdout);

    if (options.markers == 0) {
        answerCpuRequests();
        side.stop();
        releaseEncoders();
        return 0;
    }
    g_shaper.start(options.markers);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2 * options.markers + 10);
    while (!g_shaper.finished() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(kDrain);
    side.stop();
    receiver.stop();
    printLatencies(g_shaper.captureTimes(), receiver);
    std::printf("frame_ms %d\ndone\n", encoderFrameMs());
    releaseEncoders();
    return 0;
}

// Process CPU time of publishing a test tone for a while, once through the engine and
// once as the equivalent pipeline from gst_parse_launch, and the ratio of the two.
// Options: --seconds=N (default 60) before the usual Google Benchmark flags.

#include "LiveRoom.h"
#include "LiveRoomTestDevices.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

using namespace ZEGO;

namespace {

// Measuring length, set by --seconds; also the divisor of cpu_pct.
double g_seconds = 60.0;
// Each run's measured CPU seconds, kept for main's ratio; a run that was skipped leaves its value
// at zero.
double g_engineCpu = 0.0;
double g_bareCpu = 0.0;

// Counts the CPU time of every thread in the process, so the engine's own threads are included
// along with this one.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A bound UDP port for the stream to land on; nobody reads it and the kernel drops
// what overflows, which costs the sender nothing.
class SinkPort
{
public:
    // Binding to port 0 on loopback lets the kernel choose a free port, and getsockname reads back
    // which one it chose.
    SinkPort()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SinkPort() { ::close(m_socket); }
    int port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};

// Waits for one room callback kind at a time.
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

    // Clearing the flag makes each call consume one callback, which lets startEngine step through
    // init, login and publish in turn.
    int wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_ready; });
        m_ready = false;
        return m_code;
    }

private:
    // Holds one code only, so a second callback that comes before wait replaces the first.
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

void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Starts the engine step by step, waiting after each of InitSDK, LoginRoom and StartPublishing for
// a callback code of 0. Returns false at the first call or code that fails, and leaves teardown to
// the caller.
bool startEngine(Waiter& waiter, int port)
{
    setenv(LIVEROOM::TESTDEVICES::kProviderVariable, LIVEROOM::TESTDEVICES::kProviderTest, 1);
    LIVEROOM::TESTDEVICES::AddTestInputDevice("bench-tone", "Bench tone", 440.0, 0.5);
    LIVEROOM::SetRoomCallback(&waiter);
    LIVEROOM::SetLivePublisherCallback(&waiter);
    LIVEROOM::SetMediaServer("127.0.0.1", port);
    LIVEROOM::SetUser("bench", "Bench");
    unsigned char sign[32] = {};
    if (!LIVEROOM::InitSDK(1, sign, sizeof sign) || waiter.wait() != 0)
        return false;
    // The settings the desktop program applies.
    LIVEROOM::EnableDTX(true);
    LIVEROOM::SetAudioChannelCount(2);
    AUDIODEVICE::EnableCaptureStereo(true);
    LIVEROOM::SetLatencyMode(AV::ZEGO_LATENCY_MODE_NORMAL2);
    LIVEROOM::SetAudioBitrate(48000);
    return LIVEROOM::LoginRoom("bench-room", LIVEROOM::Anchor, "") && waiter.wait() == 0 &&
           LIVEROOM::StartPublishing("", "bench-stream", 0, "") && waiter.wait() == 0;
}

// Callbacks are detached before UnInitSDK so the engine has no pointer to the Waiter, which goes
// out of scope right after.
void stopEngine()
{
    LIVEROOM::SetRoomCallback(nullptr);
    LIVEROOM::SetLivePublisherCallback(nullptr);
    LIVEROOM::UnInitSDK();
    LIVEROOM::TESTDEVICES::ClearTestInputDevices();
}

// Builds a description for gst_parse_launch with two chains. The first takes a 440 Hz tone in 10
// ms buffers (480 samples at 48 kHz), converts it to 48 kHz stereo S16, runs it through webrtcdsp
// with its processing off, adds level metering every 100 ms, encodes CBR Opus at 48 kbit/s in 20
// ms frames with DTX, packs it as RTP and sends it to the port. The second chain feeds silence to
// the webrtcechoprobe named benchprobe, which webrtcdsp's probe property refers to.
std::string barePipeline(int port)
{
    const std::string raw = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2";
    return "audiotestsrc is-live=true freq=440 volume=0.5 samplesperbuffer=480 ! audioconvert ! "
           "audioresample ! " +
           raw +
           " ! volume ! webrtcdsp probe=benchprobe echo-cancel=false gain-control=false "
           "noise-suppression=false "
           "delay-agnostic=true ! volume ! level interval=100000000 ! audioconvert ! " +
           raw +
           " ! opusenc bitrate=48000 bitrate-type=cbr frame-size=20 dtx=true ! rtpopuspay pt=96 ! "
           "udpsink host=127.0.0.1 port=" +
           std::to_string(port) +
           " sync=false async=false "
           "audiotestsrc wave=silence is-live=true samplesperbuffer=480 ! " +
           raw + " ! webrtcechoprobe name=benchprobe ! fakesink sync=false async=false";
}

// Reads the bus like the engine does, so level messages do not pile up.
void drainBusFor(GstElement* pipeline, double seconds)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Each pop waits at most 100 ms, so the deadline is checked even when no message arrives;
    // popped messages are simply dropped.
    while (std::chrono::steady_clock::now() < end) {
        if (GstMessage* message = gst_bus_timed_pop(bus, 100 * GST_MSECOND))
            gst_message_unref(message);
    }
    gst_object_unref(bus);
}

void BM_PublishThroughEngine(benchmark::State& state)
{
    for (auto _ : state) {
        SinkPort sink;
        Waiter waiter;
        // Stopping also after a failed start, since InitSDK or a later step may already have
        // succeeded.
        if (!startEngine(waiter, sink.port())) {
            state.SkipWithError("the engine did not start publishing");
            stopEngine();
            return;
        }
        sleepFor(1.0); // the same settling the bare pipeline gets before measuring
        const double before = processCpuSeconds();
        sleepFor(g_seconds);
        g_engineCpu = processCpuSeconds() - before;
        stopEngine();
    }
    state.counters["cpu_s"] = g_engineCpu;
    // For example, 3 s of CPU over 60 s gives 5, that is 5% of one core.
    state.counters["cpu_pct"] = 100.0 * g_engineCpu / g_seconds;
}

void BM_PublishBarePipeline(benchmark::State& state)
{
    // GStreamer has to be initialised before gst_parse_launch; calling gst_init again is harmless.
    gst_init(nullptr, nullptr);
    for (auto _ : state) {
        SinkPort sink;
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(barePipeline(sink.port()).c_str(), &error);
        // gst_parse_launch can return a pipeline together with a recoverable error; both cases
        // count as failure here.
        if (!pipeline || error) {
            state.SkipWithError(error ? error->message : "no pipeline");
            g_clear_error(&error);
            return;
        }
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        drainBusFor(pipeline, 1.0); // the same settling the engine gets before measuring
        const double before = processCpuSeconds();
        drainBusFor(pipeline, g_seconds);
        g_bareCpu = processCpuSeconds() - before;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    state.counters["cpu_s"] = g_bareCpu;
    state.counters["cpu_pct"] = 100.0 * g_bareCpu / g_seconds;
}

// One iteration of each; the real time then covers settling plus g_seconds, while the CPU figures
// are in the counters.
BENCHMARK(BM_PublishThroughEngine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PublishBarePipeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Takes --seconds=N out of the arguments.
void parseSeconds(int& argc, char** argv)
{
    // Compacts argv in place and drops --seconds= so Google Benchmark never sees it; a later
    // --seconds overrides an earlier one.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            g_seconds = std::atof(argv[i] + 10);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    // atof gives 0 for unreadable text, so a bad or non-positive value falls back to 60 seconds.
    if (g_seconds <= 0.0)
        g_seconds = 60.0;
}

} // namespace

int main(int argc, char** argv)
{
    // The custom flag must be removed before benchmark::Initialize parses the remaining ones.
    parseSeconds(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Printed only when both runs measured something: engine 6.0 s and bare 4.0 s print ratio
    // 1.50.
    if (g_bareCpu > 0.0 && g_engineCpu > 0.0)
        std::printf("publishing %.0f s: engine %.3f s CPU, bare pipeline %.3f s CPU, ratio %.2f\n", g_seconds,
                    g_engineCpu, g_bareCpu, g_engineCpu / g_bareCpu);
    return 0;
}

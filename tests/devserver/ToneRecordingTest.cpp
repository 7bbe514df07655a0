// The whole media road of the run command: the engine's test tone, named only in the
// environment, published over RTP to devserver/rtpreceiver.py, kept as Ogg/Opus and
// decoded again by GStreamer.

#include "LiveRoom.h"
#include "LiveRoomTestDevices.h"
#include "TestEnvironment.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

using namespace ZEGO;

namespace {

// This bound applies to every wait in the file: process start and stop, each receiver event
// search, and each engine callback.
constexpr int kWaitMs = 30000;
constexpr double kToneHz = 440.0;
// The sample rate that decodeOgg() resamples to. powerAt() and the seconds computation both divide
// by it.
constexpr int kRate = 48000;

// The receiver script as a child process, read one JSON line at a time.
class ReceiverScript
{
public:
    // With --port 0 the script picks its own port, and the test learns it from the "listening"
    // event. Stderr is forwarded, so the script's errors appear in the test output. The result of
    // waitForStarted is not checked; a start failure shows up as an empty object from
    // waitForEvent.
    explicit ReceiverScript(const QString& oggPath)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(TestEnvironment::python(),
                        {TestEnvironment::sourceDir() + QStringLiteral("/devserver/rtpreceiver.py"),
                         QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--json"),
                         QStringLiteral("--interval"), QStringLiteral("0.5"), QStringLiteral("--ogg"),
                         oggPath});
        m_process.waitForStarted(kWaitMs);
    }

    ~ReceiverScript()
    {
        // After stop() the process is already NotRunning, so the kill only happens when a test
        // ends early.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    // The first event that passes the test, or an empty object when time runs out or
    // the script ends first.
    QJsonObject waitFor(const std::function<bool(const QJsonObject&)>& test)
    {
        QDeadlineTimer deadline(kWaitMs);
        while (true) {
            // Every complete line is parsed. A line that is not a JSON object becomes an empty
            // object and is passed to the test like any other.
            while (m_process.canReadLine()) {
                const QJsonObject event = QJsonDocument::fromJson(m_process.readLine()).object();
                if (test(event))
                    return event;
            }
            // The deadline and process state are checked only after the buffered lines are
            // drained. This lets lines written just before the script exited, such as "saved"
            // after stop(), still be found.
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return {};
            // The wait is clamped to at least 1 ms, because QProcess treats -1 as no time-out at
            // all.
            m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    QJsonObject waitForEvent(const QString& name)
    {
        return waitFor([&](const QJsonObject& event) { return event.value("event").toString() == name; });
    }

    // Stops the script as the run command does and waits for it to end.
    bool stop()
    {
        // QProcess::terminate() asks the process to end instead of killing it, so the script can
        // finish writing its Ogg file. The method returns true only for a normal exit with code 0
        // within kWaitMs.
        m_process.terminate();
        return m_process.waitForFinished(kWaitMs) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }

private:
    QProcess m_process;
};

// Records the engine's room and publisher callbacks, for waiting on them.
class EngineEvents : public LIVEROOM::IRoomCallback, public LIVEROOM::ILivePublisherCallback
{
public:
    // Each Kind indexes m_arrived and m_codes. KindCount sizes both arrays.
    enum Kind
    {
        Init,
        Login,
        Publish,
        KindCount
    };

    // The code of the first callback of a kind; -1000 when none arrived in time.
    int waitFor(Kind kind)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate guards against spurious wake-ups and against a callback that arrived
        // before the wait began. -1000 is the sentinel for no callback.
        m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_arrived[kind]; });
        return m_arrived[kind] ? m_codes[kind] : -1000;
    }

    void OnInitSDK(int nError) override { record(Init, nError); }
    void OnLoginRoom(int errorCode, const char*, const LIVEROOM::ZegoStreamInfo*, unsigned int) override
    {
        record(Login, errorCode);
    }
    void OnLogoutRoom(int, const char*) override {}
    void OnKickOut(int, const char*) override {}
    void OnDisconnect(int, const char*) override {}
    // Every publish state update is recorded under Publish, but record() keeps only the first.
    // waitFor(Publish) therefore reports the first state code.
    void OnPublishStateUpdate(int stateCode, const char*, const LIVEROOM::ZegoPublishingStreamInfo&) override
    {
        record(Publish, stateCode);
    }
    void OnPublishQualityUpdate(const char*, int, double, double) override {}

private:
    // The first callback of each kind wins; later ones of the same kind are ignored. The mutex
    // guards the arrays between the callback side and waitFor(), and notify_all wakes any waiter.
    void record(Kind kind, int code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_arrived[kind])
            return;
        m_arrived[kind] = true;
        m_codes[kind] = code;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived[KindCount] = {};
    int m_codes[KindCount] = {};
};

struct Decoded
{
    std::vector<float> samples; // mono, 48 kHz
    std::string error;
};

// Plays the file through GStreamer's own Ogg demuxer and Opus decoder into memory.
Decoded decodeOgg(const std::string& path)
{
    Decoded decoded;
    GError* error = nullptr;
    // The caps force 32-bit float, mono, 48000 Hz output, the format the sample loop reinterprets
    // and kRate assumes. With sync=false the sink is not paced to playback speed, so decoding runs
    // as fast as it can.
    GstElement* pipeline =
        gst_parse_launch("filesrc name=src ! oggdemux ! opusdec ! audioconvert ! audioresample ! "
                         "audio/x-raw,format=F32LE,channels=1,rate=48000 ! "
                         "appsink name=sink sync=false",
                         &error);
    if (!pipeline) {
        decoded.error = error ? error->message : "no pipeline";
        g_clear_error(&error);
        return decoded;
    }
    // gst_bin_get_by_name returns a new reference, so the element is unreferenced once its
    // location is set.
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_object_unref(source);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The loop ends when no sample arrives for 10 s or when the stream reaches end-of-stream.
    // gst_app_sink_is_eos below tells those two cases apart.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto* values = reinterpret_cast<const float*>(map.data);
            // Each buffer holds 4-byte floats. For example, a 3840-byte buffer adds 960 samples,
            // which is 20 ms at 48 kHz.
            decoded.samples.insert(decoded.samples.end(), values, values + map.size / sizeof(float));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    if (!gst_app_sink_is_eos(GST_APP_SINK(sink)))
        decoded.error = "the decoder stopped before the end of the file";
    GstBus* bus = gst_element_get_bus(pipeline);
    // A pipeline error message, if one was posted, replaces the end-of-stream error text with the
    // decoder's own message. The pop does not block.
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        gst_message_parse_error(message, &error, nullptr);
        decoded.error = error->message;
        g_clear_error(&error);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_object_unref(sink);
    // The pipeline is set to the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return decoded;
}

// Power of one frequency in the samples (Goertzel).
double powerAt(const std::vector<float>& samples, size_t from, double hz)
{
    // The Goertzel recurrence uses the coefficient 2·cos(2πf/fs). For 440 Hz at 48000 Hz that is
    // about 1.9967. The result is the squared magnitude over samples[from..end] with no window.
    // Its scale grows with the number of samples, so only values taken over the same range are
    // compared.
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (size_t i = from; i < samples.size(); ++i) {
        const double current = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

class ToneRecordingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both variables must be set before InitSDK so the engine uses the test device provider.
        // The devices entry names the input whose id "tone" is selected later.
        setenv(LIVEROOM::TESTDEVICES::kProviderVariable, LIVEROOM::TESTDEVICES::kProviderTest, 1);
        setenv(LIVEROOM::TESTDEVICES::kDevicesVariable, "tone=Test tone:440:0.5", 1);
    }

    void TearDown() override
    {
        // The callbacks are unset before UnInitSDK, so the engine keeps no pointer to events,
        // which is destroyed with the fixture.
        LIVEROOM::SetRoomCallback(nullptr);
        LIVEROOM::SetLivePublisherCallback(nullptr);
        LIVEROOM::UnInitSDK();
        LIVEROOM::TESTDEVICES::ClearTestInputDevices();
        unsetenv(LIVEROOM::TESTDEVICES::kDevicesVariable);
        unsetenv(LIVEROOM::TESTDEVICES::kProviderVariable);
    }

    EngineEvents events;
};

} // namespace

TEST_F(ToneRecordingTest, PublishedToneIsSavedAsPlayableOggOpus)
{
    const QString oggPath = TestEnvironment::home() + QStringLiteral("/received.ogg");
    ReceiverScript receiver(oggPath);
    // The "listening" event carries the port the script bound, which SetMediaServer needs because
    // the script was started with port 0.
    const QJsonObject listening = receiver.waitForEvent("listening");
    ASSERT_FALSE(listening.isEmpty()) << "the receiver did not start";

    ASSERT_TRUE(
        LIVEROOM::SetLogDir((TestEnvironment::home() + QStringLiteral("/enginelog")).toUtf8().constData()));
    LIVEROOM::SetRoomCallback(&events);
    LIVEROOM::SetLivePublisherCallback(&events);
    ASSERT_TRUE(LIVEROOM::SetMediaServer("127.0.0.1", listening.value("port").toInt()));
    unsigned char sign[32] = {};
    ASSERT_TRUE(LIVEROOM::InitSDK(1, sign, sizeof sign));
    // Each step must report 0. A return of -1000 means the callback never came within kWaitMs.
    ASSERT_EQ(events.waitFor(EngineEvents::Init), 0);
    ASSERT_TRUE(LIVEROOM::SetAudioDevice(AV::AudioDevice_Input, "tone")) << "the seeded device is listed";
    ASSERT_TRUE(LIVEROOM::SetUser("user-win", "User"));
    ASSERT_TRUE(LIVEROOM::LoginRoom("4321", LIVEROOM::Anchor, ""));
    ASSERT_EQ(events.waitFor(EngineEvents::Login), 0);
    ASSERT_TRUE(LIVEROOM::StartPublishing("", "tone-stream", 0, ""));
    ASSERT_EQ(events.waitFor(EngineEvents::Publish), 0);

    // Reports arrive every 0.5 s. This waits for the first one that has counted at least 3000 ms
    // of media.
    const QJsonObject report = receiver.waitFor([](const QJsonObject& event) {
        return event.value("event").toString() == "report" &&
               event.value("total_media_ms").toDouble() >= 3000;
    });
    ASSERT_FALSE(report.isEmpty()) << "three seconds of audio did not arrive";
    EXPECT_EQ(report.value("total_invalid_opus").toInt(), 0);
    LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN);
    LIVEROOM::LogoutRoom();

    // The script is stopped before "saved" is awaited, because the file is finalised on
    // termination. waitFor() drains the buffered lines even though the process has already ended.
    ASSERT_TRUE(receiver.stop());
    const QJsonObject saved = receiver.waitForEvent("saved");
    ASSERT_FALSE(saved.isEmpty());
    EXPECT_EQ(saved.value("path").toString(), oggPath);
    const double savedSeconds = saved.value("seconds").toDouble();
    EXPECT_GE(savedSeconds, 3.0);

    // GStreamer must be initialised before decodeOgg() builds its pipeline.
    gst_init(nullptr, nullptr);
    const Decoded decoded = decodeOgg(oggPath.toStdString());
    ASSERT_EQ(decoded.error, "");
    // For example, 158400 samples give 3.3 s, which must lie within 0.05 s of the duration the
    // script reported.
    const double decodedSeconds = static_cast<double>(decoded.samples.size()) / kRate;
    EXPECT_NEAR(decodedSeconds, savedSeconds, 0.05) << "granule positions match the audio";

    // Past the encoder's start, the 440 Hz tone dominates its neighbours and is loud.
    const size_t from = kRate / 2;
    ASSERT_GT(decoded.samples.size(), from + kRate);
    const double tone = powerAt(decoded.samples, from, kToneHz);
    // The tone's power must exceed 100 times the power at each neighbouring frequency, measured
    // over the same samples.
    for (const double other : {220.0, 330.0, 550.0, 660.0, 880.0})
        EXPECT_GT(tone, 100.0 * powerAt(decoded.samples, from, other)) << other << " Hz";
    double energy = 0.0;
    for (size_t i = from; i < decoded.samples.size(); ++i)
        energy += double(decoded.samples[i]) * decoded.samples[i];
    // The RMS is taken over the samples from `from` to the end, which is why the divisor is size()
    // − from rather than size().
    EXPECT_GT(std::sqrt(energy / double(decoded.samples.size() - from)), 0.05) << "RMS of the tone";
}

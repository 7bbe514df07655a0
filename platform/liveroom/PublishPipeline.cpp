/*
 * Builds and runs a GStreamer chain that takes audio from a capture source, applies gain, WebRTC
 * processing and mute, meters the level, encodes Opus and sends RTP over UDP to a given host and
 * port. start builds the chain and sets it playing, and stop tears it down; a failed start goes
 * through stop as well. While the stream runs, apply changes the encoder at once, but it defers a
 * new frame size to the encoder's input probe. It swaps the processing element from a blocking
 * probe on the streaming thread, and m_dspMutex with m_stopping keeps that swap and stop apart.
 * Bus messages arrive through a watch and reach the Listener as a capture failure, a stream
 * failure or a level.
 */
#include "PublishPipeline.h"

#include "EngineLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace liveroom {

namespace {

// Every raw caps filter fixes this rate, so the capture bin resamples to it and the echo probe
// branch makes 10 ms buffers of 480 samples.
constexpr int kSampleRate = 48000;
// One level message per 100 ms, so onLevel fires about ten times a second while playing.
constexpr guint64 kLevelInterval = 100 * GST_MSECOND;
// Peaks below this many dB under full scale show as level 0.
constexpr double kLevelFloorDb = 60.0;

// Atomic, so pipelines built at the same time still get distinct probe names; each webrtcdsp finds
// its probe by that name.
std::atomic<unsigned> g_pipelineCounter{0};

// Logs the factory name and returns null when GStreamer cannot make the element; callers check for
// null in one place.
GstElement* make(const char* factory, const char* name = nullptr)
{
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element)
        logError(std::string("missing GStreamer element ") + factory);
    return element;
}

// Maps dB linearly across the 60 dB floor: 0 dB gives 100, -30 dB gives (30/60)*100 = 50, and -60
// dB or lower gives 0. A non-finite result, as from a -inf peak, becomes 0.
float levelFromPeakDb(double peakDb)
{
    const double scaled = (peakDb + kLevelFloorDb) / kLevelFloorDb * 100.0;
    return static_cast<float>(std::clamp(std::isfinite(scaled) ? scaled : 0.0, 0.0, 100.0));
}

// Joins the GError text with the optional debug string; a null error reads as "unknown error".
std::string messageText(GError* error, const gchar* debug)
{
    std::string text = error ? error->message : "unknown error";
    if (debug)
        text += std::string(" (") + debug + ")";
    return text;
}

} // namespace

bool PublishPipeline::DspConfig::operator==(const DspConfig& other) const
{
    return echoCancel == other.echoCancel && gainControl == other.gainControl &&
           noiseSuppress == other.noiseSuppress;
}

PublishPipeline::PublishPipeline(Listener& listener, const AudioSettings& settings, int gainPercent)
    : m_listener(listener), m_settings(settings), m_gainPercent(gainPercent),
      m_probeName("liveroom-echoprobe-" + std::to_string(++g_pipelineCounter))
{
}

// Tears down the same way as stop, so an owner need not call stop first.
PublishPipeline::~PublishPipeline()
{
    stop();
}

// The pipeline takes ownership of source whether start succeeds or not. Every failure goes through
// stop, which releases the partly built pipeline.
bool PublishPipeline::start(GstElement* source, const std::string& host, int port, std::string& error)
{
    if (!build(source, host, port, error)) {
        stop();
        return false;
    }
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "the pipeline did not start";
        stop();
        return false;
    }
    return true;
}

void PublishPipeline::stop()
{
    if (!m_pipeline)
        return;
    {
        std::lock_guard<std::mutex> lock(m_dspMutex);
        // With m_stopping set under the DSP lock, a swap already running finishes before teardown
        // goes on, and a later one changes nothing.
        m_stopping = true;
    }
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    if (m_busWatch) {
        // The watch lives on the engine's context, not the default one.
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
        gst_bus_remove_watch(bus);
        gst_object_unref(bus);
        m_busWatch = 0;
    }
    gst_object_unref(m_pipeline);
    // With m_pipeline null, isCurrentElement is false for every message, and apply only stores
    // settings.
    m_pipeline = m_capture = m_gain = m_dsp = m_mute = m_encoder = nullptr;
    // A frame length of 0 marks the encoder as unset, so the next configureEncoder writes the
    // frame size straight to the encoder instead of deferring it.
    m_frameMs = 0;
    m_pendingFrameMs = 0;
}

// The meter follows the mute, so a muted microphone reads as level 0. The caps before the encoder
// use the output channel count, while capture and the echo probe use the capture channel count.
bool PublishPipeline::build(GstElement* source, const std::string& host, int port, std::string& error)
{
    m_pipeline = gst_pipeline_new(nullptr);
    // The system clock survives a change of capture device; a device's own clock would not.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(m_pipeline), clock);
    gst_object_unref(clock);

    m_capture = makeCaptureBin(source);
    if (!m_capture) {
        error = "the capture device cannot be opened";
        return false;
    }
    m_gain = make("volume");
    // Active and wanted start equal, so no swap is pending until apply asks for something
    // different.
    m_activeDsp = m_wantedDsp = dspConfig(m_settings);
    m_dsp = makeDsp(m_activeDsp);
    m_mute = make("volume");
    GstElement* meter = make("level");
    m_encoder = make("opusenc");
    GstElement* payloader = make("rtpopuspay");
    GstElement* sink = make("udpsink");
    const std::vector<GstElement*> chain = {m_capture,
                                            m_gain,
                                            m_dsp,
                                            m_mute,
                                            meter,
                                            make("audioconvert"),
                                            makeRawCaps(m_settings.channelCount),
                                            m_encoder,
                                            payloader,
                                            sink};
    if (!addChain(chain, error) || !buildEchoProbeBranch(error))
        return false;

    // setGain stores the percent even without a pipeline; this applies the value kept from before
    // the build.
    setGain(m_gainPercent);
    g_object_set(m_mute, "mute", !m_settings.micEnabled, nullptr);
    g_object_set(meter, "interval", kLevelInterval, "post-messages", TRUE, nullptr);
    // m_frameMs is 0 here after stop, so configureEncoder sets the frame size directly.
    configureEncoder(m_settings);
    g_object_set(payloader, "pt", kPayloadType, nullptr);
    // With sync and async off, the sink sends packets as they arrive and does not hold back the
    // change to PLAYING.
    g_object_set(sink, "host", host.c_str(), "port", port, "sync", FALSE, "async", FALSE, nullptr);
    watch(payloader);
    return true;
}

// Adds the elements in order and links each to the next. On a missing element nothing
// is added and the ones made are released.
bool PublishPipeline::addChain(const std::vector<GstElement*>& chain, std::string& error)
{
    // A null anywhere means make failed. ref_sink followed by unref frees each floating element
    // that was made. The member pointers are cleared because they pointed at those freed elements.
    if (std::find(chain.begin(), chain.end(), nullptr) != chain.end()) {
        for (GstElement* made : chain) {
            if (made)
                gst_object_unref(gst_object_ref_sink(made));
        }
        m_capture = m_gain = m_dsp = m_mute = m_encoder = nullptr;
        error = "a GStreamer element is missing";
        return false;
    }
    for (GstElement* element : chain)
        gst_bin_add(GST_BIN(m_pipeline), element);
    // A link failure leaves the elements in the bin; the caller's stop releases them along with
    // the pipeline.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        if (!gst_element_link(chain[i], chain[i + 1])) {
            error = std::string("cannot link ") + GST_ELEMENT_NAME(chain[i]);
            return false;
        }
    }
    return true;
}

// Counts what leaves the payloader and follows the bus on the engine thread.
void PublishPipeline::watch(GstElement* payloader)
{
    // onPayloadOut adds each RTP packet's size to m_bytes and counts it in m_packets. The encoder
    // sink probe applies a deferred frame size.
    GstPad* out = gst_element_get_static_pad(payloader, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, onPayloadOut, this, nullptr);
    gst_object_unref(out);
    GstPad* encoderIn = gst_element_get_static_pad(m_encoder, "sink");
    gst_pad_add_probe(encoderIn, GST_PAD_PROBE_TYPE_BUFFER, onEncoderInput, this, nullptr);
    gst_object_unref(encoderIn);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    // The source id only tells stop that a watch exists; stop removes it through the bus.
    m_busWatch = gst_bus_add_watch(bus, onBusMessage, this);
    gst_object_unref(bus);
}

// The echo canceller needs its probe to exist before it starts. Nothing is played here,
// so the far end it hears is silence.
bool PublishPipeline::buildEchoProbeBranch(std::string& error)
{
    GstElement* silence = make("audiotestsrc");
    GstElement* sink = make("fakesink");
    // The probe element gets m_probeName, the same name makeDsp gives every processing element, so
    // each pipeline's DSP pairs with its own probe.
    if (!addChain({silence, makeRawCaps(m_settings.captureChannels()),
                   make("webrtcechoprobe", m_probeName.c_str()), sink},
                  error))
        return false;
    // A live source paced at 10 ms buffers, matching what the echo canceller works in.
    g_object_set(silence, "wave", 4 /* silence */, "is-live", TRUE, "samplesperbuffer", kSampleRate / 100,
                 nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    return true;
}

// Wraps the device source with conversion and resampling to 48 kHz interleaved S16LE at the
// capture channel count, behind one ghost src pad, so replaceSource can swap the whole bin. It
// owns source: when an element is missing, every element made, source included, is freed and null
// is returned.
GstElement* PublishPipeline::makeCaptureBin(GstElement* source)
{
    GstElement* convert = make("audioconvert");
    GstElement* resample = make("audioresample");
    GstElement* caps = makeRawCaps(m_settings.captureChannels());
    if (!source || !convert || !resample || !caps) {
        for (GstElement* made : {source, convert, resample, caps}) {
            if (made)
                gst_object_unref(gst_object_ref_sink(made));
        }
        return nullptr;
    }
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(bin), source, convert, resample, caps, nullptr);
    gst_element_link_many(source, convert, resample, caps, nullptr);
    GstPad* out = gst_element_get_static_pad(caps, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
    gst_object_unref(out);
    return bin;
}

GstElement* PublishPipeline::makeDsp(const DspConfig& config)
{
    GstElement* dsp = make("webrtcdsp");
    if (!dsp)
        return nullptr;
    // Each replacement made by swapDsp names the same probe, so the existing probe branch keeps
    // serving it.
    g_object_set(dsp, "probe", m_probeName.c_str(), "echo-cancel", config.echoCancel, "delay-agnostic", TRUE,
                 "gain-control", config.gainControl, "noise-suppression", config.noiseSuppress, nullptr);
    return dsp;
}

GstElement* PublishPipeline::makeRawCaps(int channels)
{
    GstElement* filter = make("capsfilter");
    if (!filter)
        return nullptr;
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                        G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, kSampleRate,
                                        "channels", G_TYPE_INT, channels, nullptr);
    // The filter keeps its own reference to the caps, so ours is dropped right after.
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    return filter;
}

void PublishPipeline::configureEncoder(const AudioSettings& settings)
{
    // Constant bitrate: the caller picks a bitrate for the link and expects it to be used.
    // No DTX while muted: a listener's decoder conceals the frames DTX leaves empty from what
    // it heard last, and the first time after the voice that brings the voice back for a
    // moment. Muted frames go out as real silence instead.
    const gboolean dtx = settings.dtx && settings.micEnabled;
    // Bitrate and DTX change at once; the frame size changes only when it differs from m_frameMs.
    g_object_set(m_encoder, "bitrate", settings.bitrate, "bitrate-type", 0 /* cbr */, "dtx", dtx, nullptr);
    const int frameMs = settings.frameSizeMs();
    if (frameMs == m_frameMs)
        return;
    // A nonzero m_frameMs means the encoder already has a size, so the new one waits in
    // m_pendingFrameMs for onEncoderInput. For example, going from 20 to 10 ms while streaming
    // stores 10 there.
    const bool running = m_frameMs != 0;
    m_frameMs = frameMs;
    if (running)
        m_pendingFrameMs = frameMs;
    else
        setFrameSize(m_encoder, frameMs);
    const int modeFrameMs = AudioSettings::modeFrameMs(settings.latencyMode);
    // Logged only when the size actually changes and frameSizeMs chose a length other than the one
    // the latency mode asks for.
    if (frameMs != modeFrameMs)
        logInfo(std::to_string(modeFrameMs) + " ms frames carry too few bits at " +
                std::to_string(settings.bitrate) + " bps; sending " + std::to_string(frameMs) + " ms frames");
}

void PublishPipeline::setFrameSize(GstElement* encoder, int frameMs)
{
    // The property is set from its decimal string, e.g. "20" for 20 ms, through GStreamer's string
    // conversion.
    gst_util_set_object_arg(G_OBJECT(encoder), "frame-size", std::to_string(frameMs).c_str());
}

bool PublishPipeline::replaceSource(GstElement* source)
{
    // Owns source in every case: it is freed here when there is no pipeline, or by makeCaptureBin
    // when the bin cannot be made.
    if (!m_pipeline || !source) {
        if (source)
            gst_object_unref(gst_object_ref_sink(source));
        return false;
    }
    GstElement* capture = makeCaptureBin(source);
    if (!capture)
        return false;
    // Stopping the old capture first ends its streaming thread, so nothing is pushed
    // into the unlinked pad.
    gst_element_set_state(m_capture, GST_STATE_NULL);
    gst_element_unlink(m_capture, m_gain);
    // Removing the old bin drops the pipeline's reference to it, and its late bus messages then
    // fail isCurrentElement.
    gst_bin_remove(GST_BIN(m_pipeline), m_capture);
    m_capture = capture;
    gst_bin_add(GST_BIN(m_pipeline), m_capture);
    if (!gst_element_link(m_capture, m_gain))
        return false;
    // Brings the new bin to the pipeline's current state, so a playing stream resumes with the new
    // device.
    return gst_element_sync_state_with_parent(m_capture);
}

// Scales linearly onto the volume element: 100 is unity and 150 gives 1.5.
void PublishPipeline::setGain(int percent)
{
    m_gainPercent = percent;
    if (m_gain)
        g_object_set(m_gain, "volume", percent / 100.0, nullptr);
}

void PublishPipeline::apply(const AudioSettings& settings)
{
    // The caps filters were fixed at build time, so only the fields copied below reach a running
    // stream.
    if (settings.channelCount != m_settings.channelCount ||
        settings.captureStereo != m_settings.captureStereo)
        logInfo("channel layout changes apply to the next stream");
    m_settings.bitrate = settings.bitrate;
    m_settings.latencyMode = settings.latencyMode;
    m_settings.micEnabled = settings.micEnabled;
    m_settings.dtx = settings.dtx;
    m_settings.echoCancel = settings.echoCancel;
    m_settings.gainControl = settings.gainControl;
    m_settings.noiseSuppress = settings.noiseSuppress;
    // Without a pipeline, the stored copy is what the next build uses.
    if (!m_pipeline)
        return;
    configureEncoder(m_settings);
    g_object_set(m_mute, "mute", !m_settings.micEnabled, nullptr);
    requestDsp(dspConfig(m_settings));
}

PublishPipeline::DspConfig PublishPipeline::dspConfig(const AudioSettings& settings)
{
    DspConfig config;
    config.echoCancel = settings.echoCancel;
    config.gainControl = settings.gainControl;
    config.noiseSuppress = settings.noiseSuppress;
    return config;
}

// The processing element reads its settings only when it starts, so a change replaces
// it. The swap happens when the next buffer reaches it.
void PublishPipeline::requestDsp(const DspConfig& config)
{
    std::lock_guard<std::mutex> lock(m_dspMutex);
    m_wantedDsp = config;
    // A pending swap reads m_wantedDsp when it runs, so no second probe is added. Asking for the
    // active config changes nothing.
    if (m_swapPending || m_wantedDsp == m_activeDsp)
        return;
    m_swapPending = true;
    GstPad* pad = gst_element_get_static_pad(m_gain, "src");
    // The probe fires on the streaming thread at the next buffer, and onDspInputBlocked removes it
    // after the swap.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, onDspInputBlocked, this, nullptr);
    gst_object_unref(pad);
}

// Runs on the streaming thread with the processing input blocked. The lock is held
// throughout so stop() cannot tear the pipeline down in the middle of a swap.
void PublishPipeline::swapDsp()
{
    std::lock_guard<std::mutex> lock(m_dspMutex);
    // Cleared first, so a request arriving after this point adds a new probe.
    m_swapPending = false;
    // Ends with nothing changed when a stop is under way or the wanted config went back to the
    // active one.
    if (m_stopping || m_wantedDsp == m_activeDsp)
        return;
    GstElement* replacement = makeDsp(m_wantedDsp);
    // The old element stays. m_activeDsp still differs from m_wantedDsp, so a later requestDsp
    // with that config tries again.
    if (!replacement)
        return;
    GstElement* old = m_dsp;
    gst_element_unlink_many(m_gain, old, m_mute, nullptr);
    // Stopped before removal; removing it from the bin then drops the bin's reference.
    gst_element_set_state(old, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(m_pipeline), old);
    gst_bin_add(GST_BIN(m_pipeline), replacement);
    gst_element_link_many(m_gain, replacement, m_mute, nullptr);
    // Brought to the pipeline's state before the probe returns and lets the blocked buffer
    // through.
    gst_element_sync_state_with_parent(replacement);
    m_dsp = replacement;
    m_activeDsp = m_wantedDsp;
}

gboolean PublishPipeline::onBusMessage(GstBus*, GstMessage* message, gpointer self)
{
    static_cast<PublishPipeline*>(self)->handleBusMessage(message);
    // Keeps the watch alive until stop removes it.
    return G_SOURCE_CONTINUE;
}

GstPadProbeReturn PublishPipeline::onPayloadOut(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    auto* pipeline = static_cast<PublishPipeline*>(self);
    pipeline->m_bytes += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    ++pipeline->m_packets;
    // Runs on the streaming thread for every outgoing packet and passes it on unchanged.
    return GST_PAD_PROBE_OK;
}

// The encoder takes the frame length of a buffer before it encodes it; a shorter length
// set from another thread in between makes it abort. Between two buffers, on the
// streaming thread, nothing is in flight.
GstPadProbeReturn PublishPipeline::onEncoderInput(GstPad* pad, GstPadProbeInfo*, gpointer self)
{
    // exchange(0) takes a pending size once; later buffers see 0 unless configureEncoder stores a
    // new size.
    const int frameMs = static_cast<PublishPipeline*>(self)->m_pendingFrameMs.exchange(0);
    if (frameMs)
        setFrameSize(GST_ELEMENT(GST_PAD_PARENT(pad)), frameMs);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn PublishPipeline::onDspInputBlocked(GstPad*, GstPadProbeInfo*, gpointer self)
{
    static_cast<PublishPipeline*>(self)->swapDsp();
    // Dropping the blocking probe unblocks the pad for the buffer that was waiting.
    return GST_PAD_PROBE_REMOVE;
}

void PublishPipeline::handleBusMessage(GstMessage* message)
{
    // Errors go to handleError and warnings only to the log. Level messages go to handleLevel only
    // when their element is still in this pipeline; other messages are ignored.
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
        handleError(message);
        break;
    case GST_MESSAGE_WARNING: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_warning(message, &error, &debug);
        logWarning(std::string("stream warning from ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " +
                   messageText(error, debug));
        g_clear_error(&error);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_ELEMENT: {
        const GstStructure* structure = gst_message_get_structure(message);
        if (structure && gst_structure_has_name(structure, "level") &&
            isCurrentElement(GST_MESSAGE_SRC(message)))
            handleLevel(structure);
        break;
    }
    default:
        break;
    }
}

void PublishPipeline::handleError(GstMessage* message)
{
    GstObject* origin = GST_MESSAGE_SRC(message);
    // Late messages from a capture or processing element already swapped out.
    if (!isCurrentElement(origin))
        return;
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    const std::string text = std::string(GST_OBJECT_NAME(origin)) + ": " + messageText(error, debug);
    g_clear_error(&error);
    g_free(debug);
    // A failure in the capture bin or anything inside it, such as the device source, goes to
    // onCaptureFailed; every other current element's failure goes to onStreamFailed.
    if (m_capture &&
        (origin == GST_OBJECT(m_capture) || gst_object_has_as_ancestor(origin, GST_OBJECT(m_capture))))
        m_listener.onCaptureFailed(text);
    else
        m_listener.onStreamFailed(text);
}

void PublishPipeline::handleLevel(const GstStructure* structure)
{
    // The level element posts its per-channel peaks as a GValueArray.
    const GValue* peaks = gst_structure_get_value(structure, "peak");
    if (!peaks || !G_VALUE_HOLDS_BOXED(peaks) || std::strcmp(G_VALUE_TYPE_NAME(peaks), "GValueArray") != 0)
        return;
    // If no channel holds a double, loudest stays at -1000 dB, which maps to level 0.
    double loudest = -1000.0;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(peaks));
    for (guint i = 0; array && i < array->n_values; ++i) {
        if (G_VALUE_HOLDS_DOUBLE(&array->values[i]))
            loudest = std::max(loudest, g_value_get_double(&array->values[i]));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    m_listener.onLevel(levelFromPeakDb(loudest));
}

// True for the pipeline itself or anything nested in it at any depth. An element removed by a swap
// or a device change no longer has the pipeline as an ancestor.
bool PublishPipeline::isCurrentElement(GstObject* object) const
{
    return m_pipeline &&
           (object == GST_OBJECT(m_pipeline) || gst_object_has_as_ancestor(object, GST_OBJECT(m_pipeline)));
}

} // namespace liveroom

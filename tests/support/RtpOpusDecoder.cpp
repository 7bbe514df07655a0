/*
 * Rebuilds each received RTP packet as a GStreamer buffer and pushes all of them through a
 * pipeline that depayloads, decodes and resamples the audio into an appsink, collecting mono 48
 * kHz float samples. The tone measures then run a Goertzel filter over fixed blocks of those
 * samples. toneAmplitudes reports one amplitude per block, and toneShare compares the tone's
 * energy with all the energy after a skipped lead-in.
 */
#include "RtpOpusDecoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// How long a single pull waits for decoded audio before decode stops collecting.
constexpr GstClockTime kPullTimeout = 10 * GST_SECOND;

// The RTP header as sent, rebuilt from the parsed fields (no CSRCs or extension).
GstBuffer* rtpBuffer(const RtpReceiver::Packet& packet, GstClockTime pts)
{
    // 12 bytes of fixed header followed by the payload; for example, a 60-byte payload makes a
    // 72-byte buffer.
    const size_t size = 12 + packet.payload.size();
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    guint8* data = map.data;
    // The version occupies the top two bits. Padding, extension, CSRC count and marker stay zero,
    // matching a buffer with no extra header parts.
    data[0] = static_cast<guint8>(packet.version << 6);
    data[1] = static_cast<guint8>(packet.payloadType & 0x7f);
    data[2] = static_cast<guint8>(packet.sequence >> 8);
    data[3] = static_cast<guint8>(packet.sequence);
    for (int i = 0; i < 4; ++i) {
        // Big-endian: i = 0 writes bits 31 to 24, and i = 3 writes bits 7 to 0.
        data[4 + i] = static_cast<guint8>(packet.timestamp >> (24 - 8 * i));
        data[8 + i] = static_cast<guint8>(packet.ssrc >> (24 - 8 * i));
    }
    if (!packet.payload.empty())
        std::memcpy(data + 12, packet.payload.data(), packet.payload.size());
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = pts;
    return buffer;
}

void append(GstSample* sample, RtpOpusDecoder::Samples& samples)
{
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* values = reinterpret_cast<const float*>(map.data);
        // Takes map.size / 4 whole floats; any trailing partial float is left out.
        samples.insert(samples.end(), values, values + map.size / sizeof(float));
        gst_buffer_unmap(buffer, &map);
    }
}

} // namespace

RtpOpusDecoder::Samples RtpOpusDecoder::decode(const RtpReceiver::Packets& packets, std::string& error)
{
    gst_init(nullptr, nullptr);
    Samples samples;
    if (packets.empty()) {
        error = "no packets";
        return samples;
    }
    // The caps take their payload type from the first packet. The forced mono F32LE 48 kHz output
    // is what lets append read the buffers as plain floats.
    const std::string description =
        "appsrc name=in format=time caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,"
        "payload=" +
        std::to_string(packets.front().payloadType) +
        " ! rtpopusdepay ! opusdec ! audioconvert ! audioresample"
        " ! audio/x-raw,format=F32LE,layout=interleaved,channels=1,rate=48000"
        " ! appsink name=out sync=false";
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
    if (!pipeline) {
        error = parseError ? parseError->message : "cannot build the decoder";
        g_clear_error(&parseError);
        return samples;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    // A max-bytes of 0 lifts appsrc's queue limit, so every packet can be queued before any output
    // is pulled.
    g_object_set(source, "max-bytes", guint64(0), nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    // Media time from the RTP timestamps, so a gap is concealed rather than dropped.
    const std::uint32_t first = packets.front().timestamp;
    for (const RtpReceiver::Packet& packet : packets) {
        // Unsigned subtraction wraps, so a timestamp that rolled past 2^32 still gives the right
        // tick count.
        const std::uint32_t elapsed = packet.timestamp - first;
        // Ticks to nanoseconds at 48 kHz; for example, 960 ticks give 20,000,000 ns, or 20 ms.
        const GstClockTime pts = gst_util_uint64_scale(elapsed, GST_SECOND, 48000);
        gst_app_src_push_buffer(GST_APP_SRC(source), rtpBuffer(packet, pts));
    }
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    // A null result means a timeout or the end of the stream, and ends the loop.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPullTimeout)) {
        append(sample, samples);
        gst_sample_unref(sample);
    }
    // A null pull without end of stream means output stalled for the whole timeout.
    if (!gst_app_sink_is_eos(GST_APP_SINK(sink)))
        error = "the decoder stopped before the end of the stream";

    GstBus* bus = gst_element_get_bus(pipeline);
    // A queued error message on the bus replaces any earlier reason; only the first such message
    // is read.
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* failure = nullptr;
        gst_message_parse_error(message, &failure, nullptr);
        error = failure ? failure->message : "decoder error";
        g_clear_error(&failure);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // The pipeline goes to NULL before its last reference is dropped, and the references from
    // gst_bin_get_by_name are released as well.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return samples;
}

namespace {

// Goertzel power of one block at the coefficient's frequency; a sine of amplitude A over
// n samples gives (A n / 2)^2.
double goertzelPower(const float* block, size_t size, double coefficient)
{
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (size_t i = 0; i < size; ++i) {
        // The Goertzel recurrence: s[i] = x[i] + c·s[i-1] − s[i-2].
        const double current = block[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    // The squared magnitude at the target frequency, built from the last two states.
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

double goertzelCoefficient(double frequencyHz)
{
    // For example, 1000 Hz gives 2·cos(2π·1000/48000) ≈ 1.983.
    return 2.0 * std::cos(2.0 * M_PI * frequencyHz / RtpOpusDecoder::kSampleRate);
}

} // namespace

std::vector<double> RtpOpusDecoder::toneAmplitudes(const Samples& samples, double frequencyHz,
                                                   double blockSeconds)
{
    // Block length in samples, truncated; for example, 0.1 s gives 4800. A block shorter than one
    // sample yields no amplitudes, and a trailing partial block is ignored.
    const size_t block = static_cast<size_t>(blockSeconds * kSampleRate);
    const double coefficient = goertzelCoefficient(frequencyHz);
    std::vector<double> amplitudes;
    for (size_t offset = 0; block > 0 && offset + block <= samples.size(); offset += block) {
        const double power = goertzelPower(samples.data() + offset, block, coefficient);
        // Inverts the (A n / 2)^2 relation as A = 2·sqrt(P) / n; clamping at zero keeps rounding
        // from feeding a negative value to sqrt.
        amplitudes.push_back(2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(block));
    }
    return amplitudes;
}

double RtpOpusDecoder::toneShare(const Samples& samples, double frequencyHz, double skipSeconds)
{
    // 2400 samples, or 50 ms.
    const size_t block = static_cast<size_t>(kSampleRate / 20);
    const double coefficient = goertzelCoefficient(frequencyHz);
    double tone = 0.0;
    double total = 0.0;
    // Starts past the lead-in; for example, the default 0.2 s skips 9600 samples.
    for (size_t offset = static_cast<size_t>(skipSeconds * kSampleRate); offset + block <= samples.size();
         offset += block) {
        for (size_t i = 0; i < block; ++i)
            total += static_cast<double>(samples[offset + i]) * samples[offset + i];
        // A sine of amplitude A over n samples has an energy of A^2 n / 2.
        tone += 2.0 * goertzelPower(samples.data() + offset, block, coefficient) / static_cast<double>(block);
    }
    // A zero total, from silence or too few samples, gives 0 instead of a division by zero.
    return total > 0.0 ? tone / total : 0.0;
}

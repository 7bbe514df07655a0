#pragma once

#include "RtpReceiver.h"

#include <string>
#include <vector>

// Decodes received Opus RTP packets as a listening peer would, with GStreamer's depayloader
// and decoder, and measures how much of the result is a given tone.
class RtpOpusDecoder
{
public:
    // Mono samples at 48 kHz, full scale 1.0.
    using Samples = std::vector<float>;
    static constexpr double kSampleRate = 48000.0;

    // The packets' audio in RTP timestamp order; empty with a reason in `error` on failure.
    static Samples decode(const RtpReceiver::Packets& packets, std::string& error);
    // Share of the energy at `frequencyHz` (Goertzel over 50 ms blocks) in all the energy
    // after the first `skipSeconds`: 1 for a clean tone, near 0 for noise or silence.
    static double toneShare(const Samples& samples, double frequencyHz, double skipSeconds = 0.2);
    // Amplitude of the tone at `frequencyHz` in each block of `blockSeconds`, in order.
    static std::vector<double> toneAmplitudes(const Samples& samples, double frequencyHz,
                                              double blockSeconds);
};

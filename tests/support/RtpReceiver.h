#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// A UDP receiver on 127.0.0.1 that parses what arrives as RTP.
class RtpReceiver
{
public:
    struct Packet
    {
        unsigned version = 0;
        unsigned payloadType = 0;
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
        std::uint32_t ssrc = 0;
        std::vector<std::uint8_t> payload;
    };

    using Packets = std::vector<Packet>;
    // Opus over RTP always runs a 48 kHz clock.
    static constexpr double kClockRate = 48000.0;

    // The packets of one stream.
    static Packets ofStream(const Packets& packets, std::uint32_t ssrc);
    // Media time from the first to the last packet, in seconds.
    static double spanSeconds(const Packets& packets);
    // Payload bits over the media time that the RTP timestamps span.
    static double payloadBitrate(const Packets& packets);
    // The usual step between timestamps, in milliseconds of media time.
    static double medianFrameMs(const Packets& packets);

    // port 0: an ephemeral one; another: that port, say the one of a receiver that went away.
    explicit RtpReceiver(int port = 0);
    ~RtpReceiver();

    int port() const { return m_port; }
    std::vector<Packet> packets() const;
    size_t count() const;
    // The packets of the newest stream among those that arrived after the first `start`.
    Packets newestStreamSince(size_t start) const;
    // Waits until at least `total` packets have arrived in all.
    bool waitForCount(size_t total, std::chrono::milliseconds timeout) const;
    // Time since the last packet was read (or since the receiver started). A stopped stream
    // shows as a long quiet time however late the packets already sent were read.
    std::chrono::milliseconds sinceLastPacket() const;

private:
    void run();
    void parse(const std::uint8_t* data, size_t size);

    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Packet> m_packets;
    std::chrono::steady_clock::time_point m_lastArrival = std::chrono::steady_clock::now();
    std::thread m_thread;
};

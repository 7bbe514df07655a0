#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// A UDP port on loopback for a published stream. Once started, a thread keeps every
// datagram with the kernel's receive time; never started, nobody reads it and the kernel
// drops what overflows, which costs the sender nothing.
class RtpCapture
{
public:
    struct Packet
    {
        std::int64_t arrivalNs = 0; // on the monotonic clock
        std::vector<unsigned char> bytes;
    };

    RtpCapture();
    ~RtpCapture();
    RtpCapture(const RtpCapture&) = delete;
    RtpCapture& operator=(const RtpCapture&) = delete;

    int port() const { return m_port; }
    void start();
    void stop();
    // Valid once stopped.
    const std::vector<Packet>& packets() const { return m_packets; }
    // The loudest sample of each packet's decoded Opus audio, decoding them one at a time
    // in order; -1 for a packet that gave no audio. Once stopped.
    std::vector<int> decodedPeaks() const;

private:
    void read();

    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::vector<Packet> m_packets;
};

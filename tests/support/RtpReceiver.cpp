/*
 * Binds a UDP socket on loopback and, on its own thread, polls it, parses each datagram's RTP
 * header and stores the header fields and payload in arrival order under a mutex. Tests wait for a
 * packet count, copy the list, select one stream by SSRC, then measure its span, bitrate and frame
 * length from the RTP timestamps. The destructor stops and joins the thread before closing the
 * socket.
 */
#include "RtpReceiver.h"

#include <algorithm>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

RtpReceiver::RtpReceiver(int port)
{
    // Not inherited: a program the test starts must not hold the receiver's port open.
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    // A failure at any of the three steps throws with errno's text. With port 0 the system picks a
    // port, and getsockname reads back the one actually bound.
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("cannot bind the RTP receiver: ") + std::strerror(errno));
    // A loaded machine may read late; keep a few seconds of packets.
    int buffer = 4 * 1024 * 1024;
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The bound port, converted to host order.
    m_port = ntohs(address.sin_port);
    // The thread starts last, after every field it reads has been set.
    m_thread = std::thread([this] { run(); });
}

RtpReceiver::~RtpReceiver()
{
    // run checks the flag after each poll of at most 50 ms, so join returns soon after.
    m_stop = true;
    m_thread.join();
    ::close(m_socket);
}

std::vector<RtpReceiver::Packet> RtpReceiver::packets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
}

size_t RtpReceiver::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets.size();
}

bool RtpReceiver::waitForCount(size_t total, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 20 ms. Returns true as soon as the count reaches total, and false once the
    // deadline has passed.
    while (count() < total) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::chrono::milliseconds RtpReceiver::sinceLastPacket() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 m_lastArrival);
}

void RtpReceiver::run()
{
    // 64 KiB holds any UDP datagram whole, so recv never truncates a packet.
    std::uint8_t buffer[65536];
    while (!m_stop) {
        pollfd poller{m_socket, POLLIN, 0};
        // The 50 ms timeout keeps the stop flag checked; timeouts and poll errors simply loop
        // again.
        if (::poll(&poller, 1, 50) <= 0)
            continue;
        const ssize_t size = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (size > 0)
            parse(buffer, static_cast<size_t>(size));
    }
}

void RtpReceiver::parse(const std::uint8_t* data, size_t size)
{
    // Shorter than the fixed header: dropped.
    if (size < 12)
        return;
    Packet packet;
    packet.version = data[0] >> 6;
    const size_t csrcCount = data[0] & 0x0f;
    const bool extension = data[0] & 0x10;
    packet.payloadType = data[1] & 0x7f;
    packet.sequence = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    packet.timestamp = static_cast<std::uint32_t>(data[4]) << 24 | static_cast<std::uint32_t>(data[5]) << 16 |
                       static_cast<std::uint32_t>(data[6]) << 8 | data[7];
    packet.ssrc = static_cast<std::uint32_t>(data[8]) << 24 | static_cast<std::uint32_t>(data[9]) << 16 |
                  static_cast<std::uint32_t>(data[10]) << 8 | data[11];
    // The payload starts after 4 bytes per CSRC and, when the extension bit is set, a 4-byte
    // extension header plus its length in 32-bit words. For example, 2 CSRCs and an extension of
    // length 1 put it at 12 + 8 + 4 + 4 = 28.
    size_t offset = 12 + 4 * csrcCount;
    if (extension && offset + 4 <= size)
        offset += 4 + 4 * (static_cast<size_t>(data[offset + 2]) << 8 | data[offset + 3]);
    // A header that claims more bytes than the datagram holds is dropped.
    if (offset > size)
        return;
    packet.payload.assign(data + offset, data + size);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packets.push_back(std::move(packet));
    m_lastArrival = std::chrono::steady_clock::now();
}

RtpReceiver::Packets RtpReceiver::ofStream(const Packets& packets, std::uint32_t ssrc)
{
    Packets result;
    std::copy_if(packets.begin(), packets.end(), std::back_inserter(result),
                 [&](const Packet& packet) { return packet.ssrc == ssrc; });
    return result;
}

RtpReceiver::Packets RtpReceiver::newestStreamSince(size_t start) const
{
    const Packets all = packets();
    if (all.size() <= start)
        return {};
    // The last packet's SSRC picks the stream, so if the sender switched SSRC after start, only
    // the newest stream's packets are returned.
    return ofStream(Packets(all.begin() + static_cast<std::ptrdiff_t>(start), all.end()), all.back().ssrc);
}

double RtpReceiver::spanSeconds(const Packets& packets)
{
    if (packets.empty())
        return 0.0;
    // Casting after the subtraction keeps wrap-around correct; the tick difference is then divided
    // by kClockRate.
    return static_cast<std::uint32_t>(packets.back().timestamp - packets.front().timestamp) / kClockRate;
}

double RtpReceiver::payloadBitrate(const Packets& packets)
{
    if (packets.size() < 2)
        return 0.0;
    double bits = 0;
    // n packets span n − 1 timestamp intervals, so the first packet's payload is left out of the
    // bits.
    for (size_t i = 1; i < packets.size(); ++i)
        bits += 8.0 * static_cast<double>(packets[i].payload.size());
    const double seconds = spanSeconds(packets);
    return seconds > 0 ? bits / seconds : 0.0;
}

double RtpReceiver::medianFrameMs(const Packets& packets)
{
    if (packets.size() < 2)
        return 0.0;
    std::vector<std::uint32_t> steps;
    for (size_t i = 1; i < packets.size(); ++i)
        steps.push_back(packets[i].timestamp - packets[i - 1].timestamp);
    // nth_element places the middle value. With an even number of steps this is the upper of the
    // two middle ones, not their mean; for example, steps of 960, 960 and 1920 ticks give 960.
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                     steps.end());
    return steps[steps.size() / 2] * 1000.0 / kClockRate;
}

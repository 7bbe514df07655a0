/*
 * Receives UDP datagrams on a loopback port the kernel picks, stamps each with the kernel's
 * receive time moved onto the monotonic clock, and later decodes the kept payloads as Opus RTP to
 * find each packet's loudest sample. The constructor sets up the socket, start runs read on its
 * own thread, and stop raises m_stop and joins it. Only that thread fills m_packets, so packets
 * and decodedPeaks are read after stop.
 */
#include "RtpCapture.h"

#include "BenchClock.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

RtpCapture::RtpCapture()
{
    m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so bind takes a free port, which getsockname then writes back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    const int on = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int buffer = 4 << 20;
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

RtpCapture::~RtpCapture()
{
    // Joins the reader before the socket is closed, so read never polls a closed descriptor.
    stop();
    ::close(m_socket);
}

void RtpCapture::start()
{
    m_thread = std::thread([this] { read(); });
}

void RtpCapture::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void RtpCapture::read()
{
    std::vector<unsigned char> data(65536);
    char control[256];
    while (!m_stop) {
        pollfd fd{m_socket, POLLIN, 0};
        // The 50 ms timeout bounds how long stop waits for m_stop to be seen; a timeout or poll
        // error just loops.
        if (::poll(&fd, 1, 50) <= 0)
            continue;
        iovec io{data.data(), data.size()};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // The control buffer receives the SCM_TIMESTAMPNS message asked for in the constructor.
        const ssize_t n = ::recvmsg(m_socket, &message, 0);
        if (n <= 0)
            continue;
        // The kernel stamps on the real-time clock; moved onto the monotonic one.
        const std::int64_t offset = realtimeNs() - monotonicNs();
        // Used when no timestamp message comes with the datagram: the time this thread read it.
        std::int64_t arrival = monotonicNs();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                // Example: with an offset of 1000 s and a kernel stamp of 1005.2 s, arrival is 5.2
                // s on the monotonic clock.
                arrival = std::int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec - offset;
            }
        }
        m_packets.push_back({arrival, std::vector<unsigned char>(data.begin(), data.begin() + n)});
    }
}

std::vector<int> RtpCapture::decodedPeaks() const
{
    std::vector<int> peaks(m_packets.size(), -1);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=in format=time caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,"
        "payload=96 ! rtpopusdepay ! opusdec plc=false ! audioconvert ! audio/x-raw,format=S16LE ! "
        "appsink name=out sync=false",
        &error);
    if (!pipeline || error) {
        std::fprintf(stderr, "decoder: %s\n", error ? error->message : "not built");
        g_clear_error(&error);
        if (pipeline)
            gst_object_unref(pipeline);
        return peaks;
    }
    GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (size_t i = 0; i < m_packets.size(); ++i) {
        const auto& bytes = m_packets[i].bytes;
        GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
        // With format=time, packet i gets a timestamp of i ms (packet 3 at 3,000,000 ns), which
        // only keeps them distinct and increasing.
        GST_BUFFER_PTS(buffer) = GstClockTime(i) * GST_MSECOND;
        gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
        // One packet in, its audio out: what comes out belongs to packet i.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 2 * GST_SECOND);
        if (!sample)
            continue;
        GstMapInfo map;
        GstBuffer* decoded = gst_sample_get_buffer(sample);
        if (decoded && gst_buffer_map(decoded, &map, GST_MAP_READ)) {
            const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
            int peak = 0;
            // map.size counts bytes and each S16LE sample takes two, so 1920 bytes give 960
            // samples; samples -300 and 120 give a peak of 300.
            for (size_t s = 0; s < map.size / 2; ++s)
                peak = std::max(peak, std::abs(int(samples[s])));
            peaks[i] = peak;
            gst_buffer_unmap(decoded, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return peaks;
}

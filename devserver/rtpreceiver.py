#!/usr/bin/python3
"""Local RTP/Opus receiver: reports what arrives and can keep it as an Ogg/Opus file.

Listens on one UDP address, reads each datagram as RTP carrying Opus (RFC 7587), and
prints a report every few seconds: packets, SSRC, payload type, bitrate, the Opus frame
layout from the TOC byte, and sequence gaps. With --ogg the audio of each stream is
written as Ogg/Opus (RFC 7845), page by page, so an interrupted run leaves a playable file.
Python 3 standard library only.
"""

import argparse
import collections
import json
import os
import select
import signal
import socket
import struct
import sys
import time

# Largest datagram taken as RTP; anything longer is counted and dropped. A 120 ms Opus
# packet at the highest bitrate is under 8 KiB, so this leaves room without letting a
# peer make us buffer much.
MAX_DATAGRAM = 16384
RTP_HEADER = 12
OPUS_CLOCK = 48000
# Sequence arithmetic as in RFC 3550: a forward step this large is a restart, not loss;
# a step back this small is a late packet.
MAX_DROPOUT = 3000
MAX_MISORDER = 100
SEEN_WINDOW = 1024
MAX_GAPS_PER_REPORT = 20
# An Ogg page is written once it holds this much audio (and at every report).
PAGE_SAMPLES = OPUS_CLOCK // 5
OGG_MAX_SEGMENTS = 255
# The sender's encoder delay is not carried by RTP, so nothing is skipped at the start.
PRE_SKIP = 0
VENDOR = b"VeskPublisher rtpreceiver"
PREVIOUS_SSRCS = 32
BATCH = 256
STOP_BATCHES = 64


# --- RTP -------------------------------------------------------------------------------

class RtpPacket:
    __slots__ = ("payload_type", "marker", "sequence", "timestamp", "ssrc", "payload")

    def __init__(self, payload_type, marker, sequence, timestamp, ssrc, payload):
        self.payload_type = payload_type
        self.marker = marker
        self.sequence = sequence
        self.timestamp = timestamp
        self.ssrc = ssrc
        self.payload = payload


def parse_rtp(data):
    """An RtpPacket, or None when the datagram is not RTP version 2 or is cut short."""
    if len(data) < RTP_HEADER:
        return None
    b0, b1, sequence, timestamp, ssrc = struct.unpack_from("!BBHII", data)
    if b0 >> 6 != 2:
        return None
    offset = RTP_HEADER + 4 * (b0 & 0x0F)
    if b0 & 0x10:
        if len(data) < offset + 4:
            return None
        words = struct.unpack_from("!H", data, offset + 2)[0]
        offset += 4 + 4 * words
    end = len(data)
    if b0 & 0x20:
        if end <= offset:
            return None
        pad = data[-1]
        if pad == 0 or pad > end - offset:
            return None
        end -= pad
    if offset > end:
        return None
    return RtpPacket(b1 & 0x7F, bool(b1 & 0x80), sequence, timestamp, ssrc, bytes(data[offset:end]))


# --- Opus (RFC 6716, section 3) --------------------------------------------------------

SILK_SIZES = (480, 960, 1920, 2880)
HYBRID_SIZES = (480, 960)
CELT_SIZES = (120, 240, 480, 960)
MAX_FRAME_BYTES = 1275
MAX_PACKET_SAMPLES = 5760  # 120 ms


class OpusInfo:
    __slots__ = ("config", "mode", "bandwidth", "channels", "frame_samples", "frames")

    def __init__(self, config, mode, bandwidth, channels, frame_samples, frames):
        self.config = config
        self.mode = mode
        self.bandwidth = bandwidth
        self.channels = channels
        self.frame_samples = frame_samples
        self.frames = frames

    @property
    def samples(self):
        return self.frame_samples * self.frames


def toc_config(config):
    """(mode, bandwidth, samples per frame at 48 kHz) of a TOC configuration number."""
    if config < 12:
        return "SILK", ("NB", "MB", "WB")[config // 4], SILK_SIZES[config % 4]
    if config < 16:
        return "hybrid", ("SWB", "FB")[(config - 12) // 2], HYBRID_SIZES[config % 2]
    return "CELT", ("NB", "WB", "SWB", "FB")[(config - 16) // 4], CELT_SIZES[config % 4]


def _frame_length(data, pos):
    """(length, bytes used) of a one- or two-byte frame length, or None past the end."""
    if pos >= len(data):
        return None
    if data[pos] < 252:
        return data[pos], 1
    if pos + 1 >= len(data):
        return None
    return data[pos] + 4 * data[pos + 1], 2


def parse_opus(payload):
    """OpusInfo for a well-formed Opus packet, None otherwise."""
    if not payload:
        return None
    toc = payload[0]
    config, stereo, code = toc >> 3, (toc >> 2) & 1, toc & 3
    mode, bandwidth, frame_samples = toc_config(config)
    size = len(payload) - 1
    if code == 0:
        frames = 1
        ok = size <= MAX_FRAME_BYTES
    elif code == 1:
        frames = 2
        ok = size % 2 == 0 and size // 2 <= MAX_FRAME_BYTES
    elif code == 2:
        frames = 2
        first = _frame_length(payload, 1)
        ok = first is not None
        if ok:
            rest = size - first[1]
            ok = first[0] <= rest and first[0] <= MAX_FRAME_BYTES and rest - first[0] <= MAX_FRAME_BYTES
    else:
        ok, frames = _check_code3(payload)
    if not ok or frames * frame_samples > MAX_PACKET_SAMPLES:
        return None
    return OpusInfo(config, mode, bandwidth, 2 if stereo else 1, frame_samples, frames)


def _check_code3(payload):
    """(well-formed, frame count) of a packet with an arbitrary number of frames."""
    if len(payload) < 2:
        return False, 0
    vbr, padded, frames = payload[1] & 0x80, payload[1] & 0x40, payload[1] & 0x3F
    if frames == 0:
        return False, 0
    pos = 2
    padding = 0
    while padded:
        if pos >= len(payload):
            return False, frames
        step = payload[pos]
        pos += 1
        padding += 254 if step == 255 else step
        padded = step == 255
    left = len(payload) - pos - padding
    if left < 0:
        return False, frames
    if not vbr:
        return left % frames == 0 and left // frames <= MAX_FRAME_BYTES, frames
    for _ in range(frames - 1):
        length = _frame_length(payload, pos)
        if length is None:
            return False, frames
        pos += length[1]
        left -= length[1] + length[0]
        if length[0] > MAX_FRAME_BYTES or left < 0:
            return False, frames
    return left <= MAX_FRAME_BYTES, frames


# --- Ogg (RFC 3533) and Ogg Opus (RFC 7845) --------------------------------------------

def _crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else r << 1
        table.append(r & 0xFFFFFFFF)
    return table


CRC_TABLE = _crc_table()

FLAG_CONTINUED = 0x01
FLAG_BOS = 0x02
FLAG_EOS = 0x04


def ogg_crc(data):
    crc = 0
    for byte in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ CRC_TABLE[(crc >> 24) ^ byte]
    return crc


def lacing(packet):
    return [255] * (len(packet) // 255) + [len(packet) % 255]


def ogg_page(flags, granule, serial, sequence, packets):
    """One page holding whole packets."""
    segments = [s for p in packets for s in lacing(p)]
    assert len(segments) <= OGG_MAX_SEGMENTS
    header = bytearray(struct.pack("<4sBBqIIIB", b"OggS", 0, flags, granule, serial, sequence, 0,
                                   len(segments)))
    header += bytes(segments)
    body = b"".join(packets)
    struct.pack_into("<I", header, 22, ogg_crc(bytes(header) + body))
    return bytes(header) + body


def opus_head(channels):
    return struct.pack("<8sBBHIhB", b"OpusHead", 1, channels, PRE_SKIP, OPUS_CLOCK, 0, 0)


def opus_tags():
    return b"OpusTags" + struct.pack("<I", len(VENDOR)) + VENDOR + struct.pack("<I", 0)


class OggOpusWriter:
    """One logical Ogg Opus stream in its own file. Every page goes to the file at once;
    the newest packet is held back so that closing can mark the last page end-of-stream."""

    def __init__(self, path, channels, serial):
        self.path = path
        self.serial = serial
        self.page_sequence = 0
        self.granule = PRE_SKIP
        self.samples = 0
        self.pending = []  # (packet, granule after it)
        self.pending_samples = 0
        self.file = open(path, "wb")
        self._write(FLAG_BOS, 0, [opus_head(channels)])
        self._write(0, 0, [opus_tags()])

    def add(self, packet, samples):
        segments = sum(len(lacing(p)) for p, _ in self.pending) + len(lacing(packet))
        if segments > OGG_MAX_SEGMENTS:
            self.flush()
        self.granule += samples
        self.samples += samples
        self.pending.append((packet, self.granule))
        self.pending_samples += samples
        if self.pending_samples >= PAGE_SAMPLES:
            self.flush()

    def flush(self):
        """Writes every held packet but the newest."""
        if len(self.pending) < 2:
            return
        ready, self.pending = self.pending[:-1], self.pending[-1:]
        self._write(0, ready[-1][1], [p for p, _ in ready])
        self.pending_samples = self.granule - ready[-1][1]

    def close(self):
        if self.pending:
            self._write(FLAG_EOS, self.pending[-1][1], [p for p, _ in self.pending])
        self.pending = []
        self.file.close()

    def _write(self, flags, granule, packets):
        self.file.write(ogg_page(flags, granule, self.serial, self.page_sequence, packets))
        self.file.flush()
        self.page_sequence += 1


def numbered_path(path, number):
    """The file of the number-th stream: "a.ogg", then "a-2.ogg", "a-3.ogg"."""
    if number == 1:
        return path
    stem, ext = os.path.splitext(path)
    return "%s-%d%s" % (stem, number, ext)


# --- Streams and reports ---------------------------------------------------------------

class Stream:
    """Counters of one SSRC."""

    def __init__(self, packet, source, number):
        self.ssrc = packet.ssrc
        self.payload_type = packet.payload_type
        self.source = source
        self.number = number
        self.base = packet.sequence
        self.ext_max = packet.sequence
        self.skipped = 0  # sequence numbers jumped over in a restart, not counted as lost
        self.seen = collections.deque()
        self.seen_set = set()
        self.received = 0
        self.duplicates = 0
        self.late = 0
        self.invalid_opus = 0
        self.bytes = 0
        self.samples = 0
        self.last_opus = None
        self.writer = None
        self.files = []
        self.interval = Interval()
        self.idle_reported = False

    def expected(self):
        return self.ext_max - self.base + 1 - self.skipped

    def lost(self):
        return max(0, self.expected() - self.received)

    def track(self, sequence):
        """Places a sequence number: "new" (in order, may follow a gap), "late" or "duplicate".
        Returns (kind, extended number, missing before it)."""
        if self.received == 0:
            self._remember(self.ext_max)
            return "new", self.ext_max, 0
        delta = (sequence - self.ext_max) & 0xFFFF
        if delta == 0:
            return "duplicate", self.ext_max, 0
        if delta < MAX_DROPOUT:
            self.ext_max += delta
            self._remember(self.ext_max)
            return "new", self.ext_max, delta - 1
        if delta <= 0x10000 - MAX_MISORDER:
            # The sender restarted its numbering: carry on from here.
            self.ext_max += delta
            self.skipped += delta - 1
            self._remember(self.ext_max)
            return "new", self.ext_max, 0
        ext = self.ext_max - (0x10000 - delta)
        if ext in self.seen_set:
            return "duplicate", ext, 0
        # Older than the first packet seen: the stream began earlier than we thought.
        self.base = min(self.base, ext)
        self._remember(ext)
        return "late", ext, 0

    def _remember(self, ext):
        self.seen.append(ext)
        self.seen_set.add(ext)
        while len(self.seen) > SEEN_WINDOW:
            self.seen_set.discard(self.seen.popleft())


class Interval:
    """What arrived since the last report."""

    def __init__(self):
        self.packets = 0
        self.bytes = 0
        self.samples = 0
        self.gaps = []
        self.gap_events = 0
        self.late = 0
        self.duplicates = 0
        self.invalid_opus = 0
        self.lost_before = 0


class Receiver:
    def __init__(self, args, out):
        self.args = args
        self.out = out
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((args.host, args.port))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.stream = None
        self.stream_count = 0
        self.previous = collections.deque(maxlen=PREVIOUS_SSRCS)
        self.not_rtp = 0
        self.oversize = 0
        self.stray = 0
        self.files = []
        self.stopping = False
        self.last_report = time.monotonic()

    # Output

    def emit(self, event, text):
        line = json.dumps(event, sort_keys=True) if self.args.json else "rtpreceiver: " + text
        try:
            self.out.write(line + "\n")
            self.out.flush()
        except (BrokenPipeError, ValueError):
            pass

    def announce(self):
        event = {"event": "listening", "host": self.args.host, "port": self.port, "pid": os.getpid(),
                 "ogg": os.path.abspath(self.args.ogg) if self.args.ogg else None}
        text = "listening on %s:%d (UDP)" % (self.args.host, self.port)
        if self.args.ogg:
            text += ", each stream goes to %s" % event["ogg"]
        self.emit(event, text + "; Ctrl+C stops")
        if self.args.ready_file:
            tmp = self.args.ready_file + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(json.dumps(event) + "\n")
            os.replace(tmp, self.args.ready_file)

    # Packets

    def receive(self):
        """Reads a bounded batch, so a flood cannot hold off reports and signals; returns
        how many datagrams it read."""
        for count in range(BATCH):
            try:
                data, source = self.sock.recvfrom(MAX_DATAGRAM + 1)
            except (BlockingIOError, InterruptedError):
                return count
            except ConnectionRefusedError:
                continue
            if len(data) > MAX_DATAGRAM:
                self.oversize += 1
                continue
            packet = parse_rtp(data)
            if packet is None:
                self.not_rtp += 1
                continue
            self.handle(packet, "%s:%d" % source)
        return BATCH

    def handle(self, packet, source):
        stream = self.stream
        if stream is None or packet.ssrc != stream.ssrc:
            if packet.ssrc in self.previous:
                self.stray += 1
                return
            stream = self.start_stream(packet, source)
        kind, _, missing = stream.track(packet.sequence)
        interval = stream.interval
        if kind == "duplicate":
            stream.duplicates += 1
            interval.duplicates += 1
            return
        stream.received += 1
        interval.packets += 1
        stream.bytes += len(packet.payload)
        interval.bytes += len(packet.payload)
        if missing:
            interval.gap_events += 1
            if len(interval.gaps) < MAX_GAPS_PER_REPORT:
                interval.gaps.append({"after": (packet.sequence - missing - 1) & 0xFFFF, "missing": missing})
        opus = parse_opus(packet.payload)
        if opus is None:
            stream.invalid_opus += 1
            interval.invalid_opus += 1
            return
        stream.last_opus = opus
        if kind == "late":
            # Audio already written past this point; a late packet is counted, not written.
            stream.late += 1
            interval.late += 1
            return
        stream.samples += opus.samples
        interval.samples += opus.samples
        self.write_audio(stream, packet, opus)

    def start_stream(self, packet, source):
        if self.stream is not None:
            self.end_stream(self.stream)
            self.previous.append(self.stream.ssrc)
        self.stream_count += 1
        self.stream = Stream(packet, source, self.stream_count)
        self.emit({"event": "stream", "ssrc": packet.ssrc, "payload_type": packet.payload_type,
                   "sequence": packet.sequence, "timestamp": packet.timestamp, "source": source,
                   "number": self.stream_count},
                  "new stream: SSRC %08x, payload type %d, from %s, first sequence %d"
                  % (packet.ssrc, packet.payload_type, source, packet.sequence))
        return self.stream

    def write_audio(self, stream, packet, opus):
        if not self.args.ogg:
            return
        if stream.writer is None:
            path = numbered_path(self.args.ogg, stream.number)
            try:
                stream.writer = OggOpusWriter(path, opus.channels, stream.ssrc)
            except OSError as exc:
                self.emit({"event": "error", "error": str(exc)}, "cannot write %s: %s" % (path, exc))
                self.args.ogg = None
                return
            self.files.append(path)
            self.emit({"event": "ogg", "ssrc": stream.ssrc, "path": os.path.abspath(path),
                       "channels": opus.channels},
                      "SSRC %08x: writing %s (%s)" % (stream.ssrc, path, channel_text(opus.channels)))
        stream.writer.add(packet.payload, opus.samples)

    def end_stream(self, stream):
        self.report(stream, time.monotonic(), force=True)
        if stream.writer is not None:
            stream.writer.close()
            seconds = stream.writer.samples / OPUS_CLOCK
            self.emit({"event": "saved", "ssrc": stream.ssrc, "path": os.path.abspath(stream.writer.path),
                       "seconds": round(seconds, 3)},
                      "SSRC %08x: saved %s (%.1f s of audio)" % (stream.ssrc, stream.writer.path, seconds))
            stream.writer = None

    # Reports

    def tick(self, now):
        if self.stream is not None:
            self.report(self.stream, now)
            if self.stream.writer is not None:
                self.stream.writer.flush()
        self.last_report = now

    def report(self, stream, now, force=False):
        interval = stream.interval
        arrived = interval.packets or interval.duplicates
        if not arrived:
            if not stream.idle_reported and not force:
                stream.idle_reported = True
                self.emit({"event": "idle", "ssrc": stream.ssrc, "seconds": round(now - self.last_report, 3)},
                          "SSRC %08x: no packets for %.1f s" % (stream.ssrc, now - self.last_report))
            return
        stream.idle_reported = False
        elapsed = max(now - self.last_report, 1e-6)
        lost_total = stream.lost()
        lost = max(0, lost_total - interval.lost_before)
        opus = stream.last_opus
        event = {
            "event": "report", "ssrc": stream.ssrc, "payload_type": stream.payload_type,
            "packets": interval.packets, "bytes": interval.bytes,
            "bitrate": round(interval.bytes * 8 / elapsed, 1),
            "media_ms": round(interval.samples * 1000 / OPUS_CLOCK, 3),
            "media_bitrate": round(interval.bytes * 8 * OPUS_CLOCK / interval.samples, 1) if interval.samples else None,
            "lost": lost, "gaps": interval.gaps, "gap_events": interval.gap_events,
            "late": interval.late, "duplicates": interval.duplicates, "invalid_opus": interval.invalid_opus,
            "total_packets": stream.received, "total_bytes": stream.bytes, "total_lost": lost_total,
            "total_late": stream.late, "total_duplicates": stream.duplicates,
            "total_invalid_opus": stream.invalid_opus, "total_media_ms": round(stream.samples * 1000 / OPUS_CLOCK, 3),
            "not_rtp": self.not_rtp, "oversize": self.oversize, "stray": self.stray,
        }
        if opus is not None:
            event.update({"mode": opus.mode, "bandwidth": opus.bandwidth, "channels": opus.channels,
                          "frame_ms": opus.frame_samples * 1000 / OPUS_CLOCK, "frames_per_packet": opus.frames,
                          "packet_ms": opus.samples * 1000 / OPUS_CLOCK})
        self.emit(event, report_text(event))
        for gap in interval.gaps:
            self.emit({"event": "gap", "ssrc": stream.ssrc, "after": gap["after"], "missing": gap["missing"]},
                      "SSRC %08x: %d packet(s) missing after sequence %d" % (stream.ssrc, gap["missing"], gap["after"]))
        stream.interval = Interval()
        stream.interval.lost_before = lost_total

    # Main loop

    def run(self):
        wake_r, wake_w = socket.socketpair()
        wake_r.setblocking(False)
        wake_w.setblocking(False)
        old_wakeup = signal.set_wakeup_fd(wake_w.fileno())

        def stop(_signum, _frame):
            self.stopping = True
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, stop)
        self.announce()
        try:
            while not self.stopping:
                now = time.monotonic()
                wait = max(0.0, self.last_report + self.args.interval - now)
                readable, _, _ = select.select([self.sock, wake_r], [], [], wait)
                if self.sock in readable:
                    self.receive()
                if wake_r in readable:
                    try:
                        wake_r.recv(64)
                    except BlockingIOError:
                        pass
                now = time.monotonic()
                if now - self.last_report >= self.args.interval:
                    self.tick(now)
        finally:
            # What is queued already still counts, so a stop right after a send loses nothing
            # (a socket buffer's worth; a sender that keeps going does not hold the stop up).
            for _ in range(STOP_BATCHES):
                if self.receive() < BATCH:
                    break
            self.finish()
            signal.set_wakeup_fd(old_wakeup)
            wake_r.close()
            wake_w.close()
            self.sock.close()

    def finish(self):
        if self.stream is not None:
            self.end_stream(self.stream)
        if self.args.ready_file:
            try:
                os.remove(self.args.ready_file)
            except OSError:
                pass
        text = "stopped after %d stream(s)" % self.stream_count
        ignored = [(self.not_rtp, "not RTP"), (self.oversize, "too long"), (self.stray, "from an earlier stream")]
        if any(count for count, _ in ignored):
            text += "; ignored datagrams: " + ", ".join("%d %s" % item for item in ignored if item[0])
        self.emit({"event": "stopped", "streams": self.stream_count, "files": [os.path.abspath(f) for f in self.files],
                   "not_rtp": self.not_rtp, "oversize": self.oversize, "stray": self.stray}, text)


def channel_text(channels):
    return "stereo" if channels == 2 else "mono"


def report_text(event):
    text = "SSRC %08x, payload type %d: %d packets, %.1f kbit/s" % (
        event["ssrc"], event["payload_type"], event["packets"], event["bitrate"] / 1000)
    if "mode" in event:
        text += ", Opus %s %s %s, %g ms x %d frame(s)" % (
            event["mode"], event["bandwidth"], channel_text(event["channels"]),
            event["frame_ms"], event["frames_per_packet"])
    text += "; lost %d (in all %d of %d)" % (event["lost"], event["total_lost"],
                                             event["total_packets"] + event["total_lost"])
    extra = [(event["late"], "late"), (event["duplicates"], "duplicate"), (event["invalid_opus"], "not Opus")]
    for count, what in extra:
        if count:
            text += ", %d %s" % (count, what)
    return text


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=5004, help="UDP port (default 5004, 0 = ephemeral)")
    p.add_argument("--interval", type=float, default=2.0, help="seconds between reports (default 2)")
    p.add_argument("--ogg", metavar="FILE", help="write each stream's audio as Ogg/Opus (FILE, FILE-2, ...)")
    p.add_argument("--json", action="store_true", help="one JSON object a line instead of text")
    p.add_argument("--ready-file", metavar="FILE", help="write the listening line here once bound")
    args = p.parse_args(argv)
    if not 0 <= args.port <= 65535:
        p.error("--port must be 0..65535")
    if not args.interval > 0:
        p.error("--interval must be positive")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        receiver = Receiver(args, sys.stdout)
    except OSError as exc:
        sys.stderr.write("rtpreceiver: cannot listen on %s:%d: %s\n" % (args.host, args.port, exc))
        return 1
    receiver.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

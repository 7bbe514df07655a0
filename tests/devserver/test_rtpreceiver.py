#!/usr/bin/python3
"""Checks of the local RTP receiver over real UDP.

Packets are built here by hand from RFC 3550 and RFC 6716, and the Ogg files are read
back by a reader of this file's own (bitwise CRC, its own duration table), which shares
no code with the receiver.
"""

import json
import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RECEIVER = os.path.join(SOURCE, "devserver", "rtpreceiver.py")
TIMEOUT = 20.0
PT = 111

# --- Packets ---------------------------------------------------------------------------

# Milliseconds of one frame for each TOC configuration (RFC 6716, table 2).
FRAME_MS = [10, 20, 40, 60] * 3 + [10, 20] * 2 + [2.5, 5, 10, 20] * 4


def toc(config, stereo, code):
    return bytes([(config << 3) | (stereo << 2) | code])


def filler(n, seed):
    return bytes((seed * 31 + i) & 0xFF for i in range(n))


def celt(size, seed, config=31, stereo=1):
    """A one-frame packet of `size` bytes in all."""
    return toc(config, stereo, 0) + filler(size - 1, seed)


def samples_of(packet):
    """48 kHz samples an Opus packet carries, by this file's own reading of the TOC."""
    code = packet[0] & 3
    frames = {0: 1, 1: 2, 2: 2}.get(code) or packet[1] & 0x3F
    return int(FRAME_MS[packet[0] >> 3] * 48 * frames)


def rtp(seq, ts, ssrc, payload, pt=PT, csrcs=0, extension_words=None, padding=0):
    first = 0x80 | csrcs
    if extension_words is not None:
        first |= 0x10
    if padding:
        first |= 0x20
    data = struct.pack("!BBHII", first, pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
    data += b"".join(struct.pack("!I", 1000 + i) for i in range(csrcs))
    if extension_words is not None:
        data += struct.pack("!HH", 0xBEDE, extension_words) + bytes(4 * extension_words)
    data += payload
    if padding:
        data += bytes(padding - 1) + bytes([padding])
    return data


# --- Ogg reader ------------------------------------------------------------------------

def crc32_ogg(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


class Page:
    def __init__(self, flags, granule, serial, sequence, lacing, body):
        self.flags = flags
        self.granule = granule
        self.serial = serial
        self.sequence = sequence
        self.lacing = lacing
        self.body = body


def read_pages(test, data):
    pages = []
    pos = 0
    while pos < len(data):
        test.assertEqual(data[pos:pos + 4], b"OggS", "capture pattern at %d" % pos)
        test.assertGreaterEqual(len(data) - pos, 27)
        version, flags, granule, serial, sequence, crc, count = struct.unpack_from("<BBqIIIB", data, pos + 4)
        test.assertEqual(version, 0)
        test.assertEqual(flags & ~0x07, 0)
        lacing = list(data[pos + 27:pos + 27 + count])
        size = 27 + count + sum(lacing)
        test.assertLessEqual(pos + size, len(data), "page cut short")
        raw = bytearray(data[pos:pos + size])
        raw[22:26] = b"\0\0\0\0"
        test.assertEqual(crc, crc32_ogg(bytes(raw)), "CRC of page %d" % sequence)
        pages.append(Page(flags, granule, serial, sequence, lacing, data[pos + 27 + count:pos + size]))
        pos += size
    return pages


def page_packets(page, partial):
    """(packets completed on the page, unfinished bytes) given what the previous page left."""
    done = []
    offset = 0
    for value in page.lacing:
        partial += page.body[offset:offset + value]
        offset += value
        if value < 255:
            done.append(partial)
            partial = b""
    return done, partial


def read_ogg_opus(test, path, ended=True):
    """Checks one logical Ogg Opus stream page by page; returns (channels, audio packets, pages)."""
    with open(path, "rb") as f:
        pages = read_pages(test, f.read())
    test.assertGreaterEqual(len(pages), 3)
    serial = pages[0].serial
    for number, page in enumerate(pages):
        test.assertEqual(page.serial, serial)
        test.assertEqual(page.sequence, number)
        test.assertEqual(bool(page.flags & 0x02), number == 0, "BOS only on the first page")
        test.assertEqual(bool(page.flags & 0x04), ended and number == len(pages) - 1, "EOS only on the last page")

    head, partial = page_packets(pages[0], b"")
    test.assertEqual(len(head), 1)
    test.assertEqual(partial, b"")
    test.assertEqual(pages[0].granule, 0)
    magic, version, channels, pre_skip, rate, gain, family = struct.unpack("<8sBBHIhB", head[0])
    test.assertEqual((magic, version, rate, gain, family), (b"OpusHead", 1, 48000, 0, 0))
    test.assertEqual(len(head[0]), 19)

    tags, partial = page_packets(pages[1], b"")
    test.assertEqual(len(tags), 1, "OpusTags alone on the second page")
    test.assertEqual(partial, b"")
    test.assertEqual(pages[1].granule, 0)
    test.assertEqual(tags[0][:8], b"OpusTags")
    vendor = struct.unpack_from("<I", tags[0], 8)[0]
    test.assertEqual(struct.unpack_from("<I", tags[0], 12 + vendor)[0], 0)
    test.assertEqual(len(tags[0]), 16 + vendor)

    audio = []
    total = pre_skip
    partial = b""
    for page in pages[2:]:
        done, partial = page_packets(page, partial)
        for packet in done:
            total += samples_of(packet)
        audio += done
        test.assertEqual(page.granule, total if done else -1, "granule of page %d" % page.sequence)
    test.assertEqual(partial, b"", "no packet left unfinished")
    return channels, audio, pages


# --- The receiver as a process ---------------------------------------------------------

class Receiver:
    def __init__(self, *extra):
        self.proc = subprocess.Popen(
            [sys.executable, RECEIVER, "--port", "0", "--json", "--interval", "0.2"] + list(extra),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()
        listening = self.wait_for(lambda e: e["event"] == "listening")
        self.port = listening["port"]
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.proc.stdout.close()
        self.lines.put(None)

    def _next(self, deadline):
        line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        if line is None:
            return None
        event = json.loads(line)
        self.events.append(event)
        return event

    def wait_for(self, predicate):
        deadline = time.monotonic() + TIMEOUT
        while True:
            event = self._next(deadline)
            if event is None:
                raise AssertionError("receiver ended early: " + self.proc.stderr.read())
            if predicate(event):
                return event

    def send(self, *datagrams):
        for data in datagrams:
            self.sock.sendto(data, ("127.0.0.1", self.port))

    def stop(self):
        """Interrupts the receiver as Ctrl+C would and returns its last event."""
        self.proc.send_signal(signal.SIGINT)
        deadline = time.monotonic() + TIMEOUT
        while self._next(deadline) is not None:
            pass
        self.proc.wait(timeout=TIMEOUT)
        self.sock.close()
        self.proc.stderr.close()
        return self.events[-1]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)

    def of(self, kind, ssrc=None):
        return [e for e in self.events if e["event"] == kind and (ssrc is None or e.get("ssrc") == ssrc)]

    def last_report(self, ssrc):
        reports = self.of("report", ssrc)
        return reports[-1] if reports else None


class ReceiverTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def start(self, *extra):
        receiver = Receiver(*extra)
        self.addCleanup(receiver.close)
        return receiver


class ReportTest(ReceiverTest):
    def test_counts_bitrate_layout_and_gaps_across_the_sequence_wrap(self):
        r = self.start()
        first = 65500
        skipped = {10, 11, 30}
        for i in range(50):
            if i not in skipped:
                r.send(rtp(first + i, 1000 + 960 * i, 0xA1, celt(160, i)))
        r.wait_for(lambda e: e["event"] == "report" and e["total_packets"] == 47)
        self.assertEqual(r.stop()["event"], "stopped")

        report = r.last_report(0xA1)
        self.assertEqual(report["payload_type"], PT)
        self.assertEqual(report["total_lost"], 3)
        self.assertEqual(report["total_bytes"], 47 * 160)
        self.assertEqual(report["total_media_ms"], 47 * 20)
        self.assertEqual((report["mode"], report["bandwidth"], report["channels"]), ("CELT", "FB", 2))
        self.assertEqual((report["frame_ms"], report["frames_per_packet"], report["packet_ms"]), (20, 1, 20))
        for each in r.of("report", 0xA1):
            self.assertEqual(each["media_bitrate"], 64000.0)
        self.assertEqual(sum(e["packets"] for e in r.of("report", 0xA1)), 47)
        self.assertEqual(sum(e["lost"] for e in r.of("report", 0xA1)), 3)
        gaps = [(g["after"], g["missing"]) for g in r.of("gap", 0xA1)]
        self.assertEqual(gaps, [((first + 9) & 0xFFFF, 2), ((first + 29) & 0xFFFF, 1)])
        self.assertEqual([s["ssrc"] for s in r.of("stream")], [0xA1])

    def test_toc_layouts(self):
        cases = [
            # payload, mode, bandwidth, channels, frame ms, frames
            (toc(1, 0, 0) + filler(40, 1), "SILK", "NB", 1, 20, 1),
            (toc(11, 1, 0) + filler(90, 2), "SILK", "WB", 2, 60, 1),
            (toc(13, 0, 1) + filler(100, 3), "hybrid", "SWB", 1, 20, 2),
            (toc(14, 1, 2) + bytes([30]) + filler(50, 4), "hybrid", "FB", 2, 10, 2),
            (toc(16, 0, 3) + bytes([6]) + filler(60, 5), "CELT", "NB", 1, 2.5, 6),
            # VBR, two bytes of padding, frame lengths 10 and 20, last frame 5
            (toc(23, 0, 3) + bytes([0xC3, 2, 10, 20]) + filler(35, 6) + bytes(2), "CELT", "WB", 1, 20, 3),
            (toc(26, 1, 0) + filler(70, 7), "CELT", "SWB", 2, 10, 1),
        ]
        r = self.start()
        for n, case in enumerate(cases):
            r.send(rtp(100, 0, 0xB0 + n, case[0]))
        r.stop()
        for n, (_, mode, bandwidth, channels, frame_ms, frames) in enumerate(cases):
            report = r.last_report(0xB0 + n)
            self.assertIsNotNone(report, "case %d" % n)
            self.assertEqual(report["total_invalid_opus"], 0, "case %d" % n)
            got = (report["mode"], report["bandwidth"], report["channels"], report["frame_ms"],
                   report["frames_per_packet"])
            self.assertEqual(got, (mode, bandwidth, channels, frame_ms, frames), "case %d" % n)
        self.assertEqual([s["number"] for s in r.of("stream")], list(range(1, len(cases) + 1)))

    def test_malformed_opus_is_counted_not_decoded(self):
        bad = [
            b"",                                        # no TOC
            toc(31, 0, 1) + filler(5, 1),               # two equal frames from an odd size
            toc(31, 0, 2) + bytes([200]) + filler(9, 2),  # first frame longer than the packet
            toc(31, 0, 3),                              # no frame count
            toc(31, 0, 3) + bytes([0]),                 # zero frames
            toc(31, 0, 3) + bytes([7]) + filler(70, 3),  # 140 ms, over the 120 ms limit
            toc(31, 0, 3) + bytes([3]) + filler(10, 4),  # CBR bytes not divisible by 3
        ]
        r = self.start()
        for n, payload in enumerate(bad):
            r.send(rtp(n, n * 960, 0xC1, payload))
        r.send(rtp(len(bad), len(bad) * 960, 0xC1, celt(20, 9)))
        r.stop()
        report = r.last_report(0xC1)
        self.assertEqual(report["total_packets"], len(bad) + 1)
        self.assertEqual(report["total_invalid_opus"], len(bad))
        self.assertEqual(report["total_media_ms"], 20)

    def test_headers_padding_and_datagrams_that_are_not_rtp(self):
        r = self.start()
        payload = celt(10, 1)
        r.send(rtp(7, 0, 0xD1, payload, csrcs=2, extension_words=1, padding=4))
        r.send(b"junk",                                      # too short
               b"\x40" + bytes(20),                          # RTP version 1
               struct.pack("!BBHII", 0x8F, PT, 8, 0, 0xD1),  # 15 CSRCs announced, none there
               struct.pack("!BBHII", 0xA0, PT, 9, 0, 0xD1) + b"\x01\x09",  # padding past the payload
               rtp(10, 0, 0xD1, bytes(20000)))               # too long
        stopped = r.stop()
        self.assertEqual((stopped["not_rtp"], stopped["oversize"]), (4, 1))
        report = r.last_report(0xD1)
        self.assertEqual(report["total_packets"], 1)
        self.assertEqual(report["total_bytes"], len(payload))
        self.assertEqual(report["total_invalid_opus"], 0)

    def test_late_and_repeated_packets(self):
        r = self.start("--ogg", os.path.join(self.tmp.name, "late.ogg"))
        order = [0, 1, 2, 4, 3, 5, 5, 6, 7, 8, 9, 2]
        for seq in order:
            r.send(rtp(seq, seq * 960, 0xE1, celt(30, seq)))
        r.stop()
        report = r.last_report(0xE1)
        self.assertEqual((report["total_packets"], report["total_lost"]), (10, 0))
        self.assertEqual((report["total_late"], report["total_duplicates"]), (1, 2))
        self.assertEqual([(g["after"], g["missing"]) for g in r.of("gap", 0xE1)], [(2, 1)])
        # A late packet is not put behind audio already written.
        _, audio, _ = read_ogg_opus(self, os.path.join(self.tmp.name, "late.ogg"))
        self.assertEqual(audio, [celt(30, seq) for seq in [0, 1, 2, 4, 5, 6, 7, 8, 9]])

    def test_packets_of_an_earlier_stream_are_not_taken_back(self):
        r = self.start()
        r.send(rtp(1, 0, 0xF1, celt(20, 1)), rtp(50, 0, 0xF2, celt(20, 2)), rtp(2, 960, 0xF1, celt(20, 3)),
               rtp(51, 960, 0xF2, celt(20, 4)))
        stopped = r.stop()
        self.assertEqual(stopped["stray"], 1)
        self.assertEqual([s["ssrc"] for s in r.of("stream")], [0xF1, 0xF2])
        self.assertEqual(r.last_report(0xF2)["total_packets"], 2)


class OggTest(ReceiverTest):
    def test_each_stream_becomes_a_valid_ogg_opus_file(self):
        path = os.path.join(self.tmp.name, "got.ogg")
        r = self.start("--ogg", path)
        # Sizes across the 255-byte lacing steps, mixed frame durations, a TOC-only packet.
        shapes = [
            lambda i: celt(160, i),
            lambda i: celt(255, i),
            lambda i: celt(510, i),
            lambda i: celt(300, i, config=30),
            lambda i: celt(1, i, config=29),
            lambda i: toc(29, 1, 1) + filler(10, i),
            lambda i: celt(254, i),
            lambda i: celt(600, i, config=28),
        ]
        first = [shapes[i % len(shapes)](i) for i in range(140)]
        second = [celt(40, i, config=23, stereo=0) for i in range(25)]
        ts = 0
        for i, payload in enumerate(first):
            if i != 70:  # one lost
                r.send(rtp(i, ts, 0x51, payload))
            ts += samples_of(payload)
        for i, payload in enumerate(second):
            r.send(rtp(i, i * 960, 0x52, payload))
        r.stop()

        channels, audio, pages = read_ogg_opus(self, path)
        self.assertEqual(channels, 2)
        self.assertEqual(audio, first[:70] + first[71:])
        self.assertGreater(len(pages), 4, "audio spread over several pages")
        channels2, audio2, pages2 = read_ogg_opus(self, os.path.join(self.tmp.name, "got-2.ogg"))
        self.assertEqual(channels2, 1)
        self.assertEqual(audio2, second)
        self.assertNotEqual(pages[0].serial, pages2[0].serial)
        saved = {e["ssrc"]: e for e in r.of("saved")}
        self.assertEqual(saved[0x52]["seconds"], 25 * 0.02)
        self.assertEqual(r.events[-1]["files"], [path, os.path.join(self.tmp.name, "got-2.ogg")])

    def test_the_file_is_readable_while_running_and_closed_on_interrupt(self):
        path = os.path.join(self.tmp.name, "live.ogg")
        r = self.start("--ogg", path)
        for i in range(60):
            r.send(rtp(i, i * 960, 0x61, celt(80, i)))
        r.wait_for(lambda e: e["event"] == "report" and e["total_packets"] == 60)
        # The next tick comes after the previous one wrote its page.
        r.wait_for(lambda e: e["event"] == "idle")
        _, audio, pages = read_ogg_opus(self, path, ended=False)
        self.assertEqual(audio, [celt(80, i) for i in range(59)], "all but the newest packet on disk")
        self.assertEqual(r.stop()["files"], [path])
        _, audio, pages = read_ogg_opus(self, path)
        self.assertEqual(audio, [celt(80, i) for i in range(60)])
        self.assertEqual(pages[-1].granule, 60 * 960)

    def test_no_file_without_opus(self):
        path = os.path.join(self.tmp.name, "none.ogg")
        r = self.start("--ogg", path)
        r.send(rtp(1, 0, 0x71, toc(31, 0, 3)))
        self.assertEqual(r.stop()["files"], [])
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The table's rows, each with its note, and the rounds that fill them."""

import os
import statistics
import subprocess

from vesk.launcher import LaunchError

from .base import LATENCY_MODES, OUTAGE_S, RECONNECT_S, SETTLE_S, STALL_S, WATCH_S, BenchError, say


class Row:
    """One line of the table: a measure of the program and of its reference, per round.

    number: what --rows selects it by; label: the row's name in the table and the notes
    ("2a"); mode: the latency mode a row 5 measures.
    """

    def __init__(self, number, label, key, text, unit, fmt, note=None, mode=None):
        self.number, self.label, self.key = number, label, key
        self.title = "%-2s %s" % (label, text)
        self.unit, self.fmt, self.note, self.mode = unit, fmt, note, mode
        self.program, self.reference = [], []
        # Row 5: the engine's Opus frame length in ms, as the engine reported it.
        self.frames = None

    def add(self, program, reference):
        if program is not None and reference:
            self.program.append(program)
            self.reference.append(reference)
            say("  %s: %s / %s" % (self.title, self.fmt % program, self.fmt % reference))

    def cells(self):
        if not self.program:
            return [self.title, "-", "-", "-", "-", "0"]
        ratios = [p / r for p, r in zip(self.program, self.reference)]
        value = lambda v: (self.fmt % v) + " " + self.unit
        return [self.title, value(statistics.median(self.program)), value(statistics.median(self.reference)),
                "%.2f" % statistics.median(ratios), "%.2f-%.2f" % (min(ratios), max(ratios)), str(len(ratios))]


def latency_note(markers):
    return ("capture silent but for %d tone bursts, each starting a 10 ms capture buffer: from the time the test "
            "device hands that buffer over (its first sample's clock time; a sound card adds its period) to the "
            "kernel receive time on loopback of the first RTP packet whose decoded audio carries the burst, so "
            "processing, Opus frame and look-ahead, payloading and send / the same for the bare pipeline; bursts "
            "fall on every position within a frame; median per process" % markers)


def make_rows(markers):
    rows = [
        Row(1, "1", "start", "start to login window shown", "ms", "%.0f",
            "from the start to the first pixels drawn into the mapped login window (X DAMAGE seen from an outside "
            "X client, server time) / the same for a bare Qt program's empty QMainWindow of that size; both xcb "
            "under Xvfb with a session bus and without GLX, the program against the local chat and web services"),
        Row(2, "2a", "idle_rss", "idle RSS after login", "MiB", "%.1f",
            "VmRSS %.0f s after the main window shows (logged in through XTEST like a user; engine up, not in a "
            "room) / the bare Qt window %.0f s after it shows" % (SETTLE_S, SETTLE_S)),
        Row(2, "2b", "idle_pss", "idle PSS after login", "MiB", "%.1f", "as 2a, with Pss from smaps_rollup"),
        Row(2, "2c", "publish_rss", "RSS while publishing", "MiB", "%.1f",
            "VmRSS %.0f s after the program's RTP reaches the receiver (room entered and publishing started "
            "through XTEST) / a bare Qt window publishing row 4's bare pipeline to the same receiver" % SETTLE_S),
        Row(2, "2d", "publish_pss", "PSS while publishing", "MiB", "%.1f", "as 2c, with Pss from smaps_rollup"),
        Row(3, "3", "login", "login round trip", "ms", "%.2f",
            "VeskManager::Login to sigVeskOnLoginResponse, connected a moment before (request layer, connection "
            "thread, codec, log file) / one RSA encryption of the same message, sent with its headers on a "
            "blocking socket, whole answer read; same chat service and a fresh connection for both, each "
            "connected 300 ms before its login, so the service's work and the idle state it starts from are the "
            "same; median of each process's logins after a first one"),
        Row(4, "4", "cpu", "publishing CPU (NORMAL2, 48 kbps)", "%", "%.2f",
            "process CPU time (getrusage, all threads) over the same wall time, after a second of publishing a "
            "test tone: the engine / the same pipeline from one launch line with its bus read on a thread"),
    ]
    for i, (name, mode, bitrate) in enumerate(LATENCY_MODES):
        # The note once, on the first of them.
        rows.append(Row(5, "5", "latency-%d" % mode, "capture to RTP out, %s (%d kbps)" % (name, bitrate // 1000),
                        "ms", "%.1f", latency_note(markers) if i == 0 else None, mode=name))
    rows += [
        Row(6, "6a", "again", "chat restart to publishing again", "s", "%.2f",
            "while the program publishes, the chat service drops every connection and stops listening for "
            "%.1f s, then listens again with its sessions (to a client, a restart that keeps them): from the "
            "drop to publishing again, that is the program's re-join request has reached the service and its "
            "RTP reaches the receiver from then on without a pause over %.1f s for %.0f s (a stream that "
            "stopped counts from its return) / from the drop to the first connect the service accepts, the "
            "least any client can take (a bare re-join adds one loopback round trip, about a millisecond: "
            "row 3). The program waits %.0f s before it reconnects, which Qt may fire up to 5 %% early"
            % (OUTAGE_S, STALL_S, WATCH_S, RECONNECT_S)),
        Row(6, "6b", "gap", "RTP gap over the chat restart", "ms", "%.0f",
            "longest gap between the program's RTP packets at the receiver from 1 s before the drop to %.0f s "
            "after the re-join / the longest in as long a stretch just before that (1.0: the audio went on)"
            % WATCH_S),
        Row(7, "7", "codec", "codec pack+unpack, 1 KiB body", "us", "%.2f",
            "PacketCodec pack then unpack (zlib, AES) / the same raw work with zlib and OpenSSL on the same "
            "bytes (bench/net, Google Benchmark, one side per process)"),
    ]
    return rows


def run_rounds(bench, rows, args):
    by_key = {row.key: row for row in rows}
    wanted = set(args.rows)

    def pair(program, reference, swap):
        """Both sides in separate processes, the reference first when swap is set."""
        if swap:
            ref = reference()
            return program(), ref
        prog = program()
        return prog, reference()

    def windows(swap):
        def bare():
            out = bench.bare_window_run()
            out.update(bench.bare_publish_run())
            return out
        prog, ref = pair(lambda: bench.program_run(restart=6 in wanted), bare, swap)
        if 1 in wanted:
            by_key["start"].add(prog["start_ms"], ref["start_ms"])
        if 2 in wanted:
            for key in ("idle_rss", "idle_pss", "publish_rss", "publish_pss"):
                by_key[key].add(prog[key] / 1024.0, ref[key] / 1024.0)
        if 6 in wanted:
            by_key["again"].add(prog["again_s"], prog["down_s"])
            by_key["gap"].add(prog["gap_ms"], prog["quiet_gap_ms"])

    def login(swap):
        by_key["login"].add(*pair(lambda: bench.login_run("product"), lambda: bench.login_run("raw"), swap))

    def cpu(swap):
        by_key["cpu"].add(*pair(lambda: bench.publish_cpu_run("engine"), lambda: bench.publish_cpu_run("bare"),
                                swap))

    def latency(swap):
        for _, mode, bitrate in LATENCY_MODES:
            (prog, frame), (ref, _) = pair(lambda: bench.latency_run("engine", mode, bitrate),
                                           lambda: bench.latency_run("bare", mode, bitrate), swap)
            row = by_key["latency-%d" % mode]
            row.add(prog, ref)
            row.frames = frame

    def codec(swap):
        by_key["codec"].add(*pair(lambda: bench.codec_run("BM_PackUnpack"), lambda: bench.codec_run("BM_RawLimit"),
                                  swap))

    measures = [(wanted & {1, 2, 6}, "program and bare Qt windows", windows), (3 in wanted, "login", login),
                (4 in wanted, "publishing CPU", cpu), (5 in wanted, "latency", latency),
                (7 in wanted, "codec", codec)]
    if wanted & {1, 2, 6}:
        say("warming up: one untimed start of each program")
        try:
            bench.bare_window_run()
            bench.program_run(restart=False)
        except (BenchError, LaunchError) as exc:
            say("warm-up failed: %s" % exc)
    for r in range(args.rounds):
        say("round %d of %d (load %.1f)" % (r + 1, args.rounds, os.getloadavg()[0]))
        for on, what, measure in measures:
            if not on:
                continue
            try:
                measure(r % 2 == 1)
            except (BenchError, LaunchError, subprocess.SubprocessError, OSError, ValueError) as exc:
                # A round that fails is left out of its rows (their n shows it).
                say("round %d, %s: %s" % (r + 1, what, exc))

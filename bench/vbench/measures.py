"""The measured runs: the program and the bare references as separate processes, each
in a fresh home on the bench's display, against its services."""

import json
import os
import socket
import statistics
import subprocess
import time

from vesk.launcher import Child, read_line

from .base import (ACCOUNT, OUTAGE_S, PASSWORD, RECONNECT_S, SETTLE_S, TIMEOUT_S, WATCH_S, BenchError,
                   wait_until)
from .display import Display, load_xdriver, pixel

# Where the main window's room/publish button is, from the window's top left corner.
TOGGLE_X, TOGGLE_Y = 207, 445


def run_logged(argv, env, log_path, timeout):
    """Runs a measuring process to its end: its output returned, its errors in the log."""
    with open(log_path, "ab") as log:
        return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                              timeout=timeout)


def memory_kib(pid):
    """(VmRSS, Pss) of a process in KiB."""
    rss = pss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


class Bench:
    def __init__(self, args, services, top):
        self.args = args
        self.s = services
        self.build = args.build
        self.runs = 0
        self.display = Display(services.display)
        self.xd = load_xdriver(top, services.display)
        self.program = os.path.join(self.build, "app", "VeskPublisher")
        self.bare_window = os.path.join(self.build, "bench", "app", "vesk_bare_qt_window")
        self.bare_publish = os.path.join(self.build, "bench", "app", "vesk_bare_qt_publish")
        self.login_bench = os.path.join(self.build, "bench", "session", "vesk_login_bench")
        self.liveroom_bench = os.path.join(self.build, "bench", "liveroom", "vesk_liveroom_bench")
        self.net_bench = os.path.join(self.build, "bench", "net", "vesk_net_bench")
        for path in (self.program, self.bare_window, self.bare_publish, self.login_bench, self.liveroom_bench,
                     self.net_bench):
            if not os.access(path, os.X_OK):
                raise BenchError("%s is not built (run scripts/build.sh)" % path)

    # A fresh home for every process, so each starts without settings; the caches (font and
    # GStreamer plugin caches) are shared, as on a machine where programs ran before.
    def env(self, name):
        self.runs += 1
        home = os.path.join(self.s.root, "homes", "%03d-%s" % (self.runs, name))
        for sub in ("", "tmp", "config", "data", "runtime"):
            os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
        cache = os.path.join(self.s.root, "cache")
        os.makedirs(cache, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QT_", "XDG_", "LIVEROOM_", "VESK_", "DBUS_", "GST_"))}
        env.update({
            "HOME": home, "TMPDIR": os.path.join(home, "tmp"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": cache, "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "DISPLAY": self.s.display, "DBUS_SESSION_BUS_ADDRESS": self.s.session_bus, "QT_QPA_PLATFORM": "xcb",
            # Without a GPU, Qt's GLX integration loads Mesa's software renderer, which pins
            # itself to every core in turn at the first window: on a busy machine that waits
            # seconds for each busy core. The windows draw without OpenGL either way.
            "QT_XCB_GL_INTEGRATION": "none", "VESK_DEPLOY_INI": self.s.deploy_ini,
            "LIVEROOM_DEVICE_PROVIDER": "test", "LIVEROOM_TEST_DEVICES": "bench-tone=Bench tone:440:0.5",
        })
        return env, os.path.join(self.s.logs, "%03d-%s.log" % (self.runs, name))

    def launch_window(self, argv, name):
        env, log = self.env(name)
        self.display.reset()
        start = time.monotonic_ns()
        child = Child(name, argv, env=env, log_path=log, guard=False)
        try:
            shown = self.display.wait_shown(start, TIMEOUT_S)
        except BaseException:
            child.stop()
            raise
        return child, shown

    # -- rows 1, 2 and 6: the program as users run it, beside bare Qt programs --

    def bare_window_run(self):
        child, shown = self.launch_window([self.bare_window], "bare-window")
        try:
            time.sleep(SETTLE_S)
            rss, pss = memory_kib(child.pid)
        finally:
            child.stop()
        return {"start_ms": shown, "idle_rss": rss, "idle_pss": pss}

    def bare_publish_run(self):
        self.s.receiver.clear()
        child, _ = self.launch_window([self.bare_publish, "127.0.0.1:%d" % self.s.receiver.port], "bare-publish")
        try:
            wait_until(lambda: self.s.receiver.count() >= 10, TIMEOUT_S, "the bare pipeline's RTP")
            time.sleep(SETTLE_S)
            rss, pss = memory_kib(child.pid)
        finally:
            child.stop()
        return {"publish_rss": rss, "publish_pss": pss}

    def window_at(self, prefix):
        for title, x, y, w, h in self.xd.windows():
            if title.startswith(prefix):
                return x, y, w, h
        return None

    def click_until(self, x, y, cmd, since, what, tries=5):
        """Clicks until the chat service logs a request of cmd after index since."""
        for _ in range(tries):
            self.xd.click(x, y)
            answer = self.s.control({"op": "wait_requests", "cmd": cmd, "count": 1, "timeout_ms": 3000,
                                     "since": since})
            if answer.get("met"):
                return self.s.requests_since(cmd, since)[0]
        raise BenchError("clicking " + what + " sent nothing")

    def program_run(self, restart):
        since = self.s.last_request_index()
        child, shown = self.launch_window([self.program], "program")
        result = {"start_ms": shown}
        try:
            lx, ly, _, _ = wait_until(lambda: self.window_at("登录Veskdesk"), TIMEOUT_S, "the login window")
            # The login button is enabled once the program is connected: its blue, or its
            # lighter blue when the pointer rests on it.
            button = (lx + 187, ly + 274)
            wait_until(lambda: pixel(self.xd, *button) in ((72, 86, 255), (107, 119, 255)), TIMEOUT_S,
                       "the login button")
            self.xd.click(lx + 187, ly + 170)
            self.xd.type_text(ACCOUNT)
            self.xd.click(lx + 187, ly + 222)
            self.xd.type_text(PASSWORD)
            self.click_until(*button, 10, since, "the login button")
            mx, my, _, _ = wait_until(lambda: self.window_at("Veskdesk"), TIMEOUT_S, "the main window")
            time.sleep(SETTLE_S)
            result["idle_rss"], result["idle_pss"] = memory_kib(child.pid)

            toggle = (mx + TOGGLE_X, my + TOGGLE_Y)
            since = self.s.last_request_index()
            self.click_until(*toggle, 2084, since, "the room button")
            self.s.receiver.clear()
            wait_until(lambda: self.window_at("Veskdesk - 正在房间中"), TIMEOUT_S, "the room")
            since = self.s.last_request_index()
            self.click_until(*toggle, 2085, since, "the publish button")
            wait_until(lambda: self.s.receiver.count() >= 10, TIMEOUT_S, "the program's RTP")
            time.sleep(SETTLE_S)
            result["publish_rss"], result["publish_pss"] = memory_kib(child.pid)
            if restart:
                result.update(self.chat_restart())
        finally:
            child.stop()
        return result

    def chat_restart(self):
        """The chat service goes away and comes back on the same port with its sessions,
        as a restart of a server whose sessions outlive it would, while the program
        publishes."""
        # The longest RTP gap over the restart is compared with the longest in as long a
        # stretch just before it, which the stream must have run for.
        first = self.s.receiver.first()
        if first is None:
            raise BenchError("no RTP before the restart")
        history = 1.0 + OUTAGE_S + RECONNECT_S + 1.0 + WATCH_S
        time.sleep(max(0.0, first + history - time.monotonic()))
        since = self.s.last_request_index()
        down = time.monotonic()
        try:
            self.s.control({"op": "refuse", "on": True, "mode": "unlisten"})
            self.s.control({"op": "drop_connections"})
            time.sleep(OUTAGE_S)
        finally:
            # Whatever happened, the service listens again for the rounds that follow.
            self.s.control({"op": "refuse", "on": False, "mode": "unlisten"})
        port = self.s.chat.info["port"]

        def reachable():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(reachable, TIMEOUT_S, "the chat service to listen again", step=0.005)
        up = time.monotonic()
        answer = self.s.control({"op": "wait_requests", "cmd": 2084, "count": 1, "timeout_ms": 20000,
                                 "since": since})
        if not answer.get("met"):
            raise BenchError("the program did not join the room again after the restart")
        # The service stamps requests on the wall clock; moved onto the monotonic clock.
        request = self.s.requests_since(2084, since)[0]
        joined = request["time_ms"] / 1000.0 - time.time() + time.monotonic()
        # Publishing again: back in the room at the service, and the stream flowing from
        # then on (a program that stopped its stream counts from the stream's return).
        end = joined + WATCH_S
        time.sleep(max(0.0, end - time.monotonic()))
        flowing = self.s.receiver.flowing_since(joined, end)
        if flowing is None:
            raise BenchError("the program's RTP did not go on after the re-join")
        again = max(joined, flowing)
        start = down - 1.0
        gap = self.s.receiver.max_gap(start, end)
        length = end - start
        quiet = self.s.receiver.max_gap(start - length, start)
        return {"again_s": again - down, "down_s": up - down, "gap_ms": gap * 1000 if gap else None,
                "quiet_gap_ms": quiet * 1000 if quiet else None}

    # -- row 3 --

    def login_run(self, side):
        env, log = self.env("login-" + side)
        out = run_logged([self.login_bench, "--side=" + side, "--logins=%d" % self.args.logins], env, log, 300)
        values = [int(line.split()[1]) for line in out.stdout.decode().splitlines() if line.startswith("login_us")]
        if not values:
            raise BenchError("the login bench (%s) measured nothing; see %s" % (side, log))
        return statistics.median(values) / 1000.0

    # -- rows 4 and 5 --

    def publish_cpu_run(self, side):
        env, log = self.env("cpu-" + side)
        child = Child("publishing bench", [self.liveroom_bench, "--side=" + side], env=env, log_path=log,
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, guard=False)
        what = "the publishing bench (%s); see %s" % (side, log)
        try:
            if read_line(child.proc.stdout, TIMEOUT_S, what).strip() != b"ready":
                raise BenchError("%s did not start" % what)

            def sample():
                child.proc.stdin.write(b"cpu\n")
                _, cpu, mono = read_line(child.proc.stdout, TIMEOUT_S, what).split()
                return int(cpu), int(mono)
            cpu0, t0 = sample()
            time.sleep(self.args.cpu_seconds)
            cpu1, t1 = sample()
            child.proc.stdin.write(b"quit\n")
            child.proc.wait(30)
        finally:
            child.stop()
        return 100.0 * (cpu1 - cpu0) * 1000 / (t1 - t0)

    def latency_run(self, side, mode, bitrate):
        env, log = self.env("latency-%s-%d" % (side, mode))
        out = run_logged([self.liveroom_bench, "--side=" + side, "--latency-mode=%d" % mode,
                          "--bitrate=%d" % bitrate, "--markers=%d" % self.args.markers], env, log, 120)
        values, frame = [], None
        for line in out.stdout.decode().splitlines():
            if line.startswith("latency_us"):
                values.append(int(line.split()[1]))
            elif line.startswith("frame_ms"):
                frame = int(line.split()[1])
        if not values:
            raise BenchError("the latency bench (%s, mode %d) measured nothing; see %s" % (side, mode, log))
        return statistics.median(values) / 1000.0, frame

    # -- codec --

    def codec_run(self, name):
        env, log = self.env("codec")
        out_file = os.path.join(self.s.root, "codec-%d.json" % self.runs)
        out = run_logged([self.net_bench, "--benchmark_filter=^%s/1024$" % name, "--benchmark_min_time=0.5",
                          "--benchmark_out=" + out_file, "--benchmark_out_format=json"], env, log, 120)
        if out.returncode != 0:
            raise BenchError("the codec bench failed; see %s" % log)
        with open(out_file) as f:
            runs = json.load(f)["benchmarks"]
        return runs[0]["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[runs[0]["time_unit"]]

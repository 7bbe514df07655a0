#!/usr/bin/env python3
"""Runs every VeskPublisher benchmark and prints one table of ratios.

Each row measures the program (or its engine, or its session code) beside a bare
reference doing the least the same job needs, in separate processes that alternate
within each round (the order flips from round to round), several rounds, on a private
virtual display and the local services. A row's ratio is taken per round; the table
shows the median and the spread (min-max) over the rounds. Nothing is asserted: the
machine's load at the start and the end is printed with the table.

    bench/run.py [--build DIR] [--rounds N] [--rows 1,2,...] [--cpu-seconds S] [--markers N]
                 [--logins N] [--keep]

Needs the normal build (scripts/build.sh), Xvfb, and Debian's python3 with the modules
the local services use. Python standard library only.
"""

import argparse
import configparser
import ctypes
import importlib.util
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE_PYTHON = "/usr/bin/python3"
ACCOUNT, PASSWORD = "13800000001", "123456"
LATENCY_MODES = [("NORMAL", 0, 48000), ("NORMAL2", 2, 48000), ("LOW", 1, 32000), ("LOW2", 3, 8000)]
SETTLE_S = 3.0
OUTAGE_S = 1.0
# After the re-join, how long the stream is watched; a longer silence than STALL_S in it
# means the stream stopped (an Opus encoder with DTX sends at least every 400 ms).
WATCH_S = 2.0
STALL_S = 0.5
# The program's wait before it reconnects to the chat service.
RECONNECT_S = 3.0
TIMEOUT_S = 30.0
# The display and the bus get SIGTERM if the bench dies without stopping them (the
# programs on the display end with it; the local services end with their standard input).
# Not used for measured programs: setpriv's own start would count in their start time.
ORPHAN_GUARD = ["setpriv", "--pdeathsig", "TERM", "--"] if shutil.which("setpriv") else []


def say(text):
    print("bench: " + text, file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


class Stopped(BaseException):
    """SIGTERM or SIGHUP: unwinds like Ctrl+C, so every started process is stopped."""


def stop_on_signal(number, _frame):
    raise Stopped(signal.Signals(number).name)


def read_line(stream, timeout, what):
    """One line from an unbuffered pipe, within timeout seconds."""
    ready, _, _ = select.select([stream], [], [], timeout)
    line = stream.readline() if ready else b""
    if not line.endswith(b"\n"):
        raise BenchError("no answer from " + what)
    return line


def wait_until(predicate, timeout, what, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise BenchError("timed out waiting for " + what)
        time.sleep(step)


# ---- Processes -------------------------------------------------------------------------------

class Child:
    """A child process in a process group of its own, stopped by its group id."""

    def __init__(self, argv, env, log_path, stdin=subprocess.DEVNULL, stdout=None):
        self.log = open(log_path, "ab")
        try:
            # Unbuffered, so that select() sees what readline() has not taken yet.
            self.proc = subprocess.Popen(argv, env=env, stdin=stdin,
                                         stdout=stdout if stdout else self.log, stderr=self.log, bufsize=0,
                                         start_new_session=True)
        except BaseException:
            self.log.close()
            raise
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=5.0):
        if self.alive():
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe:
                pipe.close()
        self.log.close()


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


# ---- The virtual display, watched from outside -----------------------------------------------

CREATE_NOTIFY, DESTROY_NOTIFY, MAP_NOTIFY = 16, 17, 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
DAMAGE_REPORT_NON_EMPTY = 3


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


class Display:
    """An X client that sees every top-level window the programs create, map and draw into.

    A window counts as shown when the first pixels are drawn into it after it was mapped
    (X DAMAGE), at the server's own time stamp: the moment a person could see it.
    """

    def __init__(self, name):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.damage = ctypes.CDLL("libXdamage.so.1")
        x11 = self.x11
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        self.damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                      ctypes.POINTER(ctypes.c_int)]
        self.damage.XDamageCreate.restype = ctypes.c_ulong
        self.damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        # Windows may vanish before a damage object is made for them: errors are ignored.
        self._on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x11.XSetErrorHandler(self._on_error)
        self.dpy = x11.XOpenDisplay(name.encode())
        if not self.dpy:
            raise BenchError("cannot open display " + name)
        self.root = x11.XDefaultRootWindow(self.dpy)
        base, error = ctypes.c_int(), ctypes.c_int()
        if not self.damage.XDamageQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(error)):
            raise BenchError("the X server has no DAMAGE extension")
        self.damage_event = base.value
        x11.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY_MASK)
        x11.XSync(self.dpy, 0)
        self.mapped = set()
        self.shown = {}  # window -> (server ms, our monotonic ms)

    def reset(self):
        self.drain(0)
        self.mapped.clear()
        self.shown.clear()

    def drain(self, timeout):
        """Handles the events that come within timeout seconds (at least those queued)."""
        fd = self.x11.XConnectionNumber(self.dpy)
        deadline = time.monotonic() + timeout
        event = XEvent()
        while True:
            while self.x11.XPending(self.dpy):
                self.x11.XNextEvent(self.dpy, ctypes.byref(event))
                self._handle(event, time.monotonic_ns() / 1e6)
            left = deadline - time.monotonic()
            if left <= 0:
                return
            select.select([fd], [], [], left)

    def _handle(self, event, received_ms):
        raw = bytes(event)
        kind = int.from_bytes(raw[0:4], "little")
        window = int.from_bytes(raw[40:48], "little")
        if kind == CREATE_NOTIFY:
            self.damage.XDamageCreate(self.dpy, window, DAMAGE_REPORT_NON_EMPTY)
            self.x11.XFlush(self.dpy)
        elif kind == MAP_NOTIFY:
            self.mapped.add(window)
        elif kind == DESTROY_NOTIFY:
            self.mapped.discard(window)
        elif kind == self.damage_event:
            drawable = int.from_bytes(raw[32:40], "little")
            stamp = int.from_bytes(raw[56:64], "little")
            if drawable in self.mapped and drawable not in self.shown:
                self.shown[drawable] = (stamp, received_ms)

    def wait_shown(self, start_ns, timeout):
        """Milliseconds from start_ns to the first window drawn after it was mapped."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.drain(0.05)
            for stamp, received in self.shown.values():
                start_ms = start_ns / 1e6
                # The server's stamp is on the same monotonic clock in whole milliseconds;
                # it does not include the time this process took to read the event.
                server = stamp - (int(start_ms) & 0xFFFFFFFF)
                late = received - start_ms
                return server if 0 <= server <= late + 1 else late
        raise BenchError("no window was shown within %.0f s" % timeout)


def load_xdriver(display_name):
    """The X driver of the end-to-end tests: window list, clicks and typing through XTEST."""
    os.environ["DISPLAY"] = display_name
    path = os.path.join(TOP, "tests", "e2e", "xdriver.py")
    found = importlib.util.spec_from_file_location("xdriver", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def pixel(xd, x, y):
    """(r, g, b) of one screen pixel."""
    image = xd.x11.XGetImage(xd.display, xd.root, x, y, 1, 1, 0xFFFFFFFF, 2)
    if not image:
        return None
    data = ctypes.string_at(image.contents.data, 4)
    return data[2], data[1], data[0]


# ---- Local services ---------------------------------------------------------------------------

class Receiver:
    """The media server's address: counts RTP packets and keeps their arrival times."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.arrivals = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                self.sock.recv(65536)
            except OSError:
                continue
            with self.lock:
                self.arrivals.append(time.monotonic())

    def clear(self):
        with self.lock:
            self.arrivals = []

    def count(self):
        with self.lock:
            return len(self.arrivals)

    def times(self, start, end):
        with self.lock:
            return [t for t in self.arrivals if start <= t <= end]

    def first(self):
        with self.lock:
            return self.arrivals[0] if self.arrivals else None

    def max_gap(self, start, end):
        times = self.times(start, end)
        if len(times) < 2:
            return None
        return max(b - a for a, b in zip(times, times[1:]))

    def flowing_since(self, start, end):
        """The arrival from which the stream runs without a pause over STALL_S up to end,
        counted from start; None when it is not flowing at end."""
        times = self.times(start, end)
        if not times or end - times[-1] > STALL_S:
            return None
        since = times[0]
        for a, b in zip(times, times[1:]):
            if b - a > STALL_S:
                since = b
        return since

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class Services:
    """Xvfb, the local chat and web services and the media receiver, for the whole run."""

    def __init__(self, root):
        self.root = root
        self.children = []
        self.log_files = []
        self.receiver = None
        self.state = os.path.join(root, "services")
        os.makedirs(self.state, mode=0o700)
        self.logs = os.path.join(root, "logs")
        os.makedirs(self.logs)
        try:
            self.display = self._start_xvfb()
            self.session_bus = self._start_session_bus()
            self.chat = self._start_service("chatserver.py", "chat")
            self.web = self._start_service("webserver.py", "web")
            self.receiver = Receiver()
            self.deploy_ini = self.chat["deploy_ini"]
            self._set_media_address()
        except BaseException:
            self.close()
            raise

    def _log(self, name):
        log = open(os.path.join(self.logs, name), "ab")
        self.log_files.append(log)
        return log

    def _start_xvfb(self):
        read, write = os.pipe()
        # -noreset: the server would reset each time its last client has gone, between two
        # alternating processes, and a process connecting just then could not start.
        argv = ORPHAN_GUARD + ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                               "-noreset"]
        log = self._log("xvfb.log")
        try:
            proc = subprocess.Popen(argv, pass_fds=[write], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)
        finally:
            os.close(write)
        self.children.append(("Xvfb", proc))
        # The number comes with a line break, maybe in two writes; the pipe stays open
        # until both are read, or the server stops on the broken pipe.
        number, deadline = b"", time.monotonic() + TIMEOUT_S
        try:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(read, 64) if ready else b""
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(read)
        number = number.decode().strip()
        if not number:
            raise BenchError("Xvfb did not start")
        return ":" + number

    def _start_session_bus(self):
        """A D-Bus session bus, as a desktop session has: without one, Qt looks for a bus to
        start on the display and may wait for it at a window's first show."""
        log = self._log("dbus.log")
        proc = subprocess.Popen(ORPHAN_GUARD + ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                "--print-address"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                start_new_session=True)
        self.children.append(("D-Bus", proc))
        ready, _, _ = select.select([proc.stdout], [], [], TIMEOUT_S)
        address = proc.stdout.readline().decode().strip() if ready else ""
        if not address:
            raise BenchError("the D-Bus session bus did not start")
        return address

    def _start_service(self, script, name):
        argv = [SERVICE_PYTHON, os.path.join(TOP, "devserver", script), "--state-dir", self.state, "--watch-stdin"]
        log = self._log(name + ".log")
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                start_new_session=True)
        self.children.append((name, proc))
        ready, _, _ = select.select([proc.stdout], [], [], 120)
        line = proc.stdout.readline() if ready else b""
        try:
            info = json.loads(line)
        except ValueError:
            info = {}
        if not info.get("ready"):
            raise BenchError("the %s service did not start; see %s" % (name, log.name))
        return info

    def _set_media_address(self):
        ini = configparser.ConfigParser(interpolation=None)
        ini.optionxform = str
        ini.read(self.deploy_ini, encoding="utf-8")
        if not ini.has_section("media"):
            ini.add_section("media")
        ini.set("media", "server_host", "127.0.0.1")
        ini.set("media", "server_port", str(self.receiver.port))
        with open(self.deploy_ini, "w", encoding="utf-8") as f:
            ini.write(f, space_around_delimiters=False)

    def control(self, request, timeout=20.0):
        # A waiting request holds the answer back for up to its own time out.
        timeout = max(timeout, request.get("timeout_ms", 0) / 1000.0 + 10.0)
        with socket.create_connection(("127.0.0.1", self.chat["control_port"]), timeout=timeout) as s:
            s.sendall((json.dumps(request) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data)
        if not answer.get("ok"):
            raise BenchError("chat service: %s" % answer.get("error"))
        return answer

    def requests_since(self, cmd, since):
        # wait_requests lists what it found before it waited: asked again.
        return self.control({"op": "requests", "cmd": cmd, "since": since})["requests"]

    def last_request_index(self):
        requests = self.control({"op": "requests"})["requests"]
        return requests[-1]["index"] if requests else 0

    def close(self):
        if self.receiver:
            self.receiver.close()
            self.receiver = None
        for _, proc in reversed(self.children):
            if proc.stdin:
                proc.stdin.close()
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            if proc.stdout:
                proc.stdout.close()
        self.children = []
        for log in self.log_files:
            log.close()
        self.log_files = []


# ---- The bench -------------------------------------------------------------------------------

class Bench:
    def __init__(self, args, services):
        self.args = args
        self.s = services
        self.build = args.build
        self.runs = 0
        self.display = Display(services.display)
        self.xd = load_xdriver(services.display)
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
        child = Child(argv, env, log)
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
        port = self.s.chat["port"]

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
        child = Child([self.liveroom_bench, "--side=" + side], env, log, stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE)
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


# Where the main window's room/publish button is, from the window's top left corner.
TOGGLE_X, TOGGLE_Y = 207, 445


# ---- Rounds and the table -------------------------------------------------------------------

class Row:
    def __init__(self, key, title, unit, fmt, note):
        self.key, self.title, self.unit, self.fmt, self.note = key, title, unit, fmt, note
        self.program, self.reference = [], []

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


def make_rows(markers):
    rows = [
        Row("start", "1  start to login window shown", "ms", "%.0f",
            "from the start to the first pixels drawn into the mapped login window (X DAMAGE seen from an outside "
            "X client, server time) / the same for a bare Qt program's empty QMainWindow of that size; both xcb "
            "under Xvfb with a session bus and without GLX, the program against the local chat and web services"),
        Row("idle_rss", "2a idle RSS after login", "MiB", "%.1f",
            "VmRSS %.0f s after the main window shows (logged in through XTEST like a user; engine up, not in a "
            "room) / the bare Qt window %.0f s after it shows" % (SETTLE_S, SETTLE_S)),
        Row("idle_pss", "2b idle PSS after login", "MiB", "%.1f", "as 2a, with Pss from smaps_rollup"),
        Row("publish_rss", "2c RSS while publishing", "MiB", "%.1f",
            "VmRSS %.0f s after the program's RTP reaches the receiver (room entered and publishing started "
            "through XTEST) / a bare Qt window publishing row 4's bare pipeline to the same receiver" % SETTLE_S),
        Row("publish_pss", "2d PSS while publishing", "MiB", "%.1f", "as 2c, with Pss from smaps_rollup"),
        Row("login", "3  login round trip", "ms", "%.2f",
            "VeskManager::Login to sigVeskOnLoginResponse, connected a moment before (request layer, connection "
            "thread, codec, log file) / one RSA encryption of the same message, sent with its headers on a "
            "blocking socket, whole answer read; same chat service and a fresh connection for both, so the "
            "service's work is the same; median of each process's logins after a first one"),
        Row("cpu", "4  publishing CPU (NORMAL2, 48 kbps)", "%", "%.2f",
            "process CPU time (getrusage, all threads) over the same wall time, after a second of publishing a "
            "test tone: the engine / the same pipeline from one launch line with its bus read on a thread"),
    ]
    for name, mode, bitrate in LATENCY_MODES:
        rows.append(Row("latency-%d" % mode, "5  capture to RTP out, %s (%d kbps)" % (name, bitrate // 1000), "ms",
                        "%.1f", None))
    rows[-4].note = (
        "capture silent but for %d tone bursts, each starting a 10 ms capture buffer: from the time the test "
        "device hands that buffer over (its first sample's clock time; a sound card adds its period) to the "
        "kernel receive time on loopback of the first RTP packet whose decoded audio carries the burst, so "
        "processing, Opus frame and look-ahead, payloading and send / the same for the bare pipeline; bursts "
        "fall on every position within a frame; median per process" % markers)
    rows += [
        Row("again", "6a chat restart to publishing again", "s", "%.2f",
            "while the program publishes, the chat service drops every connection and stops listening for "
            "%.1f s, then listens again with its sessions (to a client, a restart that keeps them): from the "
            "drop to publishing again, that is the program's re-join request has reached the service and its "
            "RTP reaches the receiver from then on without a pause over %.1f s for %.0f s (a stream that "
            "stopped counts from its return) / from the drop to the first connect the service accepts, the "
            "least any client can take (a bare re-join adds one loopback round trip, about a millisecond: "
            "row 3). The program waits %.0f s before it reconnects, which Qt may fire up to 5 %% early"
            % (OUTAGE_S, STALL_S, WATCH_S, RECONNECT_S)),
        Row("gap", "6b RTP gap over the chat restart", "ms", "%.0f",
            "longest gap between the program's RTP packets at the receiver from 1 s before the drop to %.0f s "
            "after the re-join / the longest in as long a stretch just before that (1.0: the audio went on)"
            % WATCH_S),
        Row("codec", "7  codec pack+unpack, 1 KiB body", "us", "%.2f",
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
        except BenchError as exc:
            say("warm-up failed: %s" % exc)
    for r in range(args.rounds):
        say("round %d of %d (load %.1f)" % (r + 1, args.rounds, os.getloadavg()[0]))
        for on, what, measure in measures:
            if not on:
                continue
            try:
                measure(r % 2 == 1)
            except (BenchError, subprocess.SubprocessError, OSError, ValueError) as exc:
                # A round that fails is left out of its rows (their n shows it).
                say("round %d, %s: %s" % (r + 1, what, exc))


def print_table(rows, args, load_start, load_end, started):
    header = ["row", "program", "reference", "ratio", "min-max", "n"]
    lines = [row.cells() for row in rows if int(row.title.split()[0][0]) in args.rows]
    widths = [max(len(x) for x in col) for col in zip(header, *lines)]
    fmt = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    print("VeskPublisher benchmarks: %d rounds of alternating separate processes, %s, %d CPUs" %
          (args.rounds, time.strftime("%Y-%m-%d %H:%M"), os.cpu_count()))
    print("load average (1/5/15 min): %.1f/%.1f/%.1f at the start, %.1f/%.1f/%.1f at the end; %.0f min" %
          (*load_start, *load_end, (time.monotonic() - started) / 60))
    print(fmt(header))
    print(fmt(["-" * w for w in widths]))
    for cells in lines:
        print(fmt(cells))
    print("ratio = program / reference per round; the table shows the medians over the rounds and the ratios' "
          "min-max.")
    print("notes:")
    for row in rows:
        if row.note and int(row.title.split()[0][0]) in args.rows:
            print("  %s: %s" % (row.title.split()[0], row.note))
    frames = ["%s %s ms" % (row.title.split(",")[1].split()[0], row.frames) for row in rows
              if getattr(row, "frames", None)]
    if frames:
        print("  5: the engine's Opus frame length: " + ", ".join(frames))


def main(argv):
    about = __doc__.split("\n\n")
    p = argparse.ArgumentParser(description="\n\n".join(about[:2]), epilog=about[3],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.environ.get("VESK_BUILD_DIR", os.path.join(TOP, "build")),
                   help="the normal build's folder (default: $VESK_BUILD_DIR or build/)")
    p.add_argument("--rounds", type=int, default=5, help="rounds of each measure (default: 5)")
    p.add_argument("--rows", default="1,2,3,4,5,6,7", help="which rows to run, e.g. 1,2,6")
    p.add_argument("--cpu-seconds", type=float, default=10.0, help="measured publishing time per process")
    p.add_argument("--markers", type=int, default=8, help="bursts per latency process")
    p.add_argument("--logins", type=int, default=15, help="measured logins per login process")
    p.add_argument("--keep", action="store_true", help="keep the logs and homes of the run")
    args = p.parse_args(argv)
    try:
        args.rows = sorted({int(x) for x in args.rows.split(",")})
    except ValueError:
        args.rows = []
    if not args.rows or not set(args.rows) <= set(range(1, 8)):
        p.error("--rows takes numbers from 1 to 7, e.g. 1,2,6")
    if args.rounds < 1:
        p.error("--rounds takes a number above 0")
    args.build = os.path.abspath(args.build)

    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    started = time.monotonic()
    load_start = os.getloadavg()
    root = tempfile.mkdtemp(prefix="vesk-bench-")
    services = None
    try:
        services = Services(root)
        bench = Bench(args, services)
        rows = make_rows(args.markers)
        run_rounds(bench, rows, args)
        print_table(rows, args, load_start, os.getloadavg(), started)
    except BenchError as exc:
        say("stopped: %s (logs in %s)" % (exc, os.path.join(root, "logs")))
        args.keep = True
        return 1
    except (KeyboardInterrupt, Stopped) as exc:
        say("interrupted (%s); stopping what was started" % (str(exc) or "Ctrl+C"))
        return 130
    finally:
        # A second Ctrl+C must not cut the clean-up short.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        if services:
            services.close()
        if args.keep:
            say("logs and homes kept in " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

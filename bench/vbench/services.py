"""What every run of the bench shares: a virtual display, a D-Bus session bus, the local
chat and web services (started by devserver's launcher) and a receiver at the media
server's address."""

import os
import select
import socket
import subprocess
import threading
import time

from vesk import launcher

from .base import STALL_S, TIMEOUT_S, BenchError

# The first start of a service makes its keys and generates its message classes.
SERVICE_TIMEOUT_S = 120.0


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
    """Xvfb, the session bus, the local chat and web services and the media receiver, for
    the whole run. The display and the bus get SIGTERM if the bench dies without stopping
    them (the programs on the display end with it; the services end with their standard
    input)."""

    def __init__(self, root):
        self.root = root
        self.children = []
        self.receiver = None
        self.state = os.path.join(root, "services")
        os.makedirs(self.state, mode=0o700)
        self.logs = os.path.join(root, "logs")
        os.makedirs(self.logs)
        try:
            self.display = self._start_xvfb()
            self.session_bus = self._start_session_bus()
            self.chat = self._start_service("chat service", "chatserver.py", "chat.log")
            self._start_service("web services", "webserver.py", "web.log")
            self.receiver = Receiver()
            self.deploy_ini = launcher.set_media_address(self.state, "127.0.0.1", self.receiver.port)
        except BaseException:
            self.close()
            raise

    def _log(self, name):
        return os.path.join(self.logs, name)

    def _start_xvfb(self):
        read, write = os.pipe()
        # -noreset: the server would reset each time its last client has gone, between two
        # alternating processes, and a process connecting just then could not start.
        argv = ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"]
        try:
            self.children.append(launcher.Child("Xvfb", argv, log_path=self._log("xvfb.log"), pass_fds=[write]))
        finally:
            os.close(write)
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
        bus = launcher.Child("D-Bus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"],
                             log_path=self._log("dbus.log"), stdout=subprocess.PIPE)
        self.children.append(bus)
        ready, _, _ = select.select([bus.proc.stdout], [], [], TIMEOUT_S)
        address = bus.proc.stdout.readline().decode().strip() if ready else ""
        if not address:
            raise BenchError("the D-Bus session bus did not start")
        return address

    def _start_service(self, name, script, log_name):
        log = self._log(log_name)
        try:
            service = launcher.Service(name, script, self.state, log, timeout=SERVICE_TIMEOUT_S)
        except launcher.LaunchError as exc:
            raise BenchError("%s; see %s" % (exc, log)) from None
        self.children.append(service)
        return service

    def control(self, request, timeout=20.0):
        answer = self.chat.control(request, timeout)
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
        launcher.stop_all(self.children, 10.0)
        self.children = []

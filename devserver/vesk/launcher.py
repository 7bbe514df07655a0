"""Starting and stopping the local services, and other children, from Python: the run
command (devserver/launch.py), the benchmarks and the services' own tests use it. Standard
library only, so that any python3 can load it; the services themselves run under Debian's.
"""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import time

from . import deployini

DEVSERVER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Debian's interpreter: it has the modules the services use (protobuf, cryptography).
SERVICE_PYTHON = "/usr/bin/python3"
# A guarded child gets SIGTERM when the process that started it dies, however it dies.
ORPHAN_GUARD = ["setpriv", "--pdeathsig", "TERM", "--"] if shutil.which("setpriv") else []


class LaunchError(Exception):
    """A child that did not become ready; ended: it ended by itself (else it timed out)."""

    def __init__(self, text, ended=False):
        super().__init__(text)
        self.ended = ended


class Child:
    """A child process in a process group of its own, stopped through its group.

    guard: the child gets SIGTERM when this process dies (ORPHAN_GUARD). Left off for
    measured programs: setpriv's own start would count in their start time.
    """

    def __init__(self, name, argv, env=None, log_path=None, stdin=subprocess.DEVNULL, stdout=None,
                 pass_fds=(), guard=True):
        self.name = name
        self.log = open(log_path, "ab") if log_path else None
        try:
            # Unbuffered, so that select() sees what readline() has not taken yet.
            self.proc = subprocess.Popen((ORPHAN_GUARD if guard else []) + list(argv), env=env, stdin=stdin,
                                         stdout=stdout if stdout else self.log, stderr=self.log, bufsize=0,
                                         start_new_session=True, pass_fds=pass_fds)
        except BaseException:
            if self.log:
                self.log.close()
            raise
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def signal(self, number):
        try:
            os.killpg(self.pid, number)
        except ProcessLookupError:
            pass

    def finish(self, deadline):
        """Waits until deadline (monotonic) for the end, then kills the group; closes the pipes."""
        try:
            self.proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.signal(signal.SIGKILL)
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe:
                pipe.close()
        if self.log:
            self.log.close()
            self.log = None

    def stop(self, grace=5.0):
        if self.alive():
            self.signal(signal.SIGTERM)
        self.finish(time.monotonic() + grace)


def stop_all(children, grace=5.0):
    """SIGTERM to every child at once, the last started first; SIGKILL to what outlives grace."""
    for child in reversed(children):
        if child.alive():
            child.signal(signal.SIGTERM)
    deadline = time.monotonic() + grace
    for child in reversed(children):
        child.finish(deadline)


def read_line(stream, timeout, what):
    """One line from an unbuffered pipe, within timeout seconds."""
    ready, _, _ = select.select([stream], [], [], timeout)
    line = stream.readline() if ready else b""
    if not line.endswith(b"\n"):
        raise LaunchError("no answer from " + what)
    return line


class Service(Child):
    """The chat service (chatserver.py) or the web services (webserver.py) of devserver/.

    Started with --watch-stdin, so it ends with this process however that ends; ready once
    it prints its ready object, which info then holds. Without log_path its log goes to
    this process's standard error.
    """

    def __init__(self, name, script, state_dir, log_path, port=0, extra=(), timeout=60.0):
        argv = [SERVICE_PYTHON, os.path.join(DEVSERVER, script), "--state-dir", state_dir, "--port", str(port),
                "--watch-stdin", *extra]
        super().__init__(name, argv, log_path=log_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            line = self._ready_line(timeout)
            try:
                self.info = json.loads(line) if line else {}
            except ValueError:
                self.info = {}
            if not isinstance(self.info, dict) or not self.info.get("ready"):
                if self._closed_output:
                    # Its output closed as it ended; a moment for it to be gone, so a start
                    # that failed is not reported as one that timed out.
                    try:
                        self.proc.wait(2.0)
                    except subprocess.TimeoutExpired:
                        pass
                ended = not self.alive()
                raise LaunchError("the %s %s" % (name, "ended before it was ready" if ended
                                                  else "was not ready within %.0fs" % timeout), ended)
        except BaseException:
            self.stop()
            raise
        self.ready_line = line.decode(errors="replace").strip()
        if log_path:
            # The ready line in the log too, as the service's own record of its start.
            with open(log_path, "ab") as log:
                log.write(line)

    def _ready_line(self, timeout):
        deadline = time.monotonic() + timeout
        line = b""
        self._closed_output = False
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], min(0.2, max(0.0, deadline - time.monotonic())))
            if ready:
                chunk = self.proc.stdout.readline()
                if not chunk:
                    self._closed_output = True
                    break
                line += chunk
            elif not self.alive():
                break
        return line

    def control(self, request, timeout=20.0):
        """One request on the JSON-lines control port; its answer (ok or not)."""
        # A waiting request holds the answer back for up to its own time-out.
        timeout = max(timeout, request.get("timeout_ms", 0) / 1000.0 + 10.0)
        with socket.create_connection(("127.0.0.1", self.info["control_port"]), timeout=timeout) as s:
            s.sendall((json.dumps(request) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)


class RtpReceiverService(Child):
    """devserver/rtpreceiver.py on the media server's address; its reports go to stdout
    (inherited unless stdout is given). info holds its listening line."""

    def __init__(self, host, port, ready_file, ogg=None, log_path=None, timeout=60.0):
        argv = [SERVICE_PYTHON, os.path.join(DEVSERVER, "rtpreceiver.py"), "--host", host, "--port", str(port),
                "--ready-file", ready_file]
        if ogg:
            argv += ["--ogg", ogg]
        try:
            os.remove(ready_file)
        except FileNotFoundError:
            pass
        # Without a log, its reports go to this process's standard output as they come.
        super().__init__("RTP receiver", argv, log_path=log_path)
        try:
            text = self._ready_text(ready_file, timeout)
            if not text:
                ended = not self.alive()
                raise LaunchError("the RTP receiver %s" % ("ended before it was ready" if ended
                                                            else "was not ready within %.0fs" % timeout), ended)
            self.info = json.loads(text)
        except BaseException:
            self.stop()
            raise
        self.ready_text = text.strip()

    def _ready_text(self, ready_file, timeout):
        deadline = time.monotonic() + timeout
        text = ""
        while not text and self.alive() and time.monotonic() < deadline:
            time.sleep(0.1)
            try:
                with open(ready_file, encoding="utf-8") as f:
                    text = f.read()
            except FileNotFoundError:
                pass
        return text


def set_media_address(state_dir, host, port):
    """Points the programs at the media receiver in STATE_DIR/deploy.ini; its path."""
    return deployini.merge(state_dir, {"media/server_host": host, "media/server_port": str(port)})

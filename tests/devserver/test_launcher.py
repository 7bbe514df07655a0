#!/usr/bin/python3
"""Checks of devserver's launcher: a failed start and a stopped or killed launcher leave no
service running, and a service that ends is reported with its status."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LAUNCH = os.path.join(SOURCE, "devserver", "launch.py")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "devserver"))
from vesk import launcher  # noqa: E402

# The first start makes the services' keys.
START_TIMEOUT = 120.0
STOP_TIMEOUT = 20.0


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for what matters here; its parent (not this process) reaps it.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pids, timeout=STOP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while any(running(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [p for p in pids if running(p)]


def taken_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


class LauncherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.state = os.path.join(cls.tmp.name, "state")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_a_service_that_cannot_listen_is_reported_as_ended(self):
        with taken_port() as busy:
            log = os.path.join(self.tmp.name, "busy.log")
            with self.assertRaises(launcher.LaunchError) as caught:
                launcher.Service("chat service", "chatserver.py", self.state, log, port=busy.getsockname()[1],
                                 timeout=START_TIMEOUT)
        self.assertTrue(caught.exception.ended)
        self.assertIn("ended before it was ready", str(caught.exception))

    def launch(self, *extra):
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        ready = os.path.join(folder, "ready")
        proc = subprocess.Popen([sys.executable, LAUNCH, "--state-dir", self.state, "--logs",
                                 os.path.join(folder, "logs"), "--chat-port", "0", "--web-port", "0", "--media",
                                 "127.0.0.1:0", "--ready-file", ready, *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.end, proc)
        deadline = time.monotonic() + 3 * START_TIMEOUT
        while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(ready), proc.poll())
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(proc.pid)], stdout=subprocess.PIPE,
                                  text=True, check=True).stdout.split()
        self.assertEqual(len(children), 3)
        return proc, ready, [int(p) for p in children]

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def test_stopping_the_launcher_stops_every_service(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                proc, ready, children = self.launch()
                proc.send_signal(number)
                self.assertEqual(proc.wait(STOP_TIMEOUT), 0)
                self.assertEqual(wait_gone(children), [])
                self.assertFalse(os.path.exists(ready))

    def test_a_killed_launcher_leaves_no_service_behind(self):
        proc, _, children = self.launch()
        proc.kill()
        proc.wait()
        self.assertEqual(wait_gone(children), [])

    def test_a_service_that_ends_is_reported_with_its_status(self):
        proc, _, children = self.launch("--stop-when-one-ends")
        os.kill(children[0], signal.SIGKILL)
        self.assertEqual(proc.wait(STOP_TIMEOUT), 128 + signal.SIGKILL)
        output = proc.stdout.read()
        self.assertIn("run: the chat service ended unexpectedly (status 137)", output)
        self.assertEqual(wait_gone(children), [])


if __name__ == "__main__":
    unittest.main()

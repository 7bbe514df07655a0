"""What every part of the benchmark runner shares: messages, errors, waiting, timings."""

import signal
import sys
import time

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


def say(text):
    print("bench: " + text, file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


class Stopped(BaseException):
    """SIGTERM or SIGHUP: unwinds like Ctrl+C, so every started process is stopped."""


def stop_on_signal(number, _frame):
    raise Stopped(signal.Signals(number).name)


def wait_until(predicate, timeout, what, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise BenchError("timed out waiting for " + what)
        time.sleep(step)

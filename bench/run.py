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
the local services use. Python standard library only; its parts are in bench/vbench/,
the service launcher it shares with the run command in devserver/vesk/launcher.py.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Keep the source tree free of __pycache__ folders.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(TOP, "devserver"))

from vbench.base import BenchError, Stopped, say, stop_on_signal  # noqa: E402
from vbench.measures import Bench  # noqa: E402
from vbench.rows import make_rows, run_rounds  # noqa: E402
from vbench.services import Services  # noqa: E402
from vbench.table import print_table  # noqa: E402
from vesk.launcher import LaunchError  # noqa: E402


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
        bench = Bench(args, services, TOP)
        rows = make_rows(args.markers)
        run_rounds(bench, rows, args)
        print_table(rows, args, load_start, os.getloadavg(), started)
    except (BenchError, LaunchError) as exc:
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

#!/usr/bin/env python3
"""Starts the local services for a run of the program and keeps them until stopped.

The chat service, the web services (update configuration and patches, upload host,
feedback endpoint, IP echo) and the RTP receiver on the media server's address, in one
state folder; each service's log in LOGS/<script>.log, the receiver's reports on standard
output. Once all are ready it writes READY_FILE. SIGTERM, SIGINT or SIGHUP stops them all;
a service that ends by itself is reported (with --stop-when-one-ends the others are
stopped then, too). Standard library only.

    devserver/launch.py --state-dir DIR --logs DIR --chat-port P --web-port P
                        --media HOST:PORT [--ogg FILE] --ready-file FILE
"""

import argparse
import os
import signal
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vesk import launcher  # noqa: E402


class Stopped(BaseException):
    pass


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--state-dir", required=True, help="keys, certificates, deploy.ini")
    p.add_argument("--logs", required=True, help="folder of the services' logs")
    p.add_argument("--chat-port", type=int, default=8080)
    p.add_argument("--web-port", type=int, default=8443)
    p.add_argument("--media", default="127.0.0.1:5004", help="HOST:PORT of the RTP receiver")
    p.add_argument("--ogg", help="where the receiver keeps the received audio")
    p.add_argument("--ready-file", required=True, help="written once every service is ready")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds each service may take to be ready")
    p.add_argument("--stop-timeout", type=float, default=5.0, help="seconds the services get to stop")
    p.add_argument("--prefix", default="run", help="in front of every message")
    p.add_argument("--stop-when-one-ends", action="store_true")
    args = p.parse_args(argv)
    host, _, port = args.media.rpartition(":")
    if not host or not port.isdigit():
        p.error("--media takes HOST:PORT")
    args.media_host, args.media_port = host, int(port)
    return args


def ignore_signals():
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)


def shell_status(returncode):
    """An exit status as the shell shows it: 128 + N for a process ended by signal N."""
    return 128 - returncode if returncode < 0 else returncode


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    def say(text):
        print("%s: %s" % (args.prefix, text), flush=True)

    def shown(path):
        return os.path.relpath(path, top) if path.startswith(top + os.sep) else path

    def stop(number, _frame):
        # A second signal must not cut the stopping short.
        ignore_signals()
        raise Stopped(number)

    # A signal ignored at the start stays ignored: started in the background, Ctrl+C is
    # for the one who started us, who then stops us with SIGTERM.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, stop)
    os.makedirs(args.logs, exist_ok=True)
    try:
        os.remove(args.ready_file)
    except FileNotFoundError:
        pass
    children = []
    status = 0
    try:
        # The web services start after the chat service is up: each merges its own keys
        # into the same deploy.ini.
        for name, script, port, address in (
                ("chat service", "chatserver.py", args.chat_port, "127.0.0.1:%d" % args.chat_port),
                ("web services", "webserver.py", args.web_port, "https://127.0.0.1:%d" % args.web_port)):
            log = os.path.join(args.logs, script[:-3] + ".log")
            # Emptied here, so a ready line of an earlier run is never seen.
            open(log, "wb").close()
            say("starting the %s on %s" % (name, address))
            try:
                service = launcher.Service(name, script, args.state_dir, log, port=port, timeout=args.timeout)
            except launcher.LaunchError as exc:
                if not exc.ended:
                    say("%s; see %s" % (exc, shown(log)))
                    return 1
                say("%s; the end of %s:" % (exc, shown(log)))
                with open(log, encoding="utf-8", errors="replace") as f:
                    for line in f.read().splitlines()[-20:]:
                        print("    " + line, flush=True)
                return 1
            children.append(service)
            say("%s ready: %s" % (name, service.ready_line))
        try:
            receiver = launcher.RtpReceiverService(args.media_host, args.media_port,
                                                   os.path.join(args.state_dir, "rtpreceiver.ready"), ogg=args.ogg,
                                                   timeout=args.timeout)
        except launcher.LaunchError as exc:
            say(str(exc))
            return 1
        children.append(receiver)
        say("RTP receiver ready: %s" % receiver.ready_text)
        with open(args.ready_file, "w", encoding="utf-8") as f:
            f.write("ready\n")

        running = list(children)
        while running:
            time.sleep(0.2)
            for child in [c for c in running if not c.alive()]:
                running.remove(child)
                status = shell_status(child.proc.returncode)
                say("the %s ended unexpectedly (status %d); see %s/" % (child.name, status, shown(args.logs)))
                if args.stop_when_one_ends:
                    # The service's own status, for whoever waits for this process.
                    return status
        return 1
    except (Stopped, KeyboardInterrupt):
        return 0
    finally:
        ignore_signals()
        launcher.stop_all(children, args.stop_timeout)
        try:
            os.remove(args.ready_file)
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    sys.exit(main())

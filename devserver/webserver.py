#!/usr/bin/python3
"""Local web services for VeskPublisher development and tests.

Serves the update configuration and patches, the upload host, the feedback endpoint and the
IP-echo page over HTTPS with a test CA of its own, and takes scripting commands (faults,
content, tokens) on a JSON-lines control port (see README.md).
"""

import argparse
import json
import logging
import os
import signal
import sys
import threading

# Keep the source tree free of __pycache__ folders.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vesk import deployini, tlsca, web, webcontrol, webstate  # noqa: E402

READY_FILE = "web-ready.json"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--state-dir", required=True, help="CA and certificate, deploy.ini, uploads, web-ready.json")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="HTTPS port (0 = ephemeral)")
    p.add_argument("--control-port", type=int, default=0, help="control port (0 = ephemeral)")
    p.add_argument("--watch-stdin", action="store_true",
                   help="exit when standard input closes (the parent went away)")
    p.add_argument("--verbose", action="store_true")
    return p.parse_args(argv)


def write_ready(state_dir, info):
    path = os.path.join(state_dir, READY_FILE)
    tmp = path + ".tmp-%d" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(json.dumps(info) + "\n")
    os.replace(tmp, path)


def serve(args):
    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    uploads = os.path.join(state_dir, "uploads")
    os.makedirs(uploads, mode=0o700, exist_ok=True)
    ca_file, cert_file, key_file = tlsca.ensure(state_dir)

    state = webstate.WebState()
    httpd = web.HttpsServer((args.host, args.port), state, cert_file, key_file, uploads)
    port = httpd.server_address[1]
    # The certificate names 127.0.0.1 and localhost; a wildcard listen address is reached through the former.
    host = "127.0.0.1" if args.host in ("0.0.0.0", "", "::") else args.host
    authority = "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
    base_url = "https://%s" % authority
    state.set_base_url(base_url)
    deploy_ini = deployini.merge(state_dir, {"api/base_url": base_url, "ipecho/url": base_url + webstate.IP_PATH,
                                             "upload/host": base_url, "tls/ca_file": ca_file})

    info = {"ready": True, "host": args.host, "port": port, "base_url": base_url,
            "ip_url": base_url + webstate.IP_PATH, "upload_url": base_url, "ca_file": ca_file,
            "deploy_ini": deploy_ini, "state_dir": state_dir, "uploads_dir": uploads, "pid": os.getpid()}
    ctl = webcontrol.ControlServer(("127.0.0.1", args.control_port), webcontrol.WebControl(state, info))
    info["control_port"] = ctl.server_address[1]

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    if args.watch_stdin:
        def watch():
            while os.read(sys.stdin.fileno(), 4096):
                pass
            stop.set()
        threading.Thread(target=watch, daemon=True).start()

    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in (httpd, ctl)]
    for t in threads:
        t.start()

    write_ready(state_dir, info)
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    logging.info("https on %s, control on 127.0.0.1:%d", base_url, info["control_port"])

    while not stop.wait(0.5):
        pass
    httpd.stop()
    ctl.shutdown()
    ctl.server_close()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO, stream=sys.stderr,
                        format="webserver %(levelname)s %(message)s")
    try:
        serve(args)
    except (OSError, RuntimeError, ValueError) as exc:
        logging.error("%s", exc)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

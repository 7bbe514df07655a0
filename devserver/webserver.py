#!/usr/bin/python3
"""Local web services for VeskPublisher development and tests.

Serves the update configuration and patches, the upload host, the feedback endpoint and the
IP-echo page over HTTPS with a test CA of its own, and takes scripting commands (faults,
content, tokens) on a JSON-lines control port (see README.md).
"""

import logging
import os
import signal
import sys
import threading

# Keep the source tree free of __pycache__ folders.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vesk import deployini, service, tlsca, web, webcontrol, webstate  # noqa: E402


def parse_args(argv):
    p = service.parser(__doc__.splitlines()[0], "CA and certificate, deploy.ini, uploads, web-ready.json",
                       "HTTPS port")
    return p.parse_args(argv)


def serve(args):
    state_dir = service.state_folder(args.state_dir)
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

    service.announce(state_dir, "web-ready.json", info)
    logging.info("https on %s, control on 127.0.0.1:%d", base_url, info["control_port"])

    while not stop.wait(0.5):
        pass
    httpd.stop()
    ctl.shutdown()
    ctl.server_close()


def main(argv=None):
    return service.main("webserver", argv, parse_args, serve, errors=(OSError, RuntimeError, ValueError))


if __name__ == "__main__":
    sys.exit(main())

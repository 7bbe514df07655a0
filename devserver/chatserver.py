#!/usr/bin/python3
"""Local chat service for VeskPublisher development and tests.

Speaks the real chat protocol (outer header, codec frame, RSA login, AES, zlib) with demo
accounts, and takes scripting commands on a JSON-lines control port (see README.md).
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import sys

# Keep the source tree free of __pycache__ folders.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vesk import control, schema, server, state  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--state-dir", required=True, help="keys, deploy.ini, ready.json and caches")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="chat port (0 = ephemeral)")
    p.add_argument("--control-port", type=int, default=0, help="control port (0 = ephemeral)")
    p.add_argument("--proto-dir", default=os.path.join(os.path.dirname(HERE), "protobuf"))
    p.add_argument("--cache-dir", help="generated message classes (default: STATE_DIR/proto-cache)")
    # Debian's protoc matches Debian's python3-protobuf runtime; another one on PATH may not.
    p.add_argument("--protoc", default="/usr/bin/protoc" if os.path.exists("/usr/bin/protoc") else "protoc")
    p.add_argument("--sessions", help="take over the sessions in this JSON file ({\"uid\": \"key\"}) at start")
    p.add_argument("--watch-stdin", action="store_true",
                   help="exit when standard input closes (the parent went away)")
    p.add_argument("--verbose", action="store_true")
    return p.parse_args(argv)


async def serve(args):
    args.state_dir = os.path.abspath(args.state_dir)
    os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    key = state.load_or_create_key(args.state_dir)
    schema.load(args.proto_dir, args.cache_dir or os.path.join(args.state_dir, "proto-cache"), args.protoc)

    chat = server.ChatServer(key)
    if args.sessions:
        chat.sessions.update(state.load_sessions(args.sessions))
    port = await chat.listen(args.host, args.port)
    deploy_ini = state.write_deploy_ini(args.state_dir, args.host, port, key)
    info = {"ready": True, "host": args.host, "port": port, "deploy_ini": deploy_ini,
            "state_dir": args.state_dir, "pid": os.getpid()}
    ctl = control.Control(chat, info)
    ctl_srv = await asyncio.start_server(ctl.on_client, "127.0.0.1", args.control_port, limit=control.MAX_LINE + 1)
    info["control_port"] = ctl_srv.sockets[0].getsockname()[1]

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.watch_stdin:
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

        async def watch():
            while await reader.read(4096):
                pass
            stop.set()
        asyncio.ensure_future(watch())

    state.write_ready(args.state_dir, info)
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    logging.info("chat on %s:%d, control on 127.0.0.1:%d", args.host, port, info["control_port"])

    await stop.wait()
    await chat.set_listening(False)
    ctl_srv.close()
    for c in list(chat.connections):
        c.abort()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO, stream=sys.stderr,
                        format="chatserver %(levelname)s %(message)s")
    try:
        asyncio.run(serve(args))
    except (OSError, RuntimeError, ValueError) as exc:
        logging.error("%s", exc)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Local chat service for VeskPublisher development and tests.

Speaks the real chat protocol (outer header, codec frame, RSA login, AES, zlib) with demo
accounts, and takes scripting commands on a JSON-lines control port (see README.md).
"""

import asyncio
import logging
import os
import signal
import sys

# Keep the source tree free of __pycache__ folders.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vesk import control, schema, server, service, state  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_args(argv):
    p = service.parser(__doc__.splitlines()[0], "keys, deploy.ini, ready.json and caches", "chat port")
    p.add_argument("--proto-dir", default=os.path.join(os.path.dirname(HERE), "protobuf"))
    p.add_argument("--cache-dir", help="generated message classes (default: STATE_DIR/proto-cache)")
    # Debian's protoc matches Debian's python3-protobuf runtime; another one on PATH may not.
    p.add_argument("--protoc", default="/usr/bin/protoc" if os.path.exists("/usr/bin/protoc") else "protoc")
    p.add_argument("--sessions", help="take over the sessions in this JSON file ({\"uid\": \"key\"}) at start")
    return p.parse_args(argv)


async def serve(args):
    args.state_dir = service.state_folder(args.state_dir)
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

    service.announce(args.state_dir, "ready.json", info)
    logging.info("chat on %s:%d, control on 127.0.0.1:%d", args.host, port, info["control_port"])

    await stop.wait()
    await chat.set_listening(False)
    ctl_srv.close()
    for c in list(chat.connections):
        c.abort()


def main(argv=None):
    return service.main("chatserver", argv, parse_args, lambda args: asyncio.run(serve(args)),
                        errors=(OSError, RuntimeError, ValueError))


if __name__ == "__main__":
    sys.exit(main())

"""Start-up that the local services share: their common options, the state folder, the
ready line and the main function."""

import argparse
import json
import logging
import os
import sys


def parser(description, state_help, port_help):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--state-dir", required=True, help=state_help)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help=port_help + " (0 = ephemeral)")
    p.add_argument("--control-port", type=int, default=0, help="control port (0 = ephemeral)")
    p.add_argument("--watch-stdin", action="store_true",
                   help="exit when standard input closes (the parent went away)")
    p.add_argument("--verbose", action="store_true")
    return p


def state_folder(path):
    """The state folder as an absolute path, made (private) when missing."""
    path = os.path.abspath(path)
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def write_atomic(path, text, mode=0o644):
    """Replaces the file whole, so a reader never sees half of it."""
    tmp = path + ".tmp-%d" % os.getpid()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def announce(state_dir, ready_file, info):
    """The service is ready: its ready object goes into STATE_DIR/ready_file and, as the
    first line, to standard output, where the parent waits for it."""
    line = json.dumps(info) + "\n"
    write_atomic(os.path.join(state_dir, ready_file), line)
    sys.stdout.write(line)
    sys.stdout.flush()


def main(name, argv, parse_args, serve, errors=(OSError, RuntimeError)):
    """Parses the options, logs to standard error and serves; 1 when serving failed."""
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO, stream=sys.stderr,
                        format=name + " %(levelname)s %(message)s")
    try:
        serve(args)
    except errors as exc:
        logging.error("%s", exc)
        return 1
    return 0

"""Merging keys into DIR/deploy.ini, which the local services of one state folder share."""

import contextlib
import fcntl
import os

from .service import write_atomic

LOCK_FILE = ".deploy.ini.lock"


@contextlib.contextmanager
def locked(state_dir):
    """Serialises read-merge-write of deploy.ini between services starting at the same time."""
    fd = os.open(os.path.join(state_dir, LOCK_FILE), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def merge(state_dir, values):
    """Sets "section/key" values in DIR/deploy.ini; every other line (sections, keys, comments) stays."""
    path = os.path.join(state_dir, "deploy.ini")
    with locked(state_dir):
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        pending = {}
        for name, value in values.items():
            section, key = name.split("/", 1)
            pending.setdefault(section, {})[key] = value
        out = []
        section = None

        def flush(sec):
            # Keys this section did not have yet go after its last line, before blank lines.
            extra = ["%s=%s" % kv for kv in pending.pop(sec, {}).items()]
            end = len(out)
            while end > 0 and not out[end - 1].strip():
                end -= 1
            out[end:end] = extra

        for line in lines:
            text = line.strip()
            if text.startswith("[") and text.endswith("]"):
                flush(section)
                section = text[1:-1].strip()
                out.append(line)
                continue
            if "=" in text and not text.startswith((";", "#")):
                key = text.split("=", 1)[0].strip()
                if key in pending.get(section, {}):
                    out.append("%s=%s" % (key, pending[section].pop(key)))
                    continue
            out.append(line)
        flush(section)
        for sec in list(pending):
            if out and out[-1].strip():
                out.append("")
            out.append("[%s]" % sec)
            flush(sec)
        write_atomic(path, "\n".join(out) + "\n")
    return path

"""Message classes generated at start-up from the project's .proto files."""

import glob
import hashlib
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

from google.protobuf import json_format, symbol_database

_loaded_from = None


def _digest(files):
    h = hashlib.sha256()
    for path in files:
        h.update(os.path.basename(path).encode())
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:16]


def load(proto_dir, cache_dir, protoc="protoc"):
    """Run protoc into cache_dir/<digest> (once per schema version) and import the modules."""
    global _loaded_from
    files = sorted(glob.glob(os.path.join(proto_dir, "*.proto")))
    if not files:
        raise RuntimeError("no .proto files in %s" % proto_dir)
    target = os.path.join(cache_dir, "py-" + _digest(files))
    if not os.path.isdir(target):
        os.makedirs(cache_dir, exist_ok=True)
        tmp = tempfile.mkdtemp(prefix="gen-", dir=cache_dir)
        try:
            subprocess.run([protoc, "-I" + proto_dir, "--python_out=" + tmp] + files, check=True)
            try:
                os.rename(tmp, target)
            except OSError:
                if not os.path.isdir(target):  # a concurrent start won the race otherwise
                    raise
        finally:
            if os.path.isdir(tmp):
                shutil.rmtree(tmp, ignore_errors=True)
    if _loaded_from is None:
        sys.path.insert(0, target)
        for path in sorted(glob.glob(os.path.join(target, "*_pb2.py"))):
            importlib.import_module(os.path.basename(path)[:-3])
        _loaded_from = target
    return target


def cls(name):
    """The generated class of message `orv.<name>`."""
    return symbol_database.Default().GetSymbol("orv." + name)


def new(name, **fields):
    return cls(name)(**fields)


def to_dict(msg):
    return json_format.MessageToDict(msg, preserving_proto_field_name=True)


def from_dict(name, data):
    return json_format.ParseDict(data, cls(name)())


def missing_required(msg):
    """Names of required fields missing at any depth (empty when the message is complete)."""
    return [] if msg.IsInitialized() else msg.FindInitializationErrors()


def parse(name, data, strict=True):
    """Parse bytes into orv.<name>; returns (message, error text or None)."""
    msg = cls(name)()
    try:
        msg.MergeFromString(data)
    except Exception as exc:  # DecodeError and friends from the runtime
        return msg, "malformed: %s" % exc
    if strict:
        missing = missing_required(msg)
        if missing:
            return msg, "missing required: %s" % ", ".join(missing)
    return msg, None

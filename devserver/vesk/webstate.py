"""What the local web services serve and remember: update configuration, files, tokens, faults, logs."""

import base64
import collections
import copy
import hashlib
import io
import itertools
import json
import threading
import time
import zipfile

from . import state
from .controlport import int_field

UPDATE_CONFIG_PATH = "/static/pcupdate.json"
FEEDBACK_PATH = "/p/diagnostic/feedback.do"
UPLOAD_PATH = "/"
IP_PATH = "/ip"
RESERVED_PATHS = (UPDATE_CONFIG_PATH, FEEDBACK_PATH, UPLOAD_PATH, IP_PATH)

DEFAULT_PATCH_PATH = "/static/patch.zip"
# The program's own version: the default configuration offers no update; tests publish newer ones.
DEFAULT_NEWEST = "1.1.11"
DEFAULT_IP_TEXT = "127.0.0.1"

MAX_LOGGED_REQUESTS = 1000
MAX_KEPT_RECORDS = 1000
LOG_BODY_PREFIX = 4096

FAULT_KINDS = ("status", "body", "hang", "reset", "close", "truncate", "length", "huge", "redirect", "drip",
               "headers")
MAX_DELAY_MS = 600000
MAX_HUGE_SIZE = 1 << 40


class FaultError(ValueError):
    pass


def default_tokens():
    """The upload tokens the chat service hands its demo accounts."""
    return [state.Account(copy.deepcopy(a)).crash_log_token for a in state.DEMO_ACCOUNTS]


def default_patch():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("readme.txt", date_time=(2024, 1, 1, 0, 0, 0))
        z.writestr(info, "VeskPublisher test patch\n")
    return out.getvalue()


def body_of(req, field="body"):
    """Bytes from "<field>" (text), "<field>_hex" or "<field>_base64"; None when none is given."""
    if req.get(field) is not None:
        value = req[field]
        if not isinstance(value, str):
            raise FaultError("'%s' is text" % field)
        return value.encode("utf-8")
    if req.get(field + "_hex") is not None:
        return bytes.fromhex(req[field + "_hex"])
    if req.get(field + "_base64") is not None:
        return base64.b64decode(req[field + "_base64"], validate=True)
    return None


class Fault:
    """One scripted misbehaviour for requests of a path; count 0 = until cleared."""

    ids = itertools.count(1)

    def __init__(self, path, fields, count):
        if not isinstance(fields, dict):
            raise FaultError("'fault' is an object")
        kind = fields.get("kind")
        if kind not in FAULT_KINDS:
            raise FaultError("'kind' is one of %s" % ", ".join(FAULT_KINDS))
        self.id = next(Fault.ids)
        self.path = path
        self.kind = kind
        self.count = count
        self.fields = dict(fields)
        self.delay_ms = int_field(fields, "delay_ms", 0, 0, MAX_DELAY_MS) if "delay_ms" in fields else None
        self.body = body_of(fields)
        self.status = int_field(fields, "status", 302 if kind == "redirect" else 200, 100, 999)
        self.content_type = fields.get("content_type")
        headers = fields.get("headers", {})
        if not isinstance(headers, dict) or not all(isinstance(v, str) for v in headers.values()):
            raise FaultError("'headers' maps names to texts")
        if any("\r" in k + v or "\n" in k + v for k, v in headers.items()):
            raise FaultError("header names and values are single lines")
        self.headers = headers
        if kind == "status" and "status" not in fields:
            raise FaultError("missing 'status'")
        if kind == "body" and self.body is None:
            raise FaultError("missing 'body' (or 'body_hex', 'body_base64')")
        if kind == "truncate" and "send_bytes" in fields:
            int_field(fields, "send_bytes", lo=0)
        if kind == "length":
            int_field(fields, "content_length", lo=0)
        if kind == "huge":
            int_field(fields, "size", lo=0, hi=MAX_HUGE_SIZE)
            if fields.get("framing", "length") not in ("length", "close", "chunked"):
                raise FaultError("'framing' is 'length', 'close' or 'chunked'")
            fill = fields.get("fill", "0")
            if not isinstance(fill, str) or len(fill.encode("utf-8")) != 1:
                raise FaultError("'fill' is one ASCII character")

        if kind == "redirect":
            location = fields.get("location")
            if not isinstance(location, str) or not location or "\r" in location or "\n" in location:
                raise FaultError("'location' is a single-line URL or absolute path")
        if kind == "drip":
            int_field(fields, "drip_bytes", 1024, lo=1, hi=1 << 20)
            int_field(fields, "interval_ms", 1000, lo=0, hi=MAX_DELAY_MS)
            if "size" in fields:
                int_field(fields, "size", lo=0, hi=MAX_HUGE_SIZE)
        if kind == "headers":
            int_field(fields, "size", lo=0, hi=MAX_HUGE_SIZE)

    def matches(self, path):
        return self.path in ("*", path)

    def as_dict(self):
        out = {"id": self.id, "path": self.path, "kind": self.kind, "count": self.count}
        out.update({k: v for k, v in self.fields.items() if k != "kind"})
        return out


def describe_zip(data, max_entry=64 << 20, max_total=512 << 20, max_entries=10000):
    """Entry names, sizes and SHA-256 digests of a zip archive, read within bounds (a zip bomb
    costs at most max_total bytes of inflating)."""
    entries = []
    budget = max_total
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for info in z.infolist()[:max_entries]:
            item = {"name": info.filename, "size": info.file_size, "compressed_size": info.compress_size}
            if not info.is_dir():
                limit = min(max_entry, budget)
                digest = hashlib.sha256()
                read = 0
                with z.open(info) as f:
                    while read <= limit:
                        chunk = f.read(1 << 16)
                        if not chunk:
                            break
                        read += len(chunk)
                        digest.update(chunk)
                budget -= min(read, budget)
                if read > limit:
                    item["error"] = "entry not read: larger than %d bytes" % limit
                else:
                    item["sha256"] = digest.hexdigest()
            entries.append(item)
    return entries


def qetag(data):
    """The storage hash of cloud uploads: SHA-1 of the data, or of the SHA-1s of its 4 MiB blocks."""
    block = 4 << 20
    if len(data) <= block:
        raw = b"\x16" + hashlib.sha1(data).digest()
    else:
        inner = b"".join(hashlib.sha1(data[i:i + block]).digest() for i in range(0, len(data), block))
        raw = b"\x96" + hashlib.sha1(inner).digest()
    return base64.urlsafe_b64encode(raw).decode("ascii")


class WebState:
    def __init__(self):
        self.cond = threading.Condition()
        self.base_url = ""
        self.request_index = itertools.count(1)
        self.record_index = itertools.count(1)
        self.reset()

    # --- defaults ----------------------------------------------------------------------

    def reset(self):
        with self.cond:
            patch = default_patch()
            self.files = {}
            self.put_file(DEFAULT_PATCH_PATH, patch, "application/zip")
            self.set_update_config(json.dumps(self.default_config(patch)).encode("utf-8"))
            self.faults = []
            self.requests = collections.deque(maxlen=MAX_LOGGED_REQUESTS)
            self.uploads = collections.deque(maxlen=MAX_KEPT_RECORDS)
            self.reports = collections.deque(maxlen=MAX_KEPT_RECORDS)
            self.tokens = default_tokens()
            self.ip_text = DEFAULT_IP_TEXT
            self.cond.notify_all()

    def default_config(self, patch):
        return {"newest": DEFAULT_NEWEST, "url": self.base_url + DEFAULT_PATCH_PATH,
                "md5": hashlib.md5(patch).hexdigest()}

    def set_base_url(self, base_url):
        with self.cond:
            self.base_url = base_url
            self.reset()

    # --- served content ------------------------------------------------------------------

    def set_update_config(self, body, content_type="application/json"):
        with self.cond:
            self.update_config = (bytes(body), content_type)

    def put_file(self, path, data, content_type=None):
        if not isinstance(path, str) or not path.startswith("/") or "?" in path or "#" in path:
            raise FaultError("'path' is an absolute URL path without query")
        if path in RESERVED_PATHS:
            raise FaultError("%s is served by the service itself" % path)
        if content_type is None:
            content_type = "application/zip" if path.endswith(".zip") else "application/octet-stream"
        with self.cond:
            self.files[path] = (bytes(data), content_type)
        return self.file_info(path)

    def file_info(self, path):
        data, content_type = self.files[path]
        return {"path": path, "url": self.base_url + path, "size": len(data), "content_type": content_type,
                "md5": hashlib.md5(data).hexdigest(), "sha256": hashlib.sha256(data).hexdigest()}

    # --- faults --------------------------------------------------------------------------

    def add_fault(self, path, fields, count):
        fault = Fault(path, fields, count)
        with self.cond:
            self.faults.append(fault)
        return fault

    def take_fault(self, path):
        with self.cond:
            for fault in self.faults:
                if fault.matches(path):
                    if fault.count > 0:
                        fault.count -= 1
                        if fault.count == 0:
                            self.faults.remove(fault)
                    return fault
        return None

    def clear_faults(self, path=None):
        with self.cond:
            before = len(self.faults)
            self.faults = [f for f in self.faults if path is not None and f.path != path]
            return before - len(self.faults)

    # --- records -------------------------------------------------------------------------

    def record_request(self, entry):
        with self.cond:
            entry["index"] = next(self.request_index)
            entry["time_ms"] = int(time.time() * 1000)
            self.requests.append(entry)
            self.cond.notify_all()
        return entry

    def update_record(self, entry, **fields):
        with self.cond:
            entry.update(fields)
            self.cond.notify_all()

    def add_upload(self, record):
        return self._add_record("uploads", record)

    def add_report(self, record):
        return self._add_record("reports", record)

    def _add_record(self, name, record):
        with self.cond:  # reset() replaces the lists
            record["index"] = next(self.record_index)
            getattr(self, name).append(record)
            self.cond.notify_all()
        return record

    def token_accepted(self, token):
        with self.cond:
            return bool(token) and token in self.tokens

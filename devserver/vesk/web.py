"""The HTTPS side of the local web services: endpoints, request log and the scripted faults."""

import email.message
import email.utils
import hashlib
import http.server
import json
import logging
import os
import re
import secrets
import select
import socket
import socketserver
import ssl
import struct
import threading
import time
import urllib.parse

from . import webstate
from .webstate import FEEDBACK_PATH, IP_PATH, UPDATE_CONFIG_PATH, UPLOAD_PATH

log = logging.getLogger("webserver")

MAX_BODY = 64 << 20
MAX_REPORT = 1 << 20
HANDSHAKE_TIMEOUT = 20.0
IDLE_TIMEOUT = 120.0
MAX_HANG = 600.0

IP_HEADERS = (("User-Agent", "curl/7.54.0"), ("accept-language", "zh-CN,zh;q=0.9"))


class HttpError(Exception):
    def __init__(self, status, message, close=False):
        super().__init__(message)
        self.status = status
        self.close = close


class Answer:
    def __init__(self, status, body=b"", content_type="application/json", headers=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or {}


def json_answer(status, obj):
    return Answer(status, json.dumps(obj, ensure_ascii=False).encode("utf-8"))


def error_answer(status, message):
    return json_answer(status, {"error": message})


# --- multipart/form-data -------------------------------------------------------------------

def _header_params(name, value):
    msg = email.message.Message()
    msg[name] = value
    return msg


def parse_form(body, content_type):
    """The parts of a multipart/form-data body as {name: (filename or None, bytes)}; first part wins."""
    ctype = _header_params("content-type", content_type or "")
    if ctype.get_content_type() != "multipart/form-data":
        raise HttpError(400, "content type is not multipart/form-data")
    boundary = ctype.get_param("boundary")
    if not boundary or not isinstance(boundary, str) or len(boundary) > 200:
        raise HttpError(400, "no boundary")
    delim = b"--" + boundary.encode("latin-1", "replace")
    pos = body.find(delim)
    if pos < 0 or (pos > 0 and body[pos - 2:pos] != b"\r\n"):
        raise HttpError(400, "no opening boundary")
    pos += len(delim)
    fields = {}
    while True:
        if body[pos:pos + 2] == b"--":
            break
        if body[pos:pos + 2] != b"\r\n":
            raise HttpError(400, "broken boundary line")
        pos += 2
        end = body.find(b"\r\n" + delim, pos)
        if end < 0:
            raise HttpError(400, "unterminated part")
        head_end = body.find(b"\r\n\r\n", pos, end + 2)
        if head_end < 0:
            raise HttpError(400, "part without a header block")
        headers = {}
        for line in body[pos:head_end].split(b"\r\n"):
            name, sep, value = line.decode("utf-8", "replace").partition(":")
            if not sep:
                raise HttpError(400, "broken part header")
            headers[name.strip().lower()] = value.strip()
        content = body[head_end + 4:end]
        disposition = _header_params("content-disposition", headers.get("content-disposition", ""))
        if disposition.get_content_disposition() != "form-data" or not disposition.get_param(
                "name", header="content-disposition"):
            raise HttpError(400, "part without a form-data name")
        name = email.utils.collapse_rfc2231_value(disposition.get_param("name", header="content-disposition"))
        fields.setdefault(name, (disposition.get_filename(), content, headers.get("content-type")))
        pos = end + 2 + len(delim)
    return fields


def safe_name(name):
    cleaned = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(name or ""))[:100].lstrip(".")
    return cleaned or "upload.bin"


# --- the request handler -------------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VeskDevWeb/1.0"
    timeout = IDLE_TIMEOUT

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        log.debug("%s %s", self.client_address[1], fmt % args)

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def do_HEAD(self):
        self.serve()

    # --- reading ---------------------------------------------------------------------

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self.read_chunked()
        text = self.headers.get("Content-Length")
        if text is None:
            return b""
        if not text.strip().isdigit():
            raise HttpError(400, "bad Content-Length", close=True)
        length = int(text)
        if length > MAX_BODY:
            raise HttpError(413, "body larger than %d bytes" % MAX_BODY, close=True)
        body = self.rfile.read(length)
        if len(body) < length:
            raise HttpError(400, "body ended early", close=True)
        return body

    def read_chunked(self):
        parts = []
        total = 0
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                raise HttpError(400, "bad chunk size", close=True)
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(parts)
            total += size
            if total > MAX_BODY:
                raise HttpError(413, "body larger than %d bytes" % MAX_BODY, close=True)
            chunk = self.rfile.read(size)
            if len(chunk) < size or self.rfile.read(2) != b"\r\n":
                raise HttpError(400, "broken chunk", close=True)
            parts.append(chunk)

    # --- writing ---------------------------------------------------------------------

    def write_head(self, status, content_type, length=None, headers=None, close=False):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def send(self, answer):
        body = b"" if self.command == "HEAD" else answer.body
        self.write_head(answer.status, answer.content_type, len(answer.body), answer.headers, self.close_connection)
        if body:
            self.wfile.write(body)

    def abort(self):
        """Closes the connection at once with a reset, without an answer."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.drop()

    def drop(self):
        """Closes the connection without an answer (and without a TLS close_notify)."""
        self.close_connection = True
        try:
            self.rfile.close()
            self.connection.close()
        except OSError:
            pass

    def drain(self, seconds=2.0):
        """Reads and drops what the client still sends after an early answer, so that closing
        the connection does not reset the answer away before the client has read it."""
        deadline = time.monotonic() + seconds
        try:
            self.connection.shutdown(socket.SHUT_WR)
            self.connection.settimeout(0.2)
            while time.monotonic() < deadline and self.connection.recv(1 << 16):
                pass
        except OSError:
            pass

    def wait(self, seconds):
        """Waits while the client stays connected; False when it went away or the service stops."""
        deadline = time.monotonic() + seconds
        sock = self.connection
        while not self.server.stopping.is_set():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return True
            try:
                readable = sock.pending() > 0 or select.select([sock], [], [], min(0.2, remaining))[0]
                if readable and not sock.recv(4096):
                    return False
            except (OSError, ValueError):
                return False
        return False

    # --- one request -----------------------------------------------------------------

    def serve(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path or "/"
        entry = {"method": self.command, "path": path, "query": url.query,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "raw_headers": [[k, v] for k, v in self.headers.items()],
                 "client_port": self.client_address[1], "status": None, "fault": None}
        try:
            body = self.read_body()
        except HttpError as exc:
            entry["error"] = str(exc)
            self.server.state.record_request(entry)
            self.close_connection = True
            self.server.state.update_record(entry, status=exc.status)
            self.send(error_answer(exc.status, str(exc)))
            self.drain()
            return
        entry.update(body_size=len(body), body_sha256=hashlib.sha256(body).hexdigest(),
                     body_prefix=body[:webstate.LOG_BODY_PREFIX].decode("utf-8", "replace"),
                     body_truncated=len(body) > webstate.LOG_BODY_PREFIX)
        state = self.server.state
        state.record_request(entry)
        fault = state.take_fault(path)
        if fault is not None:
            state.update_record(entry, fault=fault.kind)
            log.info("%s %s: fault %s", self.command, path, fault.kind)
            if not self.before_answer(fault, entry):
                return
        if fault is not None and fault.kind in ("status", "body"):
            answer = Answer(fault.status, fault.body or b"", fault.content_type or self.guess_type(fault.body),
                            fault.headers)
        elif fault is not None and fault.kind == "redirect":
            answer = self.redirect_answer(fault)
        else:
            try:
                answer = self.route(path, body)
            except HttpError as exc:
                answer = error_answer(exc.status, str(exc))
        state.update_record(entry, status=answer.status)
        log.info("%s %s -> %d", self.command, path, answer.status)
        if fault is not None and fault.kind in ("truncate", "length"):
            self.send_broken(fault, answer)
        elif fault is not None and fault.kind == "drip":
            self.send_drip(fault, answer)
        else:
            self.send(answer)

    @staticmethod
    def guess_type(body):
        return "application/json" if (body or b"").lstrip()[:1] in (b"{", b"[") else "text/plain; charset=utf-8"

    def before_answer(self, fault, entry):
        """Applies what happens before an answer; False when there is to be none."""
        if fault.kind == "hang" and fault.delay_ms is None:
            self.wait(MAX_HANG)
            self.drop()
            return False
        # A hang with a delay, or any other fault with one, waits first.
        if fault.delay_ms and not self.wait(fault.delay_ms / 1000.0):
            self.drop()
            return False
        if fault.kind == "reset":
            self.abort()
            return False
        if fault.kind == "close":
            self.drop()
            return False
        if fault.kind == "huge":
            self.server.state.update_record(entry, status=fault.status)
            self.send_huge(fault)
            return False
        if fault.kind == "headers":
            self.server.state.update_record(entry, status=fault.status)
            self.send_endless_headers(fault)
            return False
        return True

    def redirect_answer(self, fault):
        location = fault.fields["location"]
        if location.startswith("/"):
            location = self.server.state.base_url + location
        headers = dict(fault.headers)
        headers["Location"] = location
        body = fault.body if fault.body is not None else b""
        return Answer(fault.status, body, fault.content_type or "text/plain; charset=utf-8", headers)

    def send_drip(self, fault, answer):
        """The answer's head at once, then its body (or `size` bytes of "0") in pieces of
        `drip_bytes`, `interval_ms` apart, while the client stays connected."""
        size = fault.fields.get("size")
        body = answer.body
        length = len(body) if size is None else size
        step = fault.fields.get("drip_bytes", 1024)
        interval = fault.fields.get("interval_ms", 1000) / 1000.0
        self.write_head(answer.status, answer.content_type, length, answer.headers)
        sent = 0
        try:
            while sent < length:
                piece = body[sent:sent + step] if size is None else b"0" * min(step, length - sent)
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                if sent < length and not self.wait(interval):
                    self.drop()
                    return
        except (OSError, ValueError):
            self.close_connection = True

    def send_endless_headers(self, fault):
        """A status line, then header lines of about 1 KiB each until `size` bytes are sent
        or the client goes; the head never ends."""
        size = fault.fields["size"]
        line = b"X-Filler: " + b"h" * 1012 + b"\r\n"
        try:
            self.wfile.write(b"HTTP/1.1 %d Filler\r\n" % fault.status)
            sent = 0
            while sent < size and not self.server.stopping.is_set():
                self.wfile.write(line)
                sent += len(line)
            self.wfile.flush()
        except (OSError, ValueError):
            pass
        self.drop()

    def send_broken(self, fault, answer):
        body = fault.body if fault.body is not None else answer.body
        status = fault.status if "status" in fault.fields else answer.status
        content_type = fault.content_type or answer.content_type
        if fault.kind == "truncate":
            sent = fault.fields.get("send_bytes", len(body) // 2)
            self.write_head(status, content_type, len(body), fault.headers)
            self.wfile.write(body[:sent])
        else:
            self.write_head(status, content_type, fault.fields["content_length"], fault.headers)
            self.wfile.write(body)
        self.drop()

    def send_huge(self, fault):
        size = fault.fields["size"]
        framing = fault.fields.get("framing", "length")
        block = fault.fields.get("fill", "0").encode("utf-8") * (1 << 16)
        headers = dict(fault.headers)
        if framing == "chunked":
            headers["Transfer-Encoding"] = "chunked"
        self.write_head(fault.status, fault.content_type or "application/octet-stream",
                        size if framing == "length" else None, headers, close=framing == "close")
        try:
            left = size
            while left > 0 and not self.server.stopping.is_set():
                piece = block[:min(left, len(block))]
                if framing == "chunked":
                    piece = b"%x\r\n%s\r\n" % (len(piece), piece)
                self.wfile.write(piece)
                left -= min(left, len(block))
            if framing == "chunked":
                self.wfile.write(b"0\r\n\r\n")
        except (OSError, ValueError):
            self.close_connection = True
            return
        if framing == "close":
            self.drop()

    # --- the endpoints ---------------------------------------------------------------

    def route(self, path, body):
        method = self.command
        if path == UPDATE_CONFIG_PATH:
            self.expect(method, "GET")
            data, content_type = self.server.state.update_config
            return Answer(200, data, content_type)
        if path == IP_PATH:
            self.expect(method, "GET")
            return self.ip_echo()
        if path == FEEDBACK_PATH:
            self.expect(method, "POST")
            return self.feedback(body)
        if path == UPLOAD_PATH:
            self.expect(method, "POST")
            return self.upload(body)
        with self.server.state.cond:
            found = self.server.state.files.get(path)
        if found is None:
            raise HttpError(404, "not found")
        self.expect(method, "GET")
        return Answer(200, found[0], found[1])

    def expect(self, method, allowed):
        if method != allowed and not (method == "HEAD" and allowed == "GET"):
            raise HttpError(405, "method not allowed")

    def ip_echo(self):
        for name, value in IP_HEADERS:
            if self.headers.get(name) != value:
                return Answer(403, b"forbidden\n", "text/plain; charset=utf-8")
        with self.server.state.cond:
            text = self.server.state.ip_text
        return Answer(200, text.encode("utf-8"), "text/plain; charset=utf-8")

    def feedback(self, body):
        ctype = _header_params("content-type", self.headers.get("Content-Type", ""))
        if ctype.get_content_type() != "application/json":
            return json_answer(400, {"code": 400, "msg": "content type is not application/json"})
        if len(body) > MAX_REPORT:
            return json_answer(413, {"code": 413, "msg": "report too large"})
        try:
            report = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return json_answer(400, {"code": 400, "msg": "body is not JSON"})
        if not isinstance(report, dict):
            return json_answer(400, {"code": 400, "msg": "body is not a JSON object"})
        self.server.state.add_report({"time_ms": int(time.time() * 1000),
                                      "content_type": self.headers.get("Content-Type"), "report": report})
        return json_answer(200, {"code": 0, "msg": "ok"})

    def upload(self, body):
        fields = parse_form(body, self.headers.get("Content-Type"))
        token = fields.get("token", (None, b""))[1].decode("utf-8", "replace")
        if not token:
            return error_answer(401, "token not specified")
        state = self.server.state
        if not state.token_accepted(token):
            return error_answer(401, "bad token")
        if "file" not in fields:
            return error_answer(400, "file not specified")
        file_name, data, file_type = fields["file"]
        key = fields["key"][1].decode("utf-8", "replace") if "key" in fields else ""
        if not key:
            key = "feedback/%s%s" % (secrets.token_hex(8), ".zip" if (file_name or "").endswith(".zip") else "")
        record = {"time_ms": int(time.time() * 1000), "token": token, "key": key, "file_name": file_name,
                  "file_content_type": file_type, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                  "hash": webstate.qetag(data), "fields": sorted(fields)}
        if data[:4] == b"PK\x03\x04" or data[:4] == b"PK\x05\x06":
            try:
                record["zip"] = webstate.describe_zip(data)
            except Exception as exc:  # a broken archive is recorded, not refused
                record["zip_error"] = str(exc)
        record = state.add_upload(record)
        path = os.path.join(self.server.uploads_dir, "%d-%s" % (record["index"], safe_name(file_name)))
        with open(path, "wb") as f:
            f.write(data)
        state.update_record(record, path=path)
        return json_answer(200, {"hash": record["hash"], "key": key})


# --- the server ----------------------------------------------------------------------------

class HttpsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, web_state, cert_file, key_file, uploads_dir):
        self.state = web_state
        self.uploads_dir = uploads_dir
        self.stopping = threading.Event()
        self.open = set()
        self.open_lock = threading.Lock()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert_file, key_file)
        self.handshake_failures = 0
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer's version looks the host name up, which can stall; it is not needed here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a silent client blocks nobody.
        request.settimeout(HANDSHAKE_TIMEOUT)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            self.handshake_failures += 1
            log.info("TLS handshake with %s failed: %s", client_address[1], exc)
            return
        with self.open_lock:
            self.open.add(tls)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (OSError, ValueError) as exc:
            log.debug("connection %s: %s", client_address[1], exc)
        finally:
            with self.open_lock:
                self.open.discard(tls)
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        log.exception("connection %s failed", client_address[1])

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()
        with self.open_lock:
            conns = list(self.open)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

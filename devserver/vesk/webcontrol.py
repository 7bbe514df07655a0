"""JSON-lines control port of the local web services: one request object per line, one reply per line."""

import copy
import json
import logging
import socketserver
import time

from .controlport import ControlError, failed, handler_for, int_field as _int, reply_line, succeeded
from .webstate import body_of

log = logging.getLogger("webserver.control")

# Patches travel base64-encoded in one line.
MAX_LINE = 96 << 20


class WebControl:
    def __init__(self, web_state, info):
        self.state = web_state
        self.info = info  # ports and paths, for "status"

    def dispatch(self, line):
        try:
            handler, req = handler_for(self, line)
            return succeeded(handler(req))
        except Exception as exc:
            return failed(exc, log)

    @staticmethod
    def _path(req, required=True):
        path = req.get("path")
        if path is None and not required:
            return None
        if not isinstance(path, str) or not (path.startswith("/") or path == "*"):
            raise ControlError("'path' is an absolute URL path (or \"*\")")
        return path

    # --- state -------------------------------------------------------------------------

    def op_ping(self, req):
        return {}

    def op_status(self, req):
        s = self.state
        out = dict(self.info)
        with s.cond:
            out.update(requests=len(s.requests), uploads=len(s.uploads), reports=len(s.reports),
                       faults=[f.as_dict() for f in s.faults], files=sorted(s.files))
        return out

    def op_reset(self, req):
        self.state.reset()
        return {}

    # --- what is served ----------------------------------------------------------------

    def op_set_update_config(self, req):
        if "config" in req:
            if not isinstance(req["config"], dict):
                raise ControlError("'config' is a JSON object (use 'body' for anything else)")
            body = json.dumps(req["config"], ensure_ascii=False).encode("utf-8")
        else:
            body = body_of(req)
            if body is None:
                raise ControlError("give 'config', 'body', 'body_hex' or 'body_base64'")
        self.state.set_update_config(body, str(req.get("content_type", "application/json")))
        return {"size": len(body)}

    def op_update_config(self, req):
        with self.state.cond:
            body, content_type = self.state.update_config
        try:
            config = json.loads(body.decode("utf-8"))
        except ValueError:
            config = None
        return {"config": config, "body": body.decode("utf-8", "replace"), "content_type": content_type}

    def op_put_file(self, req):
        data = body_of(req, "body")
        if data is None:
            raise ControlError("give 'body', 'body_hex' or 'body_base64'")
        content_type = req.get("content_type")
        return {"file": self.state.put_file(self._path(req), data, str(content_type) if content_type else None)}

    def op_remove_file(self, req):
        with self.state.cond:
            return {"removed": self.state.files.pop(self._path(req), None) is not None}

    def op_files(self, req):
        with self.state.cond:
            return {"files": [self.state.file_info(p) for p in sorted(self.state.files)]}

    def op_set_ip_text(self, req):
        text = req.get("text")
        if not isinstance(text, str):
            raise ControlError("'text' is text")
        with self.state.cond:
            self.state.ip_text = text
        return {}

    # --- tokens ------------------------------------------------------------------------

    def op_tokens(self, req):
        with self.state.cond:
            return {"tokens": list(self.state.tokens)}

    def op_set_tokens(self, req):
        tokens = req.get("tokens")
        if not isinstance(tokens, list) or not all(isinstance(t, str) for t in tokens):
            raise ControlError("'tokens' is a list of texts")
        with self.state.cond:
            self.state.tokens = list(tokens)
        return {"tokens": tokens}

    def op_add_token(self, req):
        token = req.get("token")
        if not isinstance(token, str) or not token:
            raise ControlError("'token' is a non-empty text")
        with self.state.cond:
            if token not in self.state.tokens:
                self.state.tokens.append(token)
            return {"tokens": list(self.state.tokens)}

    # --- faults ------------------------------------------------------------------------

    def op_fail(self, req):
        count = _int(req, "count", 1, lo=0)
        fault = self.state.add_fault(self._path(req), req.get("fault"), count)
        return {"fault": fault.as_dict()}

    def op_clear_faults(self, req):
        return {"cleared": self.state.clear_faults(self._path(req, required=False))}

    def op_faults(self, req):
        with self.state.cond:
            return {"faults": [f.as_dict() for f in self.state.faults]}

    # --- what clients sent -------------------------------------------------------------

    def _matching(self, req):
        path = self._path(req, required=False)
        method = req.get("method")
        since = _int(req, "since", 0)
        return [r for r in self.state.requests
                if (path in (None, "*") or r["path"] == path) and (method is None or r["method"] == method)
                and r["index"] > since]

    def op_requests(self, req):
        with self.state.cond:
            found = copy.deepcopy(self._matching(req))
            if req.get("clear"):
                self.state.requests.clear()
        return {"requests": found}

    def op_wait_requests(self, req):
        """Waits until `count` matching requests have been logged."""
        count = _int(req, "count", 1, lo=1)
        timeout = _int(req, "timeout_ms", 10000, lo=0, hi=600000) / 1000.0
        deadline = time.monotonic() + timeout
        with self.state.cond:
            while True:
                found = self._matching(req)
                met = len(found) >= count
                left = deadline - time.monotonic()
                if met or left <= 0:
                    return {"met": met, "requests": copy.deepcopy(found)}
                self.state.cond.wait(left)

    def _records(self, name, req):
        with self.state.cond:
            items = getattr(self.state, name)
            found = copy.deepcopy(list(items))
            if req.get("clear"):
                items.clear()
        return {name: found}

    def op_uploads(self, req):
        return self._records("uploads", req)

    def op_reports(self, req):
        return self._records("reports", req)


class ControlServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, control):
        self.control = control
        super().__init__(address, ControlHandler)


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            while True:
                line = self.rfile.readline(MAX_LINE + 1)
                if not line:
                    break
                if len(line) > MAX_LINE:
                    self.wfile.write(reply_line({"ok": False, "error": "line too long"}))
                    break
                self.wfile.write(reply_line(self.server.control.dispatch(line)))
        except (ConnectionError, OSError):
            pass

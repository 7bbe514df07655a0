"""What the control ports of the local services share: one JSON request object per line,
one reply object per line, an "op" naming the method that answers."""

import json


class ControlError(ValueError):
    """A request the service does not carry out; its text goes into the reply."""


def int_field(req, name, default=None, lo=None, hi=None):
    """The whole number under `name`; `default` when it is missing and a default is given."""
    if name not in req:
        if default is None:
            raise ControlError("missing '%s'" % name)
        return default
    value = req[name]
    if not isinstance(value, int) or isinstance(value, bool):
        raise ControlError("'%s' must be an integer" % name)
    if (lo is not None and value < lo) or (hi is not None and value > hi):
        raise ControlError("'%s' out of range" % name)
    return value


def handler_for(target, line):
    """The request on a line and the method of `target` that answers it (op_<op>)."""
    req = json.loads(line)
    if not isinstance(req, dict):
        raise ControlError("a request is a JSON object")
    op = req.get("op")
    handler = getattr(target, "op_" + str(op), None)
    if handler is None:
        raise ControlError("unknown op %r" % op)
    return handler, req


def succeeded(result):
    reply = {"ok": True}
    reply.update(result or {})
    return reply


def failed(exc, log):
    """The reply to a request that raised `exc`; called in the except clause. The control
    port stays alive whatever a request does."""
    if isinstance(exc, (ValueError, KeyError, TypeError)):
        return {"ok": False, "error": str(exc)}
    log.exception("control request failed")
    return {"ok": False, "error": "internal: %s" % exc}


def reply_line(reply):
    return json.dumps(reply, ensure_ascii=False).encode("utf-8") + b"\n"

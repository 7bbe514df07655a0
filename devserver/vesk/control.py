"""JSON-lines control port: one request object per line, one reply object per line."""

import asyncio
import logging

from . import server as srvmod, wire
from .controlport import ControlError, failed, handler_for, int_field as _int, reply_line, succeeded

log = logging.getLogger("chatserver.control")

MAX_LINE = 1 << 20


class Control:
    def __init__(self, chat, info):
        self.chat = chat
        self.info = info  # ports and paths, for "status"

    async def on_client(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                if len(line) > MAX_LINE:
                    reply = {"ok": False, "error": "line too long"}
                else:
                    reply = await self.dispatch(line)
                writer.write(reply_line(reply))
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ValueError):
            pass
        finally:
            writer.close()

    async def dispatch(self, line):
        try:
            handler, req = handler_for(self, line)
            return succeeded(await handler(req))
        except Exception as exc:
            return failed(exc, log)

    # --- state -------------------------------------------------------------------------

    async def op_ping(self, req):
        return {}

    async def op_status(self, req):
        c = self.chat
        out = dict(self.info)
        out.update(connections=len(c.targets(0)), accepted=c.accepted, refused=c.refused,
                   refuse=c.refuse, sessions=sorted(c.sessions),
                   users=[{"conn": x.id, "uid": x.uid} for x in c.targets(0)],
                   rules=[r.as_dict() for r in c.rules],
                   split=bool(c.split), merge=bool(c.merge))
        return out

    async def op_connections(self, req):
        return {"count": len(self.chat.targets(0)),
                "connections": [{"conn": x.id, "uid": x.uid} for x in self.chat.targets(0)]}

    async def op_list_accounts(self, req):
        return {"accounts": [a.public() for a in self.chat.directory.accounts]}

    async def op_add_account(self, req):
        data = {k: v for k, v in req.items() if k != "op"}
        return {"account": self.chat.directory.add(data).public()}

    async def op_set_account(self, req):
        name = req.get("account")
        acc = self.chat.directory.find(name) if name else None
        if acc is None and "uid" in req and name is None:
            acc = self.chat.directory.by_uid(req["uid"])
        if acc is None:
            raise ControlError("no such account")
        acc.update({k: v for k, v in req.items() if k not in ("op", "account")})
        return {"account": acc.public()}

    async def op_expire_session(self, req):
        uid = _int(req, "uid")
        return {"expired": self.chat.sessions.pop(uid, None) is not None}

    async def op_sessions(self, req):
        c = self.chat
        return {"sessions": {str(uid): key for uid, key in c.sessions.items()},
                "issued": [{"uid": uid, "key": key} for uid, key in c.issued]}

    async def op_reset(self, req):
        c = self.chat
        c.reset_scripting()
        await c.set_listening(True)
        c.requests.clear()
        if req.get("sessions", True):
            c.sessions.clear()
        if req.get("accounts", True):
            c.directory.reset()
        return {}

    # --- answers -----------------------------------------------------------------------

    def _rule(self, kind, req, **params):
        cmd = _int(req, "cmd", lo=0)
        count = _int(req, "count", 1, lo=1)
        rule = srvmod.Rule(kind, cmd, count, **params)
        self.chat.rules.append(rule)
        return {"rule": rule.as_dict()}

    async def op_delay(self, req):
        params = {"delay_ms": _int(req, "ms", lo=0, hi=600000)}
        if "ret" in req:
            params["ret"] = _int(req, "ret")
        return self._rule("delay", req, **params)

    async def op_drop(self, req):
        return self._rule("drop", req)

    async def op_set_ret(self, req):
        params = {"ret": _int(req, "ret")}
        if req.get("in_body"):
            params["in_body"] = True
            params["err_msg"] = str(req.get("err_msg", ""))
        if "delay_ms" in req:
            params["delay_ms"] = _int(req, "delay_ms", lo=0, hi=600000)
        return self._rule("ret", req, **params)

    async def op_set_body(self, req):
        body = bytes.fromhex(req.get("hex", ""))
        return self._rule("body", req, body_hex=body.hex())

    async def op_set_frame(self, req):
        params = {}
        if "hex" in req:
            params["hex"] = bytes.fromhex(req["hex"]).hex()
        if "plain_hex" in req:
            params["plain_hex"] = bytes.fromhex(req["plain_hex"]).hex()
        if "key" in req:
            params["key"] = str(req["key"])
        if "compress" in req:
            params["compress"] = bool(req["compress"])
        if "header" in req:
            header = req["header"]
            if not isinstance(header, dict) or not all(isinstance(v, int) for v in header.values()):
                raise ControlError("'header' maps header fields to integers")
            allowed = (set(wire.CodecHeader.__slots__) - {"device_id"}) | {"ret"}
            unknown = set(header) - allowed
            if unknown:
                raise ControlError("unknown header fields: %s" % ", ".join(sorted(unknown)))
            params["header"] = dict(header)
        if "length_delta" in req:
            params["length_delta"] = _int(req, "length_delta")
        if "extra_hex" in req:
            params["extra_hex"] = bytes.fromhex(req["extra_hex"]).hex()
        if "delay_ms" in req:
            params["delay_ms"] = _int(req, "delay_ms", lo=0, hi=600000)
        return self._rule("frame", req, **params)

    async def op_set_cmd(self, req):
        params = {"answer_cmd": _int(req, "answer_cmd", lo=-(1 << 31), hi=(1 << 31) - 1)}
        if req.get("then_real"):
            params["then_real"] = True
        return self._rule("cmd", req, **params)

    async def op_clear_rules(self, req):
        self.chat.rules = []
        return {}

    # --- connections -------------------------------------------------------------------

    async def op_drop_connections(self, req):
        uid = _int(req, "uid", 0)
        conns = self.chat.targets(uid)
        for c in conns:
            c.abort()
        return {"closed": len(conns)}

    async def op_refuse(self, req):
        on = bool(req.get("on", True))
        mode = req.get("mode", "close")
        if mode == "close":
            self.chat.refuse = on
        elif mode == "unlisten":
            await self.chat.set_listening(not on)
        else:
            raise ControlError("mode is 'close' or 'unlisten'")
        return {"refuse": on, "mode": mode}

    async def op_stall(self, req):
        on = bool(req.get("on", True))
        self.chat.set_stalled(on)
        return {"stalled": on}

    async def op_split_next(self, req):
        self.chat.split = {"size": _int(req, "size", lo=1), "pause_ms": _int(req, "pause_ms", 20, lo=0, hi=10000),
                           "count": _int(req, "count", 1, lo=1), "cmd": req.get("cmd")}
        return {}

    async def op_merge_next(self, req):
        self.chat.merge = {"count": _int(req, "count", lo=2, hi=1000), "parts": [], "conn": None,
                           "cmd": req.get("cmd")}
        return {}

    async def op_flush(self, req):
        merge, self.chat.merge = self.chat.merge, None
        if merge and merge["conn"] and merge["parts"]:
            await merge["conn"].send(b"".join(merge["parts"]))
            return {"flushed": len(merge["parts"])}
        return {"flushed": 0}

    # --- server packets ----------------------------------------------------------------

    async def op_send_raw(self, req):
        data = bytes.fromhex(req.get("hex", ""))
        if not data:
            raise ControlError("'hex' is empty")
        return {"sent": await self.chat.send_to(_int(req, "uid", 0), data)}

    async def op_send_packet(self, req):
        cmd = _int(req, "cmd")
        body = bytes.fromhex(req.get("body_hex", ""))
        total = req.get("totallng")
        head = wire.OUTER.pack(total if total is not None else wire.OUTER_SIZE + len(body),
                               _int(req, "headerlng", wire.OUTER_SIZE, lo=0, hi=0xFFFF),
                               _int(req, "version", wire.OUTER_VERSION, lo=0, hi=0xFFFF),
                               cmd, _int(req, "seq", 0), 0, 0)
        return {"sent": await self.chat.send_to(_int(req, "uid", 0), head + body)}

    async def op_push_channel_msg(self, req):
        body, msg = self.chat.build_channel_msg(req)
        sent = await self.chat.send_to(_int(req, "uid", 0), wire.packet(srvmod.CMD_PUSH, 0, body))
        return {"sent": sent, "channel_msg": msg}

    async def op_push_raw(self, req):
        body = bytes.fromhex(req.get("hex", ""))
        return {"sent": await self.chat.send_to(_int(req, "uid", 0), wire.packet(srvmod.CMD_PUSH, 0, body))}

    async def op_notify(self, req):
        body = bytes.fromhex(req.get("hex", ""))
        return {"sent": await self.chat.send_to(_int(req, "uid", 0), wire.packet(srvmod.CMD_NOTIFY, 0, body))}

    async def op_kickout(self, req):
        uid = _int(req, "uid", 0)
        reason = str(req.get("reason", ""))
        body = self.chat.prefixed(reason.encode("utf-8"), req.get("prefix_hex"))
        sent = await self.chat.send_to(uid, wire.packet(srvmod.CMD_KICKOUT, 0, body))
        if uid and req.get("end_session", True):
            self.chat.sessions.pop(uid, None)
        return {"sent": sent}

    # --- what the clients sent -----------------------------------------------------------

    def _matching(self, req):
        cmd = req.get("cmd")
        since = req.get("since", 0)
        return [r for r in self.chat.requests
                if (cmd is None or r.get("cmd") == cmd) and r["index"] > since]

    async def op_requests(self, req):
        found = self._matching(req)
        if req.get("clear"):
            self.chat.requests.clear()
        return {"requests": found, "connections": len(self.chat.targets(0))}

    async def op_wait_requests(self, req):
        count = _int(req, "count", 1, lo=1)
        timeout = _int(req, "timeout_ms", 10000, lo=0, hi=600000) / 1000.0

        def ready():
            return len(self._matching(req)) >= count

        return {"requests": self._matching(req), "met": await self._wait(ready, timeout)}

    async def op_wait_connections(self, req):
        count = _int(req, "count", 1, lo=0)
        timeout = _int(req, "timeout_ms", 10000, lo=0, hi=600000) / 1000.0
        uid = _int(req, "uid", 0)

        def ready():
            return len(self.chat.targets(uid)) >= count if count else not self.chat.targets(uid)

        met = await self._wait(ready, timeout)
        return {"met": met, "count": len(self.chat.targets(uid))}

    async def _wait(self, predicate, timeout):
        cond = self.chat.changed
        try:
            async with cond:
                await asyncio.wait_for(cond.wait_for(predicate), timeout)
            return True
        except asyncio.TimeoutError:
            return predicate()

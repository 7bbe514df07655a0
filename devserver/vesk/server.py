"""The chat service: connections, request handling, pushes and the scripted faults."""

import asyncio
import collections
import itertools
import logging
import struct
import time

from . import schema, state, wire

log = logging.getLogger("chatserver")

CMD_HEARTBEAT = 1
CMD_NOTIFY = 4
CMD_KICKOUT = 5
CMD_PUSH = 6
CMD_AUTH = 10
CMD_SYNC = 32
CMD_CHECK_SYNC_KEY = 74
CMD_PC_HELPER_ENTER = 2084
CMD_PC_HELPER_MIC_CHECK = 2085

REQUEST_TYPES = {
    CMD_AUTH: "AuthReq",
    CMD_CHECK_SYNC_KEY: "CheckSyncKeyReq",
    CMD_PC_HELPER_ENTER: "ChannelPcHelperEnterReq",
    CMD_PC_HELPER_MIC_CHECK: "ChannelPcHelperMicCheckReq",
}
RESPONSE_TYPES = {
    CMD_AUTH: "AuthResp",
    CMD_CHECK_SYNC_KEY: "CheckSyncKeyResp",
    CMD_PC_HELPER_ENTER: "ChannelPcHelperEnterResp",
    CMD_PC_HELPER_MIC_CHECK: "ChannelPcHelperMicCheckResp",
}

# Result codes the service gives on its own (codes of the client's result table).
RET_SESSION_INVALID = -11
RET_BAD_REQUEST = -6
RET_NO_ACCOUNT = -103
RET_WRONG_PASSWORD = -104

MAX_LOGGED_REQUESTS = 5000
# Bytes of a request's plain body kept in its log entry: 5000 whole bodies of large
# requests would take gigabytes.
MAX_LOGGED_BODY = 4096


class Answer:
    """What a handler decided: header ret, plain body, AES key text, uid for the header."""

    def __init__(self, ret=0, body=b"", key=None, uid=0):
        self.ret = ret
        self.body = body
        self.key = key
        self.uid = uid


class Rule:
    def __init__(self, kind, cmd, count=1, **params):
        self.kind = kind
        self.cmd = cmd
        self.count = count
        self.params = params

    def as_dict(self):
        return dict(kind=self.kind, cmd=self.cmd, count=self.count, **self.params)


class Connection:
    ids = itertools.count(1)

    def __init__(self, server, reader, writer):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.id = next(Connection.ids)
        self.uid = 0
        self.write_lock = asyncio.Lock()
        self.closed = False
        self.tasks = set()

    def abort(self):
        if not self.closed:
            self.closed = True
            self.writer.transport.abort()

    async def run(self):
        try:
            while True:
                head = await self.reader.readexactly(wire.OUTER_SIZE)
                total, hlen, _version, cmd, seq = wire.parse_outer(head)
                if hlen < wire.OUTER_SIZE or total < hlen or total > wire.MAX_PACKET:
                    self.server.record(self, {"cmd": cmd, "seq": seq,
                                              "error": "bad outer header: totallng %d headerlng %d" % (total, hlen)})
                    break
                if hlen > wire.OUTER_SIZE:
                    await self.reader.readexactly(hlen - wire.OUTER_SIZE)
                body = await self.reader.readexactly(total - hlen) if total > hlen else b""
                # A stalled service leaves what arrives unhandled and the connection open.
                await self.server.serving.wait()
                task = asyncio.ensure_future(self.server.handle(self, cmd, seq, body))
                self.tasks.add(task)
                task.add_done_callback(self.tasks.discard)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.abort()
            for t in list(self.tasks):
                t.cancel()

    async def send(self, data):
        """Write one packet, applying any pending split or merge."""
        if self.closed:
            return False
        srv = self.server
        cmd = struct.unpack_from(">i", data, 8)[0] if len(data) >= 12 else None
        async with self.write_lock:
            merge = srv.merge
            if merge is not None and merge["conn"] in (None, self) and (
                    merge["parts"] or merge.get("cmd") is None or merge["cmd"] == cmd):
                merge["conn"] = self
                merge["parts"].append(data)
                if len(merge["parts"]) < merge["count"]:
                    return True
                srv.merge = None
                data = b"".join(merge["parts"])
            split = srv.split
            if split is not None and split.get("cmd") is not None and split["cmd"] != cmd:
                split = None
            try:
                if split is not None:
                    split["count"] -= 1
                    if split["count"] <= 0:
                        srv.split = None
                    size = split["size"]
                    for i in range(0, len(data), size):
                        if i:
                            await asyncio.sleep(split["pause_ms"] / 1000.0)
                        if self.closed:
                            return False
                        self.writer.write(data[i:i + size])
                        await self.writer.drain()
                else:
                    self.writer.write(data)
                    await self.writer.drain()
            except ConnectionError:
                self.abort()
                return False
        return True


class ChatServer:
    def __init__(self, private_key, directory=None):
        self.key = private_key
        self.directory = directory or state.Directory()
        self.connections = []
        self.sessions = {}  # uid -> session key text issued at login
        self.issued = []  # every (uid, session key) issued by this process, oldest first
        self.serving = asyncio.Event()
        self.serving.set()
        self.requests = collections.deque(maxlen=MAX_LOGGED_REQUESTS)
        self.request_index = itertools.count(1)
        self.changed = asyncio.Condition()
        self.push_seq = itertools.count(1)
        self.accepted = 0
        self.refused = 0
        self.listener = None
        self.address = None
        self.reset_scripting()

    async def listen(self, host, port):
        self.listener = await asyncio.start_server(self.on_client, host, port)
        self.address = (host, self.listener.sockets[0].getsockname()[1])
        return self.address[1]

    async def set_listening(self, on):
        """Stop or resume listening on the same port (new connections are then refused by the OS)."""
        if on and self.listener is None:
            self.listener = await asyncio.start_server(self.on_client, *self.address)
        elif not on and self.listener is not None:
            self.listener.close()
            await self.listener.wait_closed()
            self.listener = None

    def reset_scripting(self):
        self.rules = []
        self.refuse = False
        self.set_stalled(False)
        self.split = None
        self.merge = None

    def set_stalled(self, on):
        if on:
            self.serving.clear()
        else:
            self.serving.set()

    # --- connections -------------------------------------------------------------------

    async def on_client(self, reader, writer):
        if self.refuse:
            self.refused += 1
            writer.transport.abort()
            return
        conn = Connection(self, reader, writer)
        self.connections.append(conn)
        self.accepted += 1
        log.info("connection %d from %s", conn.id, writer.get_extra_info("peername"))
        await self.notify()
        try:
            await conn.run()
        finally:
            if conn in self.connections:
                self.connections.remove(conn)
            log.info("connection %d closed", conn.id)
            await self.notify()

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    def targets(self, uid):
        return [c for c in self.connections if not c.closed and (not uid or c.uid == uid)]

    # --- request log -------------------------------------------------------------------

    def record(self, conn, entry):
        entry = dict(entry)
        entry["index"] = next(self.request_index)
        entry["conn"] = conn.id
        entry["time_ms"] = int(time.time() * 1000)
        self.requests.append(entry)
        if entry.get("error"):
            log.warning("request cmd %s seq %s: %s", entry.get("cmd"), entry.get("seq"), entry["error"])
        else:
            log.info("request cmd %s seq %s uid %s", entry.get("cmd"), entry.get("seq"), entry.get("uid"))
        asyncio.ensure_future(self.notify())
        return entry

    # --- rules -------------------------------------------------------------------------

    def take_rule(self, cmd):
        for rule in self.rules:
            if rule.cmd == cmd:
                rule.count -= 1
                if rule.count <= 0:
                    self.rules.remove(rule)
                return rule
        return None

    # --- requests ----------------------------------------------------------------------

    async def handle(self, conn, cmd, seq, body):
        try:
            await self.handle_request(conn, cmd, seq, body)
        except asyncio.CancelledError:
            raise
        except Exception:  # one broken request must not take the connection down silently
            log.exception("request cmd %d seq %d failed", cmd, seq)
            conn.abort()

    async def handle_request(self, conn, cmd, seq, body):
        entry = {"cmd": cmd, "seq": seq, "uid": None, "body": None}
        if not body:
            # A header-only packet: the heartbeat, echoed as it came.
            answer = None if cmd == CMD_HEARTBEAT else Answer(ret=RET_BAD_REQUEST)
            if answer is not None:
                entry["error"] = "command %d without a body" % cmd
            self.record(conn, entry)
            rule = self.take_rule(cmd)
            await self.reply(conn, cmd, seq, answer, rule, header_only=answer is None)
            return

        answer = Answer(ret=RET_BAD_REQUEST)
        try:
            head, payload = wire.split_frame(body)
        except wire.WireError as exc:
            entry["error"] = "frame: %s" % exc
            self.record(conn, entry)
            await self.reply(conn, cmd, seq, answer, self.take_rule(cmd))
            return

        entry.update(uid=head.uid, crypt_algo=head.crypt_algo, compress_flag=head.compress_flag,
                     compress_algo=head.compress_algo, raw_length=head.raw_length,
                     body_length=head.body_length, frame_cmd=head.cmd, client_version=head.word44,
                     device_id=head.device_id.hex(), header_const=head.header_const,
                     sync_type=head.sync_type, terminal_code=head.terminal_code)
        key = None
        if head.crypt_algo == wire.CRYPT_AES:
            key = self.sessions.get(head.uid)
        try:
            if head.crypt_algo == wire.CRYPT_AES and key is None:
                raise wire.WireError("no session for uid %d" % head.uid)
            plain = wire.decode_body(head, payload, key_text=key, private_key=self.key)
        except wire.WireError as exc:
            entry["error"] = "decode: %s" % exc
            if head.crypt_algo == wire.CRYPT_AES:
                answer = Answer(ret=RET_SESSION_INVALID)
            self.record(conn, entry)
            await self.reply(conn, cmd, seq, answer, self.take_rule(cmd))
            return

        entry["plain_hex"] = plain[:MAX_LOGGED_BODY].hex()
        entry["plain_length"] = len(plain)
        if head.crypt_algo == wire.CRYPT_AES:
            conn.uid = head.uid
        type_name = REQUEST_TYPES.get(cmd)
        msg = None
        if type_name:
            msg, error = schema.parse(type_name, plain)
            entry["message"] = type_name
            # A body too large to keep whole is not kept as fields either.
            entry["body"] = schema.to_dict(msg) if len(plain) <= MAX_LOGGED_BODY else None
            if error:
                entry["error"] = error
                msg = None
        self.record(conn, entry)
        rule = self.take_rule(cmd)
        if cmd == CMD_AUTH:
            answer = self.on_auth(conn, head, msg)
        elif cmd == CMD_SYNC:
            answer = Answer(key=key, uid=head.uid)
        elif msg is None or head.crypt_algo != wire.CRYPT_AES:
            answer = Answer(ret=RET_BAD_REQUEST)
        elif cmd == CMD_CHECK_SYNC_KEY:
            answer = self.on_check_sync_key(head, key)
        elif cmd == CMD_PC_HELPER_ENTER:
            answer = self.on_enter(head, key)
        elif cmd == CMD_PC_HELPER_MIC_CHECK:
            answer = self.on_mic_check(head, key, msg)
        await self.reply(conn, cmd, seq, answer, rule, device_id=head.device_id)

    def on_auth(self, conn, head, req):
        if req is None or head.crypt_algo != wire.CRYPT_RSA:
            return Answer(ret=RET_BAD_REQUEST)
        acc = self.directory.find(req.user_phone)
        if acc is None:
            return Answer(ret=RET_NO_ACCOUNT, key=req.pwd)
        if req.pwd != acc.password_md5:
            return Answer(ret=RET_WRONG_PASSWORD, key=req.pwd)
        session_key = wire.random_session_key()
        self.sessions[acc.uid] = session_key
        self.issued.append((acc.uid, session_key))
        conn.uid = acc.uid
        resp = schema.new("AuthResp")
        resp.base_resp.ret = 0
        resp.base_resp.err_msg = ""
        info = resp.auth_info
        info.uid = acc.uid
        info.nick_name = acc.nickname
        info.user_phone = acc.account if acc.account.isdigit() else ""
        info.user_sex = acc.sex
        info.has_face = False
        info.session_key = session_key
        info.is_kicked = 0
        info.lastest_version = 0
        info.ticket = "ticket-%d" % acc.uid
        info.user_account = acc.user_account
        info.small_face = b""
        info.signature = ""
        info.current_guild_id = 0
        info.verify = True
        info.login_key = ""
        info.current_guild_role = 0
        info.alias = acc.alias
        info.permission = 0
        info.album_token = ""
        info.im_sync_key = 0
        info.server_time_ms = int(time.time() * 1000)
        resp.login_type = req.login_type
        if req.HasField("login_account_type"):
            resp.login_account_type = req.login_account_type
        # The login answer is encrypted with the password hash the client sent.
        return Answer(body=resp.SerializeToString(), key=req.pwd, uid=acc.uid)

    def account_for(self, head):
        return self.directory.by_uid(head.uid)

    def on_check_sync_key(self, head, key):
        acc = self.account_for(head)
        resp = schema.new("CheckSyncKeyResp")
        resp.base_resp.ret = 0
        resp.base_resp.err_msg = ""
        resp.album_token = ""
        resp.server_time = int(time.time())
        if acc is not None:
            resp.crash_log_token = acc.crash_log_token
        return Answer(body=resp.SerializeToString(), key=key, uid=head.uid)

    def on_enter(self, head, key):
        acc = self.account_for(head)
        resp = schema.new("ChannelPcHelperEnterResp")
        resp.base_resp.ret = 0
        resp.base_resp.err_msg = ""
        resp.channel_id = acc.channel_id if acc is not None else 0
        return Answer(body=resp.SerializeToString(), key=key, uid=head.uid)

    def on_mic_check(self, head, key, req):
        acc = self.account_for(head)
        resp = schema.new("ChannelPcHelperMicCheckResp")
        resp.base_resp.ret = 0
        resp.base_resp.err_msg = ""
        if acc is not None:
            resp.mic_mode = acc.mic_mode
            if acc.mic_id is not None and acc.channel_id and req.channel_id == acc.channel_id:
                seat = resp.mic_info
                seat.mic_id = acc.mic_id
                if acc.mic_state is not None:
                    seat.mic_state = acc.mic_state
                seat.mic_member.uid = acc.uid
                seat.mic_member.account = acc.user_account
                seat.mic_member.nick_name = acc.nickname
                seat.sex = acc.sex
        return Answer(body=resp.SerializeToString(), key=key, uid=head.uid)

    async def reply(self, conn, cmd, seq, answer, rule, header_only=False, device_id=b""):
        if rule is not None:
            if rule.kind == "drop":
                log.info("dropping the answer to cmd %d seq %d", cmd, seq)
                return
            if rule.params.get("delay_ms"):
                await asyncio.sleep(rule.params["delay_ms"] / 1000.0)
        if not self.serving.is_set():
            log.info("stalled: no answer to cmd %d seq %d", cmd, seq)
            return
        if rule is not None:
            if "ret" in rule.params and answer is not None:
                ret = rule.params["ret"]
                if rule.params.get("in_body"):
                    answer.ret = 0
                    answer.body = self.base_resp_only(cmd, ret, rule.params.get("err_msg", ""))
                else:
                    answer.ret = ret
                    answer.body = b""
            elif "body_hex" in rule.params and answer is not None:
                answer.ret = 0
                answer.body = bytes.fromhex(rule.params["body_hex"])
        if header_only:
            frame = b""
        elif rule is not None and rule.kind == "frame":
            frame = self.scripted_frame(rule.params, answer, cmd, device_id)
        else:
            frame = wire.encode_frame(answer.body, answer.key or "", ret=answer.ret, cmd=cmd,
                                      uid=answer.uid, device_id=device_id)
        if rule is not None and rule.kind == "cmd":
            # The answer under another command number, and then, if asked, as it should be.
            await conn.send(wire.packet(rule.params["answer_cmd"], seq, frame))
            if not rule.params.get("then_real"):
                return
        await conn.send(wire.packet(cmd, seq, frame))

    @staticmethod
    def scripted_frame(params, answer, cmd, device_id):
        if "hex" in params:
            return bytes.fromhex(params["hex"])
        body = bytes.fromhex(params["plain_hex"]) if "plain_hex" in params else answer.body
        frame = wire.encode_frame(body, params.get("key", answer.key or ""), cmd=cmd, uid=answer.uid,
                                  device_id=device_id, compress=params.get("compress", True),
                                  overrides=params.get("header"), length_delta=params.get("length_delta", 0))
        return frame + bytes.fromhex(params.get("extra_hex", ""))

    def base_resp_only(self, cmd, ret, err_msg):
        resp = schema.new(RESPONSE_TYPES.get(cmd, "RespWithBaseRespOnly"))
        resp.base_resp.ret = ret
        resp.base_resp.err_msg = err_msg
        return resp.SerializePartialToString()

    # --- server packets ----------------------------------------------------------------

    @staticmethod
    def prefixed(payload, prefix_hex=None):
        prefix = bytes.fromhex(prefix_hex) if prefix_hex is not None else struct.pack(">I", len(payload))
        return prefix + payload

    async def send_to(self, uid, data):
        conns = self.targets(uid)
        for c in conns:
            await c.send(data)
        return len(conns)

    def build_channel_msg(self, request):
        """A PushMessage body (4-byte prefix included) carrying one ChannelMsg."""
        cm_cls = schema.cls("ChannelMsg")
        fields = {f.name for f in cm_cls.DESCRIPTOR.fields}
        uid = request.get("uid", 0)
        acc = self.directory.by_uid(uid) if uid else None
        msg = cm_cls()
        msg.seq = next(self.push_seq)
        msg.from_uid = 0
        msg.from_account = ""
        msg.from_nick = ""
        msg.time = int(time.time() * 1000)
        msg.to_channel_id = acc.channel_id if acc is not None else 0
        msg.content = ""
        given = {k: v for k, v in request.items() if k in fields}
        if "type" not in given:
            raise ValueError("type is required")
        for k in ("att_content", "opt_content", "pb_opt_content"):
            if k in given:
                given[k] = bytes.fromhex(given[k])
        for k, v in given.items():
            setattr(msg, k, v)
        if "mic_opt" in request:
            msg.pb_opt_content = schema.from_dict("ChannelMicOpt", request["mic_opt"]).SerializePartialToString()
        if "change_mic_pos_opt" in request:
            msg.pb_opt_content = schema.from_dict("ChannelChangeMicPosOpt",
                                                  request["change_mic_pos_opt"]).SerializePartialToString()
        for k in request.get("omit", []):
            msg.ClearField(k)
        push = schema.new("PushMessage")
        push.cmd = request.get("push_cmd", 3)
        push.content = msg.SerializePartialToString()
        push.seq_id = msg.seq
        return self.prefixed(push.SerializeToString(), request.get("prefix_hex")), schema.to_dict(msg)

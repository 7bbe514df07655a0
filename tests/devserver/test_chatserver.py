#!/usr/bin/python3
"""End-to-end checks of the local chat service over real sockets.

The client side here is its own encoder and decoder of the wire format (struct, zlib,
AES and RSA from python3-cryptography); it shares no code with the service.
"""

import configparser
import glob
import hashlib
import importlib
import json
import os
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.dont_write_bytecode = True
from serviceprocess import IO_TIMEOUT, ServiceProcess  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(SOURCE, "devserver", "chatserver.py")
PROTO_DIR = os.path.join(SOURCE, "protobuf")

pb = None  # generated modules, loaded once


def load_messages(tmp):
    global pb
    if pb is not None:
        return
    out = os.path.join(tmp, "pb")
    os.makedirs(out)
    files = sorted(glob.glob(os.path.join(PROTO_DIR, "*.proto")))
    protoc = "/usr/bin/protoc" if os.path.exists("/usr/bin/protoc") else "protoc"
    subprocess.run([protoc, "-I" + PROTO_DIR, "--python_out=" + out] + files, check=True)
    sys.path.insert(0, out)
    from google.protobuf import symbol_database
    for f in glob.glob(os.path.join(out, "*_pb2.py")):
        importlib.import_module(os.path.basename(f)[:-3])

    class Messages:
        def __getattr__(self, name):
            return symbol_database.Default().GetSymbol("orv." + name)
    pb = Messages()


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


# --- hand-made protobuf for the requests (field 1 = BaseReq{app_id 13}) --------------------

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_varint(no, n):
    return varint(no << 3) + varint(n)


def field_bytes(no, data):
    return varint((no << 3) | 2) + varint(len(data)) + data


BASE_REQ = field_bytes(1, field_varint(1, 13))


def auth_req(account, pwd_hash, account_type=1):
    return (BASE_REQ + field_bytes(2, account.encode()) + field_bytes(3, pwd_hash.encode())
            + field_varint(4, 1) + field_varint(5, account_type))


def mic_check_req(channel_id):
    return BASE_REQ + field_varint(2, channel_id)


# --- the client side of the codec ---------------------------------------------------------

def aes_key(text):
    return (text.encode()[:16] + b"\0" * 16)[:16]


def aes_enc(data, key_text):
    p = 16 - len(data) % 16
    k = aes_key(key_text)
    e = Cipher(algorithms.AES(k), modes.CBC(k)).encryptor()
    return e.update(data + bytes([p]) * p) + e.finalize()


def aes_dec(data, key_text):
    k = aes_key(key_text)
    d = Cipher(algorithms.AES(k), modes.CBC(k)).decryptor()
    plain = d.update(data) + d.finalize()
    assert 1 <= plain[-1] <= 16, "bad padding"
    return plain[:-plain[-1]]


def request_frame(cmd, body, uid, key_text=None, public_key=None, device=b"dev-0123456789ab"):
    compressed = zlib.compress(body)
    flag = 1 if len(compressed) < len(body) else 2
    packed = compressed if flag == 1 else body
    if public_key is not None:
        enc = b"".join(public_key.encrypt(packed[i:i + 116], padding.PKCS1v15())
                       for i in range(0, max(len(packed), 1), 116))
        crypt = 1
    else:
        enc = aes_enc(packed, key_text)
        crypt = 5
    return frame_of(cmd, enc, len(body), flag, crypt, uid, device)


def frame_of(cmd, enc, raw_length, flag, crypt, uid=0, device=b"dev-0123456789ab"):
    head = bytearray(96)
    head[0:2] = b"\xBD\x60"
    struct.pack_into(">H", head, 2, 1)
    struct.pack_into(">I", head, 4, len(enc))
    struct.pack_into(">IIII", head, 40, raw_length, 0x01010B00, cmd & 0xFFFFFFFF, uid)
    head[56:72] = device
    struct.pack_into(">HHHH", head, 72, 3, 1001, flag, crypt)
    struct.pack_into(">I", head, 86, 0x0035000D)
    return struct.pack(">I", 96 + len(enc)) + bytes(head) + enc


def outer(cmd, seq, body=b""):
    return struct.pack(">iHHiiHH", 20 + len(body), 20, 2, cmd, seq, 0, 0) + body


class Answer:
    def __init__(self, cmd, seq, body):
        self.cmd, self.seq, self.raw = cmd, seq, body
        self.ret = None
        self.plain = None
        if len(body) >= 100:
            (flen,) = struct.unpack_from(">I", body)
            assert flen == len(body) - 4, "frame length"
            assert body[4:6] == b"\xBD\x60" and struct.unpack_from(">H", body, 6)[0] == 1
            self.body_length, = struct.unpack_from(">I", body, 8)
            assert self.body_length == flen - 96
            self.raw_length, self.ret = struct.unpack_from(">Ii", body, 44)
            self.compress_algo, self.compress_flag = struct.unpack_from(">HH", body, 78)
            self.payload = body[100:]

    def decode(self, key_text):
        assert self.ret == 0 and self.payload, "no body to decode"
        assert self.compress_algo == 1001
        plain = aes_dec(self.payload, key_text)
        if self.compress_flag == 1:
            plain = zlib.decompress(plain)
            assert len(plain) <= self.raw_length
        else:
            assert self.compress_flag == 2
        return plain


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        self.buf = b""
        self.seq = 1
        self.uid = 0
        self.key = ""

    def close(self):
        self.sock.close()

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_raw(self):
        total, hlen, _v, cmd, seq, _, _ = struct.unpack(">iHHiiHH", self.read_exact(20))
        assert hlen == 20 and total >= 20
        return cmd, seq, self.read_exact(total - 20)

    def read_packet(self):
        return Answer(*self.read_raw())

    def send(self, cmd, frame=b""):
        self.seq += 1
        self.sock.sendall(outer(cmd, self.seq, frame))
        return self.seq

    def request(self, cmd, body, public_key=None):
        return self.send(cmd, request_frame(cmd, body, self.uid, self.key, public_key))

    def answer(self, seq):
        a = self.read_packet()
        assert a.seq == seq, "answer seq %d, expected %d" % (a.seq, seq)
        return a

    def login(self, public_key, account, password):
        pwd = md5(password)
        seq = self.request(10, auth_req(account, pwd), public_key)
        a = self.answer(seq)
        if a.ret != 0:
            return a, None
        resp = pb.AuthResp()
        resp.ParseFromString(a.decode(pwd))
        assert resp.IsInitialized(), "required fields missing"
        self.uid = resp.auth_info.uid
        self.key = resp.auth_info.session_key
        return a, resp

    def call(self, cmd, body, message):
        a = self.answer(self.request(cmd, body))
        if a.ret != 0:
            return a, None
        m = getattr(pb, message)()
        m.ParseFromString(a.decode(self.key))
        assert m.IsInitialized(), "required fields missing"  # the client parses strictly
        return a, m


class Server(ServiceProcess):
    def __init__(self, state_dir, *args):
        super().__init__(SERVER, state_dir, *args)

    def public_key(self):
        ini = configparser.ConfigParser()
        ini.read(self.info["deploy_ini"])
        n = int(ini["chat"]["rsa_modulus"], 16)
        e = int(ini["chat"]["rsa_exponent"], 16)
        return rsa.RSAPublicNumbers(e, n).public_key()


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vesk-devserver-")
        load_messages(cls.tmp.name)
        cls.server = Server(os.path.join(cls.tmp.name, "state"))
        cls.key = cls.server.public_key()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.assertTrue(self.server.control(op="reset")["ok"])
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def client(self):
        c = Client(self.server.port)
        self.clients.append(c)
        return c

    def logged_in(self, account="13800000001", password="123456"):
        c = self.client()
        a, resp = c.login(self.key, account, password)
        self.assertEqual(a.ret, 0)
        return c, resp

    def control(self, **req):
        reply = self.server.control(**req)
        self.assertTrue(reply["ok"], reply)
        return reply


class DeployTest(ServiceTest):
    def test_deploy_ini_matches_key_and_port(self):
        ini = configparser.ConfigParser()
        ini.read(self.server.info["deploy_ini"])
        chat = ini["chat"]
        self.assertEqual(int(chat["port"]), self.server.port)
        self.assertEqual(chat["host"], "127.0.0.1")
        self.assertRegex(chat["rsa_modulus"], r"^[0-9A-F]{256}$")
        self.assertEqual(chat["rsa_exponent"], "010001")
        key_files = glob.glob(os.path.join(self.server.state_dir, "*.pem"))
        self.assertEqual(len(key_files), 1)
        self.assertEqual(stat.S_IMODE(os.stat(key_files[0]).st_mode), 0o600)
        with open(os.path.join(self.server.state_dir, "ready.json")) as f:
            self.assertEqual(json.load(f)["control_port"], self.server.info["control_port"])

    def test_second_start_reuses_the_key(self):
        again = Server(self.server.state_dir)
        try:
            self.assertEqual(again.public_key().public_numbers(), self.key.public_numbers())
            self.assertNotEqual(again.port, self.server.port)
        finally:
            again.stop()


class SessionTest(ServiceTest):
    def test_heartbeat_is_echoed_as_bare_header(self):
        c = self.client()
        seq = c.send(1)
        a = c.answer(seq)
        self.assertEqual((a.cmd, a.raw), (1, b""))

    def test_login_sync_join_and_mic_check(self):
        c, auth = self.logged_in()
        info = auth.auth_info
        self.assertEqual((info.uid, info.nick_name, info.user_account, info.alias),
                         (10001, "演示主播", "13800000001", "vesk10001"))
        self.assertEqual(auth.base_resp.ret, 0)
        self.assertGreaterEqual(len(info.session_key), 16)
        self.assertNotEqual(info.session_key[:16], md5("123456")[:16])

        a, sync = c.call(74, BASE_REQ, "CheckSyncKeyResp")
        self.assertEqual(a.ret, 0)
        self.assertTrue(sync.crash_log_token)

        a, enter = c.call(2084, BASE_REQ, "ChannelPcHelperEnterResp")
        self.assertEqual((a.ret, enter.base_resp.ret, enter.channel_id), (0, 0, 1234567))

        a, mic = c.call(2085, mic_check_req(enter.channel_id), "ChannelPcHelperMicCheckResp")
        self.assertEqual(a.ret, 0)
        self.assertTrue(mic.HasField("mic_info"))
        self.assertEqual(mic.mic_info.mic_state, 1)
        self.assertEqual(mic.mic_info.mic_member.uid, 10001)

    def test_what_the_service_received_is_logged(self):
        c, _ = self.logged_in()
        c.call(2085, mic_check_req(1234), "ChannelPcHelperMicCheckResp")
        reqs = self.control(op="requests")["requests"]
        self.assertEqual([r["cmd"] for r in reqs], [10, 2085])
        login, check = reqs
        self.assertEqual((login["crypt_algo"], login["uid"]), (1, 0))
        self.assertEqual(login["body"]["user_phone"], "13800000001")
        self.assertEqual(login["body"]["pwd"], md5("123456"))
        self.assertEqual(login["body"]["base_req"], {"app_id": 13})
        self.assertEqual((check["crypt_algo"], check["uid"]), (5, 10001))
        self.assertEqual(check["plain_hex"], "0a02080d10d209")
        self.assertEqual(check["compress_flag"], 2)
        self.assertEqual(check["body"]["channel_id"], 1234)
        # header fields written by offset on this side, read back by the service
        self.assertEqual((check["header_const"], check["compress_algo"], check["terminal_code"]),
                         (3, 1001, 0x0035000D))
        self.assertEqual((check["client_version"], check["frame_cmd"], check["sync_type"]),
                         (0x01010B00, 2085, 0))
        self.assertEqual(bytes.fromhex(check["device_id"]), b"dev-0123456789ab")

    def test_sync_key_check_frame_sizes(self):
        c, _ = self.logged_in()
        c.call(74, BASE_REQ, "CheckSyncKeyResp")
        entry = self.control(op="requests", cmd=74)["requests"][0]
        self.assertEqual((entry["raw_length"], entry["compress_flag"], entry["crypt_algo"], entry["body_length"]),
                         (4, 2, 5, 16))

    def test_login_failures_carry_the_code_in_the_header(self):
        cases = [("13800000001", "wrong", -104), ("19999999999", "123456", -103)]
        for account, password, ret in cases:
            with self.subTest(account=account):
                a, resp = self.client().login(self.key, account, password)
                self.assertEqual(a.ret, ret)
                self.assertIsNone(resp)
                self.assertEqual(a.body_length, 0)

    def test_account_name_login(self):
        c = self.client()
        a, resp = c.login(self.key, "veskdemo", "demo-pass")
        self.assertEqual((a.ret, resp.auth_info.uid), (0, 10006))

    def test_mic_check_by_seat_state(self):
        cases = [("13800000002", 3), ("13800000003", 2), ("13800000004", None), ("13800000005", None)]
        for account, state in cases:
            with self.subTest(account=account):
                c, _ = self.logged_in(account)
                _, enter = c.call(2084, BASE_REQ, "ChannelPcHelperEnterResp")
                _, mic = c.call(2085, mic_check_req(enter.channel_id), "ChannelPcHelperMicCheckResp")
                if state is None:
                    self.assertFalse(mic.HasField("mic_info"))
                else:
                    self.assertEqual(mic.mic_info.mic_state, state)

    def test_seat_in_another_room_is_no_seat(self):
        c, _ = self.logged_in()
        _, mic = c.call(2085, mic_check_req(42), "ChannelPcHelperMicCheckResp")
        self.assertFalse(mic.HasField("mic_info"))

    def test_scripted_account_state(self):
        self.control(op="set_account", account="13800000001", channel_id=777, mic_state=2)
        c, _ = self.logged_in()
        _, enter = c.call(2084, BASE_REQ, "ChannelPcHelperEnterResp")
        _, mic = c.call(2085, mic_check_req(777), "ChannelPcHelperMicCheckResp")
        self.assertEqual((enter.channel_id, mic.mic_info.mic_state), (777, 2))
        self.control(op="add_account", account="13900000009", password="pw", uid=20009, nickname="新")
        _, auth = self.logged_in("13900000009", "pw")
        self.assertEqual(auth.auth_info.nick_name, "新")

    def test_requests_without_a_session_are_refused(self):
        c = self.client()
        c.uid, c.key = 10001, md5("123456")
        a = c.answer(c.request(74, BASE_REQ))
        self.assertEqual((a.ret, a.body_length), (-11, 0))

    def test_expired_session(self):
        c, _ = self.logged_in()
        self.assertTrue(self.control(op="expire_session", uid=10001)["expired"])
        self.assertEqual(c.answer(c.request(2084, BASE_REQ)).ret, -11)

    def test_the_session_key_survives_a_reconnection(self):
        c, _ = self.logged_in()
        c2 = self.client()
        c2.uid, c2.key = c.uid, c.key
        a, enter = c2.call(2084, BASE_REQ, "ChannelPcHelperEnterResp")
        self.assertEqual((a.ret, enter.channel_id), (0, 1234567))


class ScriptingTest(ServiceTest):
    def test_scripted_result_codes(self):
        c, _ = self.logged_in()
        self.control(op="set_ret", cmd=2085, ret=-2127)
        a, _ = c.call(2085, mic_check_req(1234567), "ChannelPcHelperMicCheckResp")
        self.assertEqual((a.ret, a.body_length), (-2127, 0))
        self.control(op="set_ret", cmd=2084, ret=-1234, in_body=True, err_msg="不行")
        a = c.answer(c.request(2084, BASE_REQ))
        resp = pb.ChannelPcHelperEnterResp()
        resp.MergeFromString(a.decode(c.key))
        self.assertEqual((a.ret, resp.base_resp.ret, resp.base_resp.err_msg), (0, -1234, "不行"))
        self.control(op="set_body", cmd=2085, hex="0a02")
        a = c.answer(c.request(2085, mic_check_req(1234567)))
        self.assertEqual(a.decode(c.key), b"\x0a\x02")
        # the rules were used up
        a, _ = c.call(2085, mic_check_req(1234567), "ChannelPcHelperMicCheckResp")
        self.assertEqual(a.ret, 0)

    def test_scripted_broken_frames(self):
        c, _ = self.logged_in()
        u16 = lambda raw, off: struct.unpack_from(">H", raw, off)[0]  # noqa: E731
        cases = [
            ({"header": {"version": 2}}, lambda raw: u16(raw, 6) == 2),
            ({"header": {"magic0": 0xBE}}, lambda raw: raw[4] == 0xBE),
            ({"header": {"ret": -11}}, lambda raw: struct.unpack_from(">i", raw, 48)[0] == -11 and len(raw) > 100),
            ({"header": {"compress_flag": 3}}, lambda raw: u16(raw, 80) == 3),
            ({"header": {"compress_algo": 1000}}, lambda raw: u16(raw, 78) == 1000),
            ({"length_delta": 1}, lambda raw: struct.unpack_from(">I", raw)[0] == len(raw) - 3),
            ({"extra_hex": "00"}, lambda raw: struct.unpack_from(">I", raw)[0] == len(raw) - 5),
            ({"hex": "0000"}, lambda raw: raw == b"\0\0"),
        ]
        for params, check in cases:
            with self.subTest(params=params):
                self.control(op="set_frame", cmd=2084, **params)
                seq = c.request(2084, BASE_REQ)
                cmd, got, raw = c.read_raw()
                self.assertEqual((cmd, got), (2084, seq))
                self.assertTrue(check(raw), raw.hex())
        self.control(op="set_frame", cmd=2084, key="0" * 16)
        a = c.answer(c.request(2084, BASE_REQ))
        self.assertEqual(a.decode("0" * 16)[:6], bytes.fromhex("0a0408001200"))  # base_resp {0, ""}
        self.assertFalse(self.server.control(op="set_frame", cmd=2084, header={"nope": 1})["ok"])

    def test_dropped_answer_is_never_sent(self):
        c, _ = self.logged_in()
        self.control(op="drop", cmd=2084)
        c.request(2084, BASE_REQ)
        hb = c.send(1)
        self.assertEqual(c.read_packet().seq, hb)  # the next packet is the heartbeat's answer

    def test_delayed_answer_comes_after_later_ones(self):
        c, _ = self.logged_in()
        self.control(op="delay", cmd=2084, ms=2000)
        seq = c.request(2084, BASE_REQ)
        hb = c.send(1)
        self.assertEqual([c.read_packet().seq, c.read_packet().seq], [hb, seq])

    def test_split_and_merged_packets_arrive_whole(self):
        c, _ = self.logged_in()
        self.control(op="split_next", size=7, pause_ms=5, cmd=2084)
        c.answer(c.send(1))  # not split: another command
        self.assertTrue(self.control(op="status")["split"])
        a, enter = c.call(2084, BASE_REQ, "ChannelPcHelperEnterResp")
        self.assertEqual(enter.channel_id, 1234567)
        self.assertFalse(self.control(op="status")["split"])
        self.control(op="merge_next", count=2)
        seq = c.request(2084, BASE_REQ)
        # The kick-out must follow the answer: let the service take the request first.
        self.assertTrue(self.control(op="wait_requests", cmd=2084, count=2, timeout_ms=10000)["met"])
        self.control(op="kickout", uid=10001, reason="bye", end_session=False)
        self.assertEqual(c.answer(seq).cmd, 2084)
        self.assertEqual(c.read_packet().cmd, 5)

    def test_push_channel_message(self):
        c, _ = self.logged_in()
        sent = self.control(op="push_channel_msg", uid=10001, type=26, from_uid=5,
                            mic_opt={"all_mic_list": [{"mic_id": 1, "mic_state": 2, "uid": 10001}]})
        self.assertEqual(sent["sent"], 1)
        p = c.read_packet()
        self.assertEqual(p.cmd, 6)
        self.assertEqual(struct.unpack(">I", p.raw[:4])[0], len(p.raw) - 4)
        push = pb.PushMessage()
        push.ParseFromString(p.raw[4:])
        msg = pb.ChannelMsg()
        msg.ParseFromString(push.content)
        self.assertTrue(push.IsInitialized() and msg.IsInitialized())
        opt = pb.ChannelMicOpt()
        opt.ParseFromString(msg.pb_opt_content)
        self.assertEqual((push.cmd, msg.type, msg.from_uid, msg.to_channel_id), (3, 26, 5, 1234567))
        self.assertEqual((opt.all_mic_list[0].uid, opt.all_mic_list[0].mic_state), (10001, 2))

    def test_push_with_missing_field_and_change_mic_pos(self):
        c, _ = self.logged_in()
        self.control(op="push_channel_msg", uid=10001, type=30, omit=["content"],
                     change_mic_pos_opt={"op_uid": 10001, "target_mic_id": 3, "target_mic_state": 3})
        push = pb.PushMessage()
        push.ParseFromString(c.read_packet().raw[4:])
        msg = pb.ChannelMsg()
        msg.MergeFromString(push.content)
        self.assertFalse(msg.IsInitialized())
        opt = pb.ChannelChangeMicPosOpt()
        opt.ParseFromString(msg.pb_opt_content)
        self.assertEqual((opt.op_uid, opt.target_mic_state), (10001, 3))

    def test_kickout_ends_the_session(self):
        c, _ = self.logged_in()
        other, _ = self.logged_in("13800000002")
        self.assertEqual(self.control(op="kickout", uid=10001, reason="在别处登录")["sent"], 1)
        p = c.read_packet()
        self.assertEqual((p.cmd, p.raw[4:].decode()), (5, "在别处登录"))
        self.assertEqual(c.answer(c.request(74, BASE_REQ)).ret, -11)
        self.assertEqual(other.answer(other.request(74, BASE_REQ)).ret, 0)

    def test_raw_bytes_and_packets(self):
        c = self.client()
        self.control(op="wait_connections", count=1)
        self.control(op="send_raw", hex="00000014001400020000000400000009" + "00000000")
        self.assertEqual((c.read_packet().cmd), 4)
        self.control(op="send_packet", cmd=6, totallng=0x7FFFFFF0, body_hex="")
        self.assertEqual(struct.unpack(">i", c.read_exact(4))[0], 0x7FFFFFF0)

    def test_drop_and_refuse_connections(self):
        c, _ = self.logged_in()
        self.assertEqual(self.control(op="drop_connections")["closed"], 1)
        with self.assertRaises((EOFError, ConnectionError)):
            c.read_packet()
        self.control(op="refuse", on=True)
        refused = Client(self.server.port)
        try:
            with self.assertRaises((EOFError, ConnectionError)):
                refused.read_packet()
        finally:
            refused.close()
        self.control(op="refuse", on=False)
        self.logged_in()
        self.control(op="refuse", on=True, mode="unlisten")
        with self.assertRaises(ConnectionRefusedError):
            Client(self.server.port)
        self.control(op="refuse", on=False, mode="unlisten")
        self.logged_in()

    def test_broken_client_packets(self):
        cases = [
            ("oversized length", struct.pack(">iHHiiHH", 0x7FFFFFFF, 20, 2, 74, 2, 0, 0)),
            ("length below header", struct.pack(">iHHiiHH", 10, 20, 2, 74, 2, 0, 0)),
        ]
        for name, data in cases:
            with self.subTest(name):
                c = self.client()
                c.sock.sendall(data)
                with self.assertRaises((EOFError, ConnectionError)):
                    c.read_packet()
        c = self.client()
        seq = c.send(74, b"\x00\x00\x00\x10" + b"garbage-garbage!")
        self.assertEqual(c.answer(seq).ret, -6)
        errors = [r for r in self.control(op="requests")["requests"] if "error" in r]
        self.assertEqual(len(errors), 3)

    def test_answer_under_another_command(self):
        c, _ = self.logged_in()
        self.control(op="set_cmd", cmd=2084, answer_cmd=2085)
        seq = c.request(2084, BASE_REQ)
        a = c.read_packet()
        self.assertEqual((a.cmd, a.seq, a.ret), (2085, seq, 0))
        self.control(op="set_cmd", cmd=2084, answer_cmd=2085, then_real=True)
        seq = c.request(2084, BASE_REQ)
        first, second = c.read_packet(), c.read_packet()
        self.assertEqual([(first.cmd, first.seq), (second.cmd, second.seq)], [(2085, seq), (2084, seq)])
        self.assertEqual(first.raw, second.raw)
        enter = pb.ChannelPcHelperEnterResp()
        enter.ParseFromString(second.decode(c.key))
        self.assertEqual(enter.channel_id, 1234567)

    def test_issued_keys_and_sessions_taken_over_by_a_restart(self):
        _, first = self.logged_in()
        c, second = self.logged_in()
        reply = self.control(op="sessions")
        keys = [e["key"] for e in reply["issued"] if e["uid"] == 10001]
        self.assertEqual(keys[-2:], [first.auth_info.session_key, second.auth_info.session_key])
        self.assertEqual(reply["sessions"], {"10001": second.auth_info.session_key})

        with tempfile.TemporaryDirectory(prefix="vesk-devserver-") as tmp:
            path = os.path.join(tmp, "sessions.json")
            with open(path, "w") as f:
                json.dump(reply["sessions"], f)
            restarted = Server(os.path.join(tmp, "state"), "--sessions", path)
            try:
                again = Client(restarted.port)
                again.uid, again.key = c.uid, c.key
                a, enter = again.call(2084, BASE_REQ, "ChannelPcHelperEnterResp")
                self.assertEqual((a.ret, enter.channel_id), (0, 1234567))
                self.assertEqual(restarted.control(op="sessions")["issued"], [])
                again.close()
            finally:
                restarted.stop()

    def test_stalled_service_reads_nothing_until_it_serves_again(self):
        c, _ = self.logged_in()
        self.control(op="stall", on=True)
        seq = c.request(2084, BASE_REQ)
        late = self.client()
        c.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            c.read_packet()
        self.assertEqual(self.control(op="requests", cmd=2084)["requests"], [])
        self.assertEqual(self.control(op="connections")["count"], 2)
        c.sock.settimeout(IO_TIMEOUT)
        self.control(op="stall", on=False)
        self.assertEqual(c.answer(seq).ret, 0)
        self.assertEqual(late.answer(late.send(1)).cmd, 1)

    def test_wait_requests(self):
        c, _ = self.logged_in()
        c.request(2084, BASE_REQ)
        reply = self.control(op="wait_requests", cmd=2084, count=1, timeout_ms=10000)
        self.assertTrue(reply["met"])
        self.assertFalse(self.control(op="wait_requests", cmd=2085, count=1, timeout_ms=0)["met"])



class HostileClientTest(ServiceTest):
    def test_negative_command_is_answered_with_an_error(self):
        c, _ = self.logged_in()
        seq = c.request(-5, BASE_REQ)
        a = c.answer(seq)
        self.assertEqual((a.cmd, a.ret, a.body_length), (-5, -6, 0))
        seq = c.send(-7)  # header only
        a = c.answer(seq)
        self.assertEqual((a.cmd, a.ret), (-7, -6))
        # The connection is still good.
        _, enter = c.call(2084, BASE_REQ, "ChannelPcHelperEnterResp")
        self.assertEqual(enter.channel_id, 1234567)

    def test_request_log_keeps_a_bounded_prefix_of_large_bodies(self):
        c, _ = self.logged_in()
        body = os.urandom(900 * 1024)
        for _ in range(3):
            self.assertEqual(c.answer(c.request(2084, body)).ret, -6)
        entries = self.control(op="requests", cmd=2084)["requests"]
        self.assertEqual(len(entries), 3)
        for entry in entries:
            self.assertEqual(entry["plain_length"], len(body))
            self.assertEqual(bytes.fromhex(entry["plain_hex"]), body[:4096])
            self.assertIsNone(entry["body"])
        # Small bodies are still kept whole.
        _, enter = c.call(2084, BASE_REQ, "ChannelPcHelperEnterResp")
        last = self.control(op="requests", cmd=2084)["requests"][-1]
        self.assertEqual((last["plain_hex"], last["body"]), (BASE_REQ.hex(), {"base_req": {"app_id": 13}}))

    def test_oversized_login_body_is_refused_before_decrypting(self):
        c = self.client()
        block = self.key.encrypt(auth_req("13800000001", md5("123456")), padding.PKCS1v15())
        # 8000 blocks that would each decrypt: the service must not spend 8000 private-key
        # operations on an unauthenticated client.
        seq = c.send(10, frame_of(10, block * 8000, 60, 2, 1))
        self.assertEqual(c.answer(seq).ret, -6)
        entry = self.control(op="requests", cmd=10)["requests"][-1]
        self.assertIn("RSA body of 1024000 bytes", entry["error"])
        # A login of the usual size still works.
        a, resp = c.login(self.key, "13800000001", "123456")
        self.assertEqual((a.ret, resp.auth_info.uid), (0, 10001))


if __name__ == "__main__":
    unittest.main()

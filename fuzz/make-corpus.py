#!/usr/bin/python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/) and the known update
patch (fuzz/data/update-patch.zip).

The binary seeds are built from the byte layouts with the local chat service's own
encoder (devserver/vesk), which shares no code with the client, and the message classes
protoc makes from protobuf/. Each file follows the input layout that the head comment of
its target describes; the same run always writes the same bytes. Files of other names
in a corpus folder (inputs kept from findings) are left alone.

    fuzz/make-corpus.py
"""

import base64
import hashlib
import io
import os
import struct
import sys
import tempfile
import zlib
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "devserver"))

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

from vesk import schema, wire  # noqa: E402

# Keys the fuzz targets set up in the same way.
SESSION_KEY = "0123456789abcdef"
PROTECT_KEY = bytes(range(32))
ZIP_TIME = (2021, 6, 1, 12, 0, 0)

UID = 1001
CHANNEL = 1234567


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def answer_frame(plain, ret=0, cmd=10, compress=True):
    return wire.encode_frame(plain, SESSION_KEY, ret=ret, cmd=cmd, compress=compress)


def zip_bytes(entries, compression=zipfile.ZIP_STORED):
    """entries: (name, data, unix mode or None)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.compress_type = compression
            if mode is not None:
                info.external_attr = mode << 16
            z.writestr(info, data)
    return out.getvalue()


# --- conn_stream: largest piece, then the stream ---------------------------------------

def conn_stream():
    login = answer_frame(b"\x0a\x02\x08\x00" * 20, cmd=10)
    push = struct.pack(">I", 6) + b"\x08\x03\x12\x00"
    kick = struct.pack(">I", 0) + "账号在别处登录".encode("utf-8")
    short_header = struct.pack(">iHHii", 16 + 5, 16, 2, 74, 9) + b"hello"
    stream = (wire.packet(1, 1) + wire.packet(10, 2, login) + wire.packet(6, 0, push) +
              wire.packet(5, 0, kick) + short_header)
    write("conn_stream", "heartbeat", b"\x00" + wire.packet(1, 1))
    write("conn_stream", "answer-whole", b"\x00" + wire.packet(10, 2, login))
    write("conn_stream", "mixed-at-once", b"\x00" + stream)
    write("conn_stream", "mixed-byte-by-byte", b"\x01" + stream)
    write("conn_stream", "mixed-pieces-7", b"\x07" + stream)
    write("conn_stream", "total-below-header", b"\x03" + wire.outer_header(1, 3, 0, total=4) + wire.packet(1, 4))
    write("conn_stream", "bad-header-length", b"\x00" + wire.packet(1, 1) + wire.outer_header(1, 2, 0, header_len=12))
    write("conn_stream", "oversized", b"\x05" + wire.outer_header(10, 5, 0, total=(4 << 20) + 1))


# --- codec_unpack: kind, then its fields -----------------------------------------------

def codec_unpack():
    body = schema.new("ChannelPcHelperEnterResp", channel_id=CHANNEL)
    body.base_resp.ret = 0
    plain = body.SerializePartialToString() * 8
    write("codec_unpack", "frame-zlib", b"\x00" + answer_frame(plain, cmd=2084))
    write("codec_unpack", "frame-stored", b"\x00" + answer_frame(b"\x08\x00", cmd=2084, compress=False))
    write("codec_unpack", "frame-result", b"\x00" + answer_frame(b"", ret=-11, cmd=74))
    write("codec_unpack", "frame-header-only", b"\x00" + answer_frame(b"", cmd=74))
    packed = zlib.compress(plain)
    write("codec_unpack", "payload-zlib",
          b"\x01" + struct.pack(">IHHi", len(plain), wire.FLAG_ZLIB, wire.COMPRESS_ALGO, 0) + packed)
    write("codec_unpack", "payload-zlib-short-raw",
          b"\x01" + struct.pack(">IHHi", 8, wire.FLAG_ZLIB, wire.COMPRESS_ALGO, 0) + packed)
    write("codec_unpack", "payload-stored",
          b"\x01" + struct.pack(">IHHi", 5, wire.FLAG_STORED, wire.COMPRESS_ALGO, 0) + b"plain")
    write("codec_unpack", "round-trip", b"\x02" + plain)
    write("codec_unpack", "round-trip-short", b"\x02" + b"x")


# --- session_answers: a script of steps ------------------------------------------------

def answer_step(cmd_choice, body, ret_choice=0, ret=None):
    step = bytes([0, cmd_choice, ret_choice])
    if ret_choice >= 5:
        step += struct.pack(">i", ret)
    return step + struct.pack(">H", len(body)) + body


def push_step(msg):
    push = schema.new("PushMessage", cmd=3, content=msg.SerializePartialToString(), seq_id=msg.seq)
    payload = push.SerializePartialToString()
    body = struct.pack(">I", len(payload)) + payload
    return b"\x01" + struct.pack(">H", len(body)) + body


def login_step(account=b"13800000001", password=b"123456"):
    return b"\x04" + bytes([len(account)]) + account + bytes([len(password)]) + password + b"\x00"


def channel_msg(kind, **fields):
    msg = schema.new("ChannelMsg", seq=7, from_uid=fields.pop("from_uid", UID), from_account="a", from_nick="n",
                     time=1622548800000, to_channel_id=CHANNEL, type=kind, content="")
    for k, v in fields.items():
        setattr(msg, k, v)
    return msg


def session_answers():
    auth = schema.new("AuthResp", login_type=1)
    auth.base_resp.ret = 0
    info = auth.auth_info
    info.uid = UID
    info.nick_name = "昵称"
    info.session_key = "fedcba9876543210"
    info.alias = "13800000001"
    login = login_step() + answer_step(0, auth.SerializePartialToString())

    enter = schema.new("ChannelPcHelperEnterResp", channel_id=CHANNEL)
    enter.base_resp.ret = 0
    join = b"\x05" + answer_step(2, enter.SerializePartialToString())

    def mic(state=None):
        resp = schema.new("ChannelPcHelperMicCheckResp")
        resp.base_resp.ret = 0
        if state is not None:
            resp.mic_info.mic_id = 1
            resp.mic_info.mic_state = state
        return b"\x06" + answer_step(3, resp.SerializePartialToString())

    refused = schema.new("ChannelPcHelperEnterResp", channel_id=0)
    refused.base_resp.ret = -2
    refused.base_resp.err_msg = "系统错误\n第二行"

    mic_opt = schema.new("ChannelMicOpt")
    seat = mic_opt.all_mic_list.add()
    seat.mic_id = 1
    seat.mic_state = 2
    seat.uid = UID
    move = schema.new("ChannelChangeMicPosOpt", op_uid=UID, target_mic_id=2, target_mic_state=3)
    sync = schema.new("CheckSyncKeyResp", album_token="", latest_ver="1.1.12")
    sync.base_resp.ret = 0

    write("session_answers", "login", login)
    write("session_answers", "login-refused", login_step() + answer_step(0, b"", ret_choice=5, ret=-3))
    write("session_answers", "login-without-user",
          login_step() + answer_step(0, schema.new("AuthResp", login_type=1).SerializePartialToString()))
    write("session_answers", "join-and-mic", login + join + mic(1))
    write("session_answers", "mic-none", login + join + mic())
    write("session_answers", "mic-muted", login + join + mic(3))
    write("session_answers", "join-refused", login + b"\x05" + answer_step(2, refused.SerializePartialToString()))
    write("session_answers", "sync-key", login + answer_step(1, sync.SerializePartialToString()))
    write("session_answers", "sync-key-expired", login + join + answer_step(1, b"", ret_choice=1))
    write("session_answers", "timeouts", login + b"\x02\x00" + join + b"\x02\x02\x02\x03")
    write("session_answers", "kickout", login + join + b"\x03\x0c" + "别处登录".encode("utf-8"))
    write("session_answers", "reconnect", login + join + b"\x09\x08" + b"\x07\x08")
    pushes = [
        channel_msg(3),
        channel_msg(5),
        channel_msg(10, from_uid=7, target_uid=UID),
        channel_msg(11, from_uid=7, target_uid=UID),
        channel_msg(12),
        channel_msg(17),
        channel_msg(26, pb_opt_content=mic_opt.SerializePartialToString()),
        channel_msg(30, pb_opt_content=move.SerializePartialToString()),
    ]
    for msg in pushes:
        write("session_answers", "push-type-%d" % msg.type, login + join + push_step(msg))


# --- user_protect: kind, place, value --------------------------------------------------

def protected(secret, place):
    nonce = hashlib.sha256(secret + place).digest()[:12]
    sealed = AESGCM(PROTECT_KEY).encrypt(nonce, secret, place)
    return "dp1:" + base64.b64encode(nonce + sealed).decode("ascii")


def user_protect():
    place = b"/users/veskpwd"
    credential = b"e10adc3949ba59abbe56e057f20f883e"
    value = protected(credential, place)
    write("user_protect", "decode", b"\x00" + bytes([len(place)]) + place + value.encode())
    write("user_protect", "decode-other-place", b"\x00" + bytes([9]) + b"/users/tm" + value.encode())
    write("user_protect", "decode-not-base64", b"\x00" + bytes([len(place)]) + place + b"dp1:@@@@")
    write("user_protect", "round-trip", b"\x01" + bytes([len(place)]) + place + credential)
    write("user_protect", "round-trip-empty", b"\x01\x00")
    write("user_protect", "settings-protected", b"\x02" + value.encode())
    write("user_protect", "settings-legacy", b"\x02" + credential)
    write("user_protect", "settings-quoted", b"\x02\"" + value.encode() + b"\"\n[app]\nbitrate=48 kbps\n")


# --- deploy_ini: the file ---------------------------------------------------------------

def deploy_ini():
    write("deploy_ini", "complete", """; written by the local services
[chat]
host=127.0.0.1
port=8080
rsa_modulus=B18E834858E6B6AE2D205172D9F9BFADC4A7F51CD06143E8DA9639C56F995490F463F063EDA86D8FB55684C0207EE5AA36DBB853B31328C462FE12F00FA72B49F0C293E458108AC4DF2ECBA25FD170FF3EA1CE92076A02B4533637A0088530CE9E1D6B5F37543E868291E085BB1DBD8BA06CDCB20A43ACC09D60CF3B016754B9
rsa_exponent=010001
[api]
base_url=https://127.0.0.1:8443
[ipecho]
url=https://127.0.0.1:8443/ip
[media]
app_id=1739272706
app_sign=c6b8f90ffe4498c759e620e48f6644e3963a621597d531a33b7b9892f3e2f44e
server_host=127.0.0.1
server_port=5004
[upload]
host=https://127.0.0.1:8443
[app]
organization=Vesk
[tls]
ca_file=certs/ca.pem
""")
    write("deploy_ini", "wrong-values", """[chat]
port=99999
rsa_modulus=0F
rsa_exponent=zz
[media]
app_id=-1
app_sign=abc
server_port=0
[General]
stray="quoted value"
[tls]
ca_file=/etc/ssl/certs/ca-certificates.crt
""")
    write("deploy_ini", "small-key", "[chat]\nrsa_modulus=C5\nrsa_exponent=3\n")


# --- update_config: the answer body ------------------------------------------------------

def update_patch():
    return zip_bytes([("VeskUpdater", b"#!/bin/sh\nexit 0\n", 0o100755),
                      ("data/", b"", 0o040755),
                      ("data/readme.txt", b"patch notes\n", 0o100644)])


def update_config(patch):
    md5 = hashlib.md5(patch).hexdigest()
    write("update_config", "newer", '{"newest":"1.2.0","url":"https://127.0.0.1:8443/patch.zip","md5":"%s"}' % md5)
    write("update_config", "newer-upper-md5",
          '{"newest":"9.0.0","url":"http://example.invalid/p.zip","md5":"%s"}' % md5.upper())
    write("update_config", "same-version", '{"newest":"1.1.11","url":"https://127.0.0.1/p.zip","md5":"00"}')
    write("update_config", "bad-address", '{"newest":"2.0.0","url":"file:///etc/passwd","md5":""}')
    write("update_config", "wrong-types", '{"newest":2,"url":["x"],"md5":null}')
    write("update_config", "not-an-object", '["newest","1.2.0"]')
    write("update_config", "broken", '{"newest":"1.2.0","url":"https://')


# --- patch_archive: the zip --------------------------------------------------------------

def patch_archive(patch):
    write("patch_archive", "update-patch", patch)
    write("patch_archive", "deflated", zip_bytes([("VeskPublisher", b"\x7fELF" + b"\0" * 200, 0o100755),
                                                  ("Resources/images/vesk.ico", b"icon" * 50, None)],
                                                 zipfile.ZIP_DEFLATED))
    write("patch_archive", "parent-folder", zip_bytes([("../outside.txt", b"x", None)]))
    write("patch_archive", "link", zip_bytes([("link", b"/etc/passwd", 0o120777)]))
    write("patch_archive", "absolute", zip_bytes([("/tmp/abs.txt", b"x", None)]))
    write("patch_archive", "dot-folders", zip_bytes([("./", b"", 0o040755), ("a/./b.txt", b"b", None)]))


# --- ip_echo: status choice, largest piece, body -------------------------------------------

def ip_echo():
    write("ip_echo", "address", b"\x00\x00" + b"203.0.113.7\n")
    write("ip_echo", "page-pieces", b"\x00\x03" + "当前 IP：203.0.113.7 来自：某地\r\n".encode("utf-8"))
    write("ip_echo", "not-found", b"\x01\x00" + b"<html>404</html>")
    write("ip_echo", "over-the-bound", b"\x00\x40" + (b"0123456789abcdef" * 260))


# --- feedback_answer: status choice, largest piece, body ---------------------------------

def feedback_answer():
    write("feedback_answer", "stored", b"\x00\x00" + b'{"hash":"FqW1","key":"logs/20210601/13800000001.zip"}')
    write("feedback_answer", "escaped-key", b"\x00\x05" + b'{"key":"a\\u00e9\\ud83d\\ude00\\udc00\\n\\"b"}')
    write("feedback_answer", "nul-key", b"\x00\x00" + b'{"key":"a\\u0000b"}')
    write("feedback_answer", "no-key", b"\x00\x00" + b'{"error":"token expired"}')
    write("feedback_answer", "report-answer", b"\x00\x02" + b"ok")
    write("feedback_answer", "report-refused", b"\x01\x00" + b"<html>404</html>")


def main():
    with tempfile.TemporaryDirectory() as cache:
        protoc = "/usr/bin/protoc" if os.path.exists("/usr/bin/protoc") else "protoc"
        schema.load(os.path.join(TOP, "protobuf"), cache, protoc)
        patch = update_patch()
        os.makedirs(os.path.join(HERE, "data"), exist_ok=True)
        with open(os.path.join(HERE, "data", "update-patch.zip"), "wb") as f:
            f.write(patch)
        conn_stream()
        codec_unpack()
        session_answers()
        user_protect()
        deploy_ini()
        update_config(patch)
        patch_archive(patch)
        ip_echo()
        feedback_answer()


if __name__ == "__main__":
    main()

"""Keys, deploy.ini and the demo accounts of the local chat service."""

import copy
import hashlib
import json
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from . import deployini

KEY_FILE = "chat_rsa_key.pem"

# States of a microphone seat (MicrSpace.EMicrSpaceState).
MIC_NORMAL = 1
MIC_DISABLED = 2
MIC_MUTED = 3

DEMO_CHANNEL = 1234567

# Passwords are plain here; the service compares the MD5 hex digest that clients send.
DEMO_ACCOUNTS = [
    {"account": "13800000001", "password": "123456", "uid": 10001, "nickname": "演示主播",
     "alias": "vesk10001", "channel_id": DEMO_CHANNEL, "mic_id": 1, "mic_state": MIC_NORMAL},
    {"account": "13800000002", "password": "123456", "uid": 10002, "nickname": "被禁言的主播",
     "alias": "vesk10002", "channel_id": DEMO_CHANNEL, "mic_id": 2, "mic_state": MIC_MUTED},
    {"account": "13800000003", "password": "123456", "uid": 10003, "nickname": "锁麦的主播",
     "alias": "vesk10003", "channel_id": DEMO_CHANNEL, "mic_id": 3, "mic_state": MIC_DISABLED},
    {"account": "13800000004", "password": "123456", "uid": 10004, "nickname": "听众",
     "alias": "vesk10004", "channel_id": DEMO_CHANNEL, "mic_id": None, "mic_state": None},
    {"account": "13800000005", "password": "123456", "uid": 10005, "nickname": "不在房间",
     "alias": "vesk10005", "channel_id": 0, "mic_id": None, "mic_state": None},
    {"account": "veskdemo", "password": "demo-pass", "uid": 10006, "nickname": "账号登录",
     "alias": "veskdemo", "channel_id": DEMO_CHANNEL, "mic_id": 4, "mic_state": MIC_NORMAL},
]

ACCOUNT_FIELDS = {"account", "password", "password_md5", "uid", "nickname", "alias", "user_account",
                  "channel_id", "mic_id", "mic_state", "mic_mode", "crash_log_token", "sex"}


def md5_hex(text):
    return hashlib.md5(text.encode("latin-1", "replace")).hexdigest()


class Account:
    def __init__(self, data):
        self.data = {}
        self.update(data)

    def update(self, data):
        unknown = set(data) - ACCOUNT_FIELDS
        if unknown:
            raise ValueError("unknown account fields: %s" % ", ".join(sorted(unknown)))
        self.data.update(data)
        d = self.data
        if "password" in data and "password_md5" not in data:
            d["password_md5"] = md5_hex(d["password"])
        d.setdefault("nickname", d.get("account", ""))
        d.setdefault("alias", d.get("account", ""))
        d.setdefault("user_account", d.get("account", ""))
        d.setdefault("channel_id", 0)
        d.setdefault("mic_id", None)
        d.setdefault("mic_state", None)
        d.setdefault("mic_mode", 1)
        d.setdefault("crash_log_token", "devserver-upload-token-%s" % d.get("uid", 0))
        d.setdefault("sex", 1)
        if not isinstance(d.get("uid"), int) or not 0 < d["uid"] < (1 << 32):
            raise ValueError("uid must be a positive 32-bit number")
        if not d.get("account") or not d.get("password_md5"):
            raise ValueError("account and password (or password_md5) are required")

    def __getattr__(self, name):
        try:
            return self.__dict__["data"][name]
        except KeyError:
            raise AttributeError(name)

    def public(self):
        return dict(self.data)


class Directory:
    """The accounts; looked up by account, alias or uid."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.accounts = [Account(copy.deepcopy(a)) for a in DEMO_ACCOUNTS]

    def find(self, name):
        for a in self.accounts:
            if name in (a.account, a.alias, a.user_account):
                return a
        return None

    def by_uid(self, uid):
        for a in self.accounts:
            if a.uid == uid:
                return a
        return None

    def add(self, data):
        if self.find(data.get("account")) or self.by_uid(data.get("uid")):
            raise ValueError("account or uid already exists")
        a = Account(data)
        self.accounts.append(a)
        return a


def load_or_create_key(state_dir):
    path = os.path.join(state_dir, KEY_FILE)
    if os.path.exists(path):
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), password=None)
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    return key


def modulus_hex(key):
    return "%0256X" % key.public_key().public_numbers().n


def write_deploy_ini(state_dir, host, port, key):
    """Update the [chat] keys of DIR/deploy.ini; other sections (the web service's) are kept."""
    return deployini.merge(state_dir, {"chat/host": host, "chat/port": str(port),
                                       "chat/rsa_modulus": modulus_hex(key), "chat/rsa_exponent": "010001"})


def load_sessions(path):
    """Sessions of an earlier run: a JSON object from uids (as text) to session keys."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict) or not all(k.isdigit() and isinstance(v, str) for k, v in data.items()):
        raise ValueError("%s: sessions map uids (as text) to session keys" % path)
    return {int(k): v for k, v in data.items()}

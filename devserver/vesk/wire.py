"""Byte layouts of the chat protocol: the 20-byte outer header and the codec frame.

Written from the wire layout alone; it shares no code with the client's codec.
All multi-byte fields are big-endian.
"""

import os
import struct
import zlib

from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

OUTER = struct.Struct(">iHHiiHH")
OUTER_SIZE = OUTER.size  # 20
OUTER_VERSION = 2

# magic(2) version bodyLength reserved(32) rawLength clientVersion/ret cmd uid deviceId(16)
# headerConst compressAlgo compressFlag cryptAlgo reserved syncType terminalCode reserved(6)
CODEC = struct.Struct(">BBHI32xIIII16sHHHHIHI6x")
CODEC_SIZE = CODEC.size  # 96
MAGIC = (0xBD, 0x60)
CODEC_VERSION = 1
HEADER_CONST = 3
COMPRESS_ALGO = 1001
FLAG_ZLIB = 1
FLAG_STORED = 2
CRYPT_RSA = 1
CRYPT_AES = 5
TERMINAL_CODE = 0x0035000D

RSA_BLOCK_IN = 116
RSA_BLOCK_OUT = 128

# Client packets are small; anything beyond this is a broken or hostile peer.
MAX_PACKET = 1 << 20
MAX_RAW = 1 << 20
# A login request fills one or two RSA blocks. Every block costs a private-key operation,
# so a larger body is refused before any of them is done.
MAX_RSA_BODY = 16 * RSA_BLOCK_OUT

assert OUTER_SIZE == 20 and CODEC_SIZE == 96


class WireError(Exception):
    pass


def outer_header(cmd, seq, body_len, header_len=20, version=OUTER_VERSION, total=None):
    if total is None:
        total = OUTER_SIZE + body_len
    return OUTER.pack(total, header_len, version, cmd, seq, 0, 0)


def packet(cmd, seq, body=b""):
    return outer_header(cmd, seq, len(body)) + body


def parse_outer(data):
    """(totallng, headerlng, version, cmd, seq) of the first 20 bytes."""
    total, hlen, version, cmd, seq, _, _ = OUTER.unpack_from(data)
    return total, hlen, version, cmd, seq


def aes_key(key_text):
    """Key and IV: the first 16 bytes of the key text, zero-filled."""
    if isinstance(key_text, str):
        key_text = key_text.encode("utf-8")
    key_text = key_text.split(b"\0", 1)[0]
    return (key_text[:16] + b"\0" * 16)[:16]


def aes_encrypt(plain, key_text):
    key = aes_key(key_text)
    p = 16 - (len(plain) % 16)
    enc = Cipher(algorithms.AES(key), modes.CBC(key)).encryptor()
    return enc.update(plain + bytes([p]) * p) + enc.finalize()


def aes_decrypt(data, key_text):
    if len(data) < 16 or len(data) % 16:
        raise WireError("AES body length %d is not a positive multiple of 16" % len(data))
    key = aes_key(key_text)
    dec = Cipher(algorithms.AES(key), modes.CBC(key)).decryptor()
    plain = dec.update(data) + dec.finalize()
    p = plain[-1]
    if p < 1 or p > 16:
        raise WireError("bad AES padding byte %d" % p)
    return plain[:-p]


def rsa_decrypt(data, private_key):
    if len(data) > MAX_RSA_BODY:
        raise WireError("RSA body of %d bytes, more than %d" % (len(data), MAX_RSA_BODY))
    if not data or len(data) % RSA_BLOCK_OUT:
        raise WireError("RSA body length %d is not a multiple of 128" % len(data))
    out = bytearray()
    for i in range(0, len(data), RSA_BLOCK_OUT):
        try:
            block = private_key.decrypt(data[i:i + RSA_BLOCK_OUT], asym_padding.PKCS1v15())
        except ValueError as exc:
            raise WireError("RSA block %d does not decrypt" % (i // RSA_BLOCK_OUT)) from exc
        if len(block) > RSA_BLOCK_IN:
            raise WireError("RSA block carries %d bytes, more than 116" % len(block))
        out += block
    return bytes(out)


def rsa_encrypt(plain, public_key):
    """Login-style encryption (116-byte blocks), used by the self-test client."""
    out = bytearray()
    blocks = max(1, (len(plain) + RSA_BLOCK_IN - 1) // RSA_BLOCK_IN)
    for i in range(blocks):
        out += public_key.encrypt(plain[i * RSA_BLOCK_IN:(i + 1) * RSA_BLOCK_IN], asym_padding.PKCS1v15())
    return bytes(out)


def inflate(data, raw_length):
    if raw_length <= 0 or raw_length > MAX_RAW:
        raise WireError("rawLength %d out of range" % raw_length)
    d = zlib.decompressobj()
    try:
        out = d.decompress(data, raw_length)
    except zlib.error as exc:
        raise WireError("zlib: %s" % exc) from exc
    if d.unconsumed_tail or not d.eof:
        raise WireError("zlib data larger than rawLength or truncated")
    return out


class CodecHeader:
    __slots__ = ("magic0", "magic1", "version", "body_length", "raw_length", "word44", "cmd", "uid",
                 "device_id", "header_const", "compress_algo", "compress_flag", "crypt_algo",
                 "reserved80", "sync_type", "terminal_code")

    def __init__(self, **kw):
        self.magic0, self.magic1 = MAGIC
        self.version = CODEC_VERSION
        self.body_length = 0
        self.raw_length = 0
        self.word44 = 0
        self.cmd = 0
        self.uid = 0
        self.device_id = b"\0" * 16
        self.header_const = HEADER_CONST
        self.compress_algo = COMPRESS_ALGO
        self.compress_flag = FLAG_STORED
        self.crypt_algo = CRYPT_AES
        self.reserved80 = 0
        self.sync_type = 0
        self.terminal_code = TERMINAL_CODE
        for k, v in kw.items():
            setattr(self, k, v)

    @classmethod
    def parse(cls, data):
        v = CODEC.unpack_from(data)
        h = cls.__new__(cls)
        for name, value in zip(cls.__slots__, v):
            setattr(h, name, value)
        return h

    def pack(self):
        return CODEC.pack(*[getattr(self, n) for n in self.__slots__])

    @property
    def ret(self):
        """The signed result code of an answer (offset 44)."""
        return self.word44 - (1 << 32) if self.word44 & 0x80000000 else self.word44

    def as_dict(self):
        return {n: (getattr(self, n).hex() if n == "device_id" else getattr(self, n)) for n in self.__slots__}


def split_frame(frame):
    """Check a codec frame and return (header, encoded body)."""
    if len(frame) < 4:
        raise WireError("frame shorter than its length field")
    (flen,) = struct.unpack_from(">i", frame)
    if flen < CODEC_SIZE:
        raise WireError("frameLength %d below 96" % flen)
    if len(frame) != 4 + flen:
        raise WireError("frame holds %d bytes, frameLength says %d" % (len(frame), 4 + flen))
    h = CodecHeader.parse(frame[4:4 + CODEC_SIZE])
    if h.version != CODEC_VERSION or (h.magic0, h.magic1) != MAGIC:
        raise WireError("bad magic or version")
    if h.body_length != flen - CODEC_SIZE:
        raise WireError("bodyLength %d does not match frameLength %d" % (h.body_length, flen))
    return h, frame[4 + CODEC_SIZE:]


def decode_body(h, body, key_text=None, private_key=None):
    """Plain body of a client request: decrypt by cryptAlgo, then decompress."""
    if not body:
        return b""
    if h.crypt_algo == CRYPT_RSA:
        if private_key is None:
            raise WireError("RSA body without a private key")
        plain = rsa_decrypt(body, private_key)
    elif h.crypt_algo == CRYPT_AES:
        if key_text is None:
            raise WireError("AES body without a session")
        plain = aes_decrypt(body, key_text)
    else:
        raise WireError("unknown cryptAlgo %d" % h.crypt_algo)
    if h.compress_algo != COMPRESS_ALGO:
        raise WireError("compressAlgo %d" % h.compress_algo)
    if h.compress_flag == FLAG_ZLIB:
        return inflate(plain, h.raw_length)
    if h.compress_flag == FLAG_STORED:
        return plain
    raise WireError("compressFlag %d" % h.compress_flag)


def encode_frame(plain, key_text, ret=0, cmd=0, uid=0, device_id=b"\0" * 16, crypt="aes",
                 public_key=None, client_version=None, compress=True, overrides=None, length_delta=0):
    """A codec frame. For an answer `ret` goes to offset 44; a non-zero ret carries no body.

    `overrides` sets header fields after encoding and `length_delta` skews the length
    field: both only serve to build broken frames on purpose.
    """
    # The header's fields are unsigned; a request may carry any 32-bit command number.
    h = CodecHeader(cmd=cmd & 0xFFFFFFFF, uid=uid & 0xFFFFFFFF, device_id=(device_id + b"\0" * 16)[:16])
    h.word44 = (client_version if client_version is not None else ret) & 0xFFFFFFFF
    body = b""
    if plain and ret == 0:
        h.raw_length = len(plain)
        packed = zlib.compress(plain) if compress else plain
        if compress and len(packed) < len(plain):
            h.compress_flag = FLAG_ZLIB
        else:
            packed = plain
            h.compress_flag = FLAG_STORED
        if crypt == "rsa":
            h.crypt_algo = CRYPT_RSA
            body = rsa_encrypt(packed, public_key)
        else:
            h.crypt_algo = CRYPT_AES
            body = aes_encrypt(packed, key_text)
    h.body_length = len(body)
    for name, value in (overrides or {}).items():
        if name == "ret":
            name, value = "word44", value & 0xFFFFFFFF
        if name not in CodecHeader.__slots__:
            raise ValueError("no header field %r" % name)
        setattr(h, name, value)
    return struct.pack(">I", (CODEC_SIZE + len(body) + length_delta) & 0xFFFFFFFF) + h.pack() + body


def random_session_key():
    return os.urandom(16).hex()

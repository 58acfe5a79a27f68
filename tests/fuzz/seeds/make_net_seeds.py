#!/usr/bin/env python3
"""Writes the seed corpora of the channel's fuzz targets (run from tests/fuzz)."""
import hashlib
import os
import struct


def le32(*words):
    return b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)


def frame(kind, payload):
    return bytes([kind]) + struct.pack("<I", len(payload)) + payload


def hello(user, version=1):
    name = user.encode()
    return frame(1, le32(version) + struct.pack("<H", len(name)) + name)


def message(data, x=False):
    return frame(2, bytes([1 if x else 0]) + data)


def end(status=0, outcome=0, sync=0):
    return frame(3, le32(status, outcome) + bytes([sync]))


def error(status, text):
    t = text.encode()
    return frame(4, le32(status) + struct.pack("<H", len(t)) + t)


def put(target, name, data):
    folder = os.path.join("corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


opening = message(le32(0xFFFFFFFF, 0))
version = message(le32(1))
header_salted = message(le32(8, 0))
wrong_answer = message(bytes(20))
current = hello("alice") + opening + version + header_salted + wrong_answer + end(-1642, -1642)

# fuzz_frames: byte 0 cuts the stream's reads, then frames.
put("fuzz_frames", "every_kind", b"\x00" + hello("alice") + opening + message(b"pw\x00", True) + end(-1642, -1642, 0)
    + end(0, 0, 1) + error(-1659, "server busy"))
put("fuzz_frames", "byte_at_a_time", b"\x01" + current)
put("fuzz_frames", "truncated", b"\x05" + current[:-3])
put("fuzz_frames", "oversized", b"\x00" + opening + bytes([2]) + struct.pack("<I", 0x10000))
put("fuzz_frames", "unknown_kind", b"\x03" + opening + frame(9, b"x"))
put("fuzz_frames", "bad_utf8_name", b"\x00" + frame(1, le32(1) + struct.pack("<H", 2) + b"\xc0\xaf"))

# fuzz_session: byte 0 cuts the stream's reads, then what a client sends.
put("fuzz_session", "current_form_wrong_answer", b"\x00" + current)
put("fuzz_session", "two_attempts", b"\x02" + current + current)
salt = bytes(16)
right_sha1 = hashlib.sha1(b"Secret1").digest()
put("fuzz_session", "bob_direct_sha1_then_sync",
    b"\x00" + hello("bob") + message(le32(2, 1)) + message(right_sha1) + message(b"Secret1\x00", True) + end())
put("fuzz_session", "direct_plain", b"\x00" + hello("alice") + message(le32(1, 0)) + message(b"Secret1") + end())
put("fuzz_session", "unknown_user", b"\x03" + hello("mallory") + opening + version + end())
put("fuzz_session", "end_at_once_then_message", b"\x00" + hello("alice") + end() + opening)
put("fuzz_session", "hello_in_attempt", b"\x00" + hello("alice") + hello("alice"))
put("fuzz_session", "error_from_client", b"\x00" + hello("alice") + opening + error(-1, "bye"))
put("fuzz_session", "version_2", b"\x00" + hello("alice", 2))

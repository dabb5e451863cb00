#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: small zlib streams for inventor,
small containers for torvane.  Deterministic; run it again after changing it
and commit the result."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def text(n, salt=0):
    words = b"inflate stream window chunk header the of and deflate adler record zlib ".split()
    out = bytearray()
    i = salt
    while len(out) < n:
        out += words[(i * 7 + i // 3) % len(words)] + b" "
        i += 1
    return bytes(out[:n])


def zstream(payload, level=6, zdict=None):
    c = zlib.compressobj(level, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY,
                         *([zdict] if zdict else []))
    return c.compress(payload) + c.flush()


def record(u, c, data=b""):
    return struct.pack("<II", u, c) + data


def chunk(payload, **kw):
    s = zstream(payload, **kw)
    return record(len(payload), len(s), s)


def write(target, name, data):
    folder = os.path.join(HERE, target, "seeds")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def inventor_seeds():
    p = text(2500)
    s = zstream(p)
    write("inventor", "text2500", s)
    write("inventor", "empty", zstream(b""))
    write("inventor", "exact3072", zstream(text(3072, 1)))
    write("inventor", "stored", zstream(text(1500, 2), level=0))
    write("inventor", "level1", zstream(text(5000, 3), level=1))
    write("inventor", "dictionary", zstream(p, zdict=text(200, 4)))
    write("inventor", "cut", s[:-1])
    write("inventor", "bad-adler", s[:-1] + bytes([s[-1] ^ 1]))
    write("inventor", "trailing", s + b"extra")
    # Output of a few 256 KiB blocks, whole and failing in its last block.
    big = zstream(text(600000, 5), level=9)
    write("inventor", "multi-block", big)
    write("inventor", "multi-block-bad-adler", big[:-1] + bytes([big[-1] ^ 1]))


def torvane_seeds():
    lead = b"PRE1" + bytes(range(16))
    a, b, c = text(900), text(1, 1), text(3000, 2)
    with_prefix, no_prefix = b"\x00", b"\x01"
    write("torvane", "three-chunks", with_prefix + lead + chunk(a) + chunk(b) + chunk(c))
    write("torvane", "no-prefix", no_prefix + lead[4:] + chunk(a) + chunk(c))
    write("torvane", "zero-u", with_prefix + lead + chunk(a) + record(0, 5) + chunk(b))
    write("torvane", "zero-c", with_prefix + lead + record(50, 0) + chunk(a))
    sa = zstream(a)
    write("torvane", "u-too-small", with_prefix + lead + record(len(a) - 1, len(sa), sa))
    write("torvane", "c-long", with_prefix + lead + record(len(a), len(sa) + 4, sa + b"junk") + chunk(b))
    sd = zstream(a, zdict=text(100, 3))
    write("torvane", "dictionary", with_prefix + lead + record(len(a), len(sd), sd) + chunk(b))
    write("torvane", "cut-data", with_prefix + lead + record(len(a), len(sa) + 40, sa))
    write("torvane", "cut-size", with_prefix + lead + chunk(a) + b"\x10\x00")
    write("torvane", "header-only", with_prefix + lead)


if __name__ == "__main__":
    inventor_seeds()
    torvane_seeds()

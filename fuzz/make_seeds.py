#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: small zlib streams for inventor,
small containers for torvane, and recipes of containers for tool_torvane.
Deterministic; run it again after changing it and commit the result."""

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


# tool_torvane reads a recipe (fuzz/tool_torvane/tool_torvane_fuzz.cpp): a
# first byte (bit 0 prefixAbsent, the bits from 2 on how many bytes to cut
# off the end), then steps, each a byte naming it and the bytes of its
# choices; a choice's byte of 0 is the plainest.
CHUNK, CORRUPT_CHUNK, DICTIONARY_CHUNK, RAW_BYTES, TINY_RUN, COPIES, ZERO_RECORD = range(7)
U_ONE_SHORT = b"\x01"
C_WITH_JUNK = b"\x01"


def n16(value):
    return struct.pack("<H", value)


def pattern(repeated, random=False):
    assert 1 <= len(repeated) <= 16
    return bytes([1 if random else 0, len(repeated) - 1]) + repeated


def made_chunk(size, repeated=b"chunk", random=False, step=CHUNK, extra=b"", u=b"\x00", c=b"\x00"):
    return bytes([step]) + n16(size) + bytes([6]) + pattern(repeated, random) + extra + u + c


def lead(prefix_absent=False, cut=0):
    return bytes([cut << 2 | int(prefix_absent)])


def tool_torvane_seeds():
    a = made_chunk(900, b"window ")
    b = made_chunk(1, b"x")
    c = made_chunk(3000, b"inflate record ")
    write("tool_torvane", "three-chunks", lead() + a + b + c)
    dictionary = bytes([99]) + pattern(b"a dictionary ")
    write("tool_torvane", "no-prefix-dictionary",
          lead(prefix_absent=True) + a + made_chunk(500, step=DICTIONARY_CHUNK, extra=dictionary) + c)
    flip = bytes([0]) + n16(40) + bytes([0x5a])
    write("tool_torvane", "corrupt-second", lead() + a + made_chunk(2000, step=CORRUPT_CHUNK, extra=flip) + c)
    write("tool_torvane", "u-one-short", lead() + a + made_chunk(700, u=U_ONE_SHORT) + c)
    write("tool_torvane", "c-junk-then-cut",
          lead(cut=7) + made_chunk(1200, c=C_WITH_JUNK + bytes([11]) + b"junkjunkjunk") + c)
    tiny = bytes([TINY_RUN, 2]) + pattern(b"t") + n16(4500)
    write("tool_torvane", "tiny-run", lead() + tiny + c)
    # 64 KiB of noise copied past a megabyte, several batches, the last chunk
    # failing.
    noise = made_chunk(65535, b"seed", random=True)
    bad = made_chunk(65535, b"seed", random=True, step=CORRUPT_CHUNK, extra=flip)
    write("tool_torvane", "large-copies-then-fail", lead() + noise + bytes([COPIES, 19]) + bad)
    write("tool_torvane", "zero-u", lead() + a + bytes([ZERO_RECORD, 5, 0]) + c)
    write("tool_torvane", "zero-c", lead() + a + bytes([ZERO_RECORD, 5, 1]) + c)
    write("tool_torvane", "raw", lead() + bytes([RAW_BYTES]) + n16(100) + bytes([12]) + b"x\x9c junk data" + a)
    write("tool_torvane", "header-only", lead())


if __name__ == "__main__":
    inventor_seeds()
    torvane_seeds()
    tool_torvane_seeds()

#!/usr/bin/env python3
"""Checks JSON documents written by our writer with Python's json module.

Input file (argv[1]), a sequence of frames:
    doc <mode> <plain> <text byte count> <expected byte count>\n<text><expected>
mode is compact or indent; plain is 1 when every string of the document is free of the
characters the two encoders escape differently (then the text must equal json.dumps' output
byte for byte). expected is the value in a tagged form:
    n | t | f | i<decimal>; | s<byte count>:<utf-8> | a<count>:<items> | o<count>:<key><value>...
Prints "ok <count>" or the first mismatch, exit status 1 on a mismatch.
"""
import json
import sys


def decode(buf, pos):
    tag = buf[pos:pos + 1]
    pos += 1
    if tag == b"n":
        return None, pos
    if tag == b"t":
        return True, pos
    if tag == b"f":
        return False, pos
    if tag == b"i":
        end = buf.index(b";", pos)
        return int(buf[pos:end]), end + 1
    if tag == b"s":
        colon = buf.index(b":", pos)
        n = int(buf[pos:colon])
        return buf[colon + 1:colon + 1 + n].decode("utf-8"), colon + 1 + n
    if tag in (b"a", b"o"):
        colon = buf.index(b":", pos)
        n = int(buf[pos:colon])
        pos = colon + 1
        items = []
        for _ in range(n):
            if tag == b"o":
                key, pos = decode(buf, pos)
                value, pos = decode(buf, pos)
                items.append((key, value))
            else:
                value, pos = decode(buf, pos)
                items.append(value)
        return (("obj", items) if tag == b"o" else items), pos
    raise ValueError("bad tag %r at %d" % (tag, pos - 1))


def ordered(pairs):
    return ("obj", list(pairs))


def to_plain(value):
    """The decoded value with objects as dicts, for json.dumps (keys are unique)."""
    if isinstance(value, tuple):
        return {k: to_plain(v) for k, v in value[1]}
    if isinstance(value, list):
        return [to_plain(v) for v in value]
    return value


def main():
    data = open(sys.argv[1], "rb").read()
    pos = 0
    count = 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        _, mode, plain, text_len, expected_len = data[pos:nl].split(b" ")
        pos = nl + 1
        text = data[pos:pos + int(text_len)]
        pos += int(text_len)
        expected, end = decode(data[pos:pos + int(expected_len)], 0)
        pos += int(expected_len)
        count += 1
        got = json.loads(text.decode("utf-8"), object_pairs_hook=ordered)
        if got != expected:
            print("document %d: parsed %r, expected %r, text %r" % (count, got, expected, text))
            return 1
        if plain == b"1":
            if mode == b"indent":
                want = json.dumps(to_plain(expected), indent=4, separators=(",", ": "),
                                  ensure_ascii=False)
            else:
                want = json.dumps(to_plain(expected), separators=(",", ":"), ensure_ascii=False)
            if text.decode("utf-8") != want:
                print("document %d: layout differs:\n%s\nwant:\n%s" % (count, text, want))
                return 1
    print("ok %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks an archive written by our ZIP writer with Python's zipfile.

usage: zip_check.py ARCHIVE EXPECTED_DIR [--zip64] NAME...

The archive must hold exactly NAME... in that order, each equal byte for byte
to EXPECTED_DIR/<index> (the files are numbered because names may be anything),
pass testzip, and have the streamed layout: Deflate, data descriptor, no
date or time, no extra field unless --zip64 says the 64-bit records are
expected (then the archive must carry them). Prints "ok" or the first problem.
"""
import os
import sys
import zipfile


def main():
    archive, expected_dir = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    zip64 = False
    if rest and rest[0] == "--zip64":
        zip64 = True
        rest = rest[1:]
    names = [n.encode("utf-8", "surrogateescape").decode("utf-8") for n in rest]
    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
        if bad is not None:
            return f"testzip: bad entry {bad!r}"
        got = z.namelist()
        if got != names:
            return f"names {got!r} != {names!r}"
        for i, info in enumerate(z.infolist()):
            with open(os.path.join(expected_dir, str(i)), "rb") as f:
                want = f.read()
            if z.read(info) != want:
                return f"content of {info.filename!r} differs"
            if info.compress_type != zipfile.ZIP_DEFLATED:
                return f"{info.filename!r}: method {info.compress_type}"
            if not info.flag_bits & 0x08:
                return f"{info.filename!r}: no data descriptor flag"
            if info.date_time != (1980, 0, 0, 0, 0, 0):
                return f"{info.filename!r}: date {info.date_time}"
            if info.extra and not zip64:
                return f"{info.filename!r}: unexpected extra field"
            utf8 = bool(info.flag_bits & 0x800)
            if utf8 != (not info.filename.isascii()):
                return f"{info.filename!r}: UTF-8 flag {utf8}"
    with open(archive, "rb") as f:
        raw = f.read()
    has64 = b"PK\x06\x06" in raw and b"PK\x06\x07" in raw
    if has64 != zip64:
        return f"64-bit end records present: {has64}"
    return None


if __name__ == "__main__":
    problem = main()
    print(problem or "ok")
    sys.exit(1 if problem else 0)

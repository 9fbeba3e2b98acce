#!/usr/bin/env python3
"""Random CSV inputs written by Python's csv.writer, with what csv.reader reads from them.

The C++ test runs this script and parses every input with its own reader. Only inputs on
which both dialects must agree are generated (well-formed quoting, rows of equal length, no
empty rows). The one known difference is applied to the expected cells: our reader turns a
carriage return + line feed inside a quoted cell into a line feed.

Output on stdout, binary, for each case:
    case <input byte count> <row count>\n<input bytes>
    then per row: <cell count>\n and per cell: <byte count>\n<cell bytes>
"""
import argparse
import csv
import io
import random
import sys

PIECES = [
    "a", "b", "Z", "0", "42", " ", "  ", ",", '"', '""', "\n", "\r", "\r\n", "\t", "'", ";",
    "\u00e9", "\u65e5\u672c", "\U0001F600", "\u2028", "\ufffd", "x,y", 'say "hi"', "\\",
]


def make_cell(rng):
    n = rng.choice([0, 0, 1, 1, 2, 3, 5, 8, 20])
    return "".join(rng.choice(PIECES) for _ in range(n))


def make_case(rng):
    fields = rng.randint(1, 6)
    rows = [[make_cell(rng) for _ in range(fields)] for _ in range(rng.randint(1, 25))]
    quoting = rng.choice([csv.QUOTE_MINIMAL, csv.QUOTE_MINIMAL, csv.QUOTE_ALL])
    terminator = rng.choice(["\r\n", "\n"])
    out = io.StringIO(newline="")
    csv.writer(out, quoting=quoting, lineterminator=terminator).writerows(rows)
    text = out.getvalue()
    if rng.random() < 0.3:
        text = text[: -len(terminator)]  # the last line without its line end
    parsed = list(csv.reader(io.StringIO(text, newline="")))
    if parsed != rows:
        # Python does not read back what it wrote; not an input the dialects agree on.
        return None
    data = text.encode("utf-8")
    if rng.random() < 0.25:
        data = b"\xef\xbb\xbf" + data
    expected = [[cell.replace("\r\n", "\n") for cell in row] for row in parsed]
    return data, expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=1000)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    out = sys.stdout.buffer
    written = 0
    while written < args.count:
        case = make_case(rng)
        if case is None:
            continue
        data, rows = case
        out.write(b"case %d %d\n" % (len(data), len(rows)))
        out.write(data)
        for row in rows:
            out.write(b"%d\n" % len(row))
            for cell in row:
                b = cell.encode("utf-8")
                out.write(b"%d\n" % len(b))
                out.write(b)
        written += 1
    out.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target and the dictionary of the conversion target.

The documents are small versions of the ones the tests convert: text, every command of the
command table, skip-listed and unknown tokens, headers, tabs, extended characters and
multi-column blocks.  Run it again after changing it; the files it writes are kept in git.
The seeds named example-* are the documents of examples/, encoded by `jqr18t encode`, behind
the same mode bytes."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ESC, GS, RS, US = b"\x1b", b"\x1d", b"\x1e", b"\x1f"
ALPHABET = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

COMMANDS = [12744, 13957, 24311, 12755, 18625, 20517, 2100, 13711, 13938, 17043, 16467, 13971,
            17000, 3336, 3347, 16840, 16773, 16851, 12499, 23792, 14867, 14863, 17010, 29896,
            24776, 28872, 2692, 25219, 20581, 10821, 2707, 2702, 10818, 12965, 12962, 20546,
            18530, 20549, 18533, 15973, 15970, 19539, 19525, 19987, 19973, 19573, 24744, 19587,
            13410, 4595, 4581, 9740, 6436, 14864, 6675]
COLUMN_CODES = [2152, 2163, 7269, 12552, 12563, 13413, 17029]
SKIPPED = [4296, 8621, 23280, 4388, 16869, 33303]


def chars(code):
    index = code >> 10
    return bytes([64 + (code & 31), 64 + ((code >> 5) & 31), ord(ALPHABET[index])])


def tok(code, *fields):
    body = b"".join((f.encode() if isinstance(f, str) else f) + US for f in fields)
    return ESC + GS + chars(code) + body + RS


def documents():
    header = tok(29896, "1", "2", "1", "2", "0", "3") + b"Page #" + tok(14864) + tok(24776)
    tabs = tok(2702, *(["80", "80"] + ["0"] * 30 + ["03"])) + b"a" + tok(2100) + b"b" + tok(2692)
    chars_ = tok(19573, "82", "8A", "E3", "9C", "41") + tok(24744, "14") + tok(24744, "15")
    layout = tok(12499, "0", "0", "66", "0") + tok(13938, "0", "0", "10", "65") + tok(16467, "6")
    columns = (tok(19587, "1", "3", "1", "20") + tok(13410) + b"left" + tok(2152) + b"mid" +
               tok(12962) + b"x" + tok(2152) + b"right" + tok(12744) + b"more" + tok(2152) +
               b"second row" + tok(13413) + b"after")
    spilling = tok(19587, "0", "2", "1", "30", "0", "31", "60", "0") + tok(13410) + \
        b"w" * 1500 + tok(2152) + b"z" * 700 + tok(17029) + b"tail"
    deep = ESC + GS + chars(6436) + b"x" * 40 + US + RS + tok(12755) + b" y"
    unknown = tok(20000, "1") + tok(4296, "9") + tok(21000, tok(12744), "2") + b"text"
    yield "text", b"Hello, world. ##"
    yield "stray", b"A\tB\x80C\r\n"
    yield "header", header
    yield "tabs", tabs
    yield "chars", chars_
    yield "layout", layout + tok(18625, "3") + tok(6675, "10") + tok(17010, "9")
    yield "commands", b"".join(tok(c, "1", "2") + b"t" for c in COMMANDS)
    yield "columns", columns
    yield "spilling", spilling
    yield "deep", deep
    yield "unknown", unknown
    yield "leading", tok(4388, "5") + b"body" + tok(12744)
    yield "malformed", b"ab" + ESC + b"[x"
    yield "cut", b"abc" + ESC + GS + b"HN"
    yield "empty", b""


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    corpus = os.path.join(HERE, "corpus")
    docs = list(documents())
    for mode, label in ((0x00, "silent"), (0x01, "list"), (0x02, "inline"), (0x23, "small")):
        for name, doc in docs:
            write(os.path.join(corpus, "conversion"), f"{label}-{name}", bytes([mode]) + doc)
    for size in range(3):
        for name, doc in docs[:11]:
            ops = bytes([0, 1, 2, 3, 5, 4, 0x41, 6, ord("H"), ord("N"), ord("L")] * 4)
            write(os.path.join(corpus, "fields"), f"{size}-{name}",
                  bytes([size, len(ops) // 4]) + ops + doc)
    spill = [bytes([0, 6]) + bytes([0x00]) + struct.pack("<H", 3072) + bytes([0x04]) +
             struct.pack("<H", 3072),
             bytes([1, 5, 200]) + struct.pack("<H", 700) + bytes([0x00]) +
             struct.pack("<H", 2000) + bytes([0xF8, 0x00]) + struct.pack("<H", 900) +
             bytes([0x04]) + struct.pack("<H", 3000),
             bytes([3, 0, 1, 4, 7]) + bytes([0x30, 0x35, 0x3A, 0x3F, 0x00]) +
             struct.pack("<H", 5000) + bytes([0x05]) + struct.pack("<H", 4000)]
    for i, seed in enumerate(spill):
        write(os.path.join(corpus, "spill"), f"seed-{i}", seed)
    output = [bytes([1]) + bytes([0x02]) + struct.pack("<H", 40) + bytes([0x05]) +
              struct.pack("<H", 35) + bytes([0xF8, 0x03]),
              bytes([3, 0x06]) + bytes([0x02]) + struct.pack("<H", 500) + bytes([0x05]) +
              struct.pack("<H", 499) + bytes([0x06, 0x79, 0x7C]),
              bytes([0]) + bytes([0x02]) + struct.pack("<H", 599) * 1 + bytes([0x05]) +
              struct.pack("<H", 10)]
    for i, seed in enumerate(output):
        write(os.path.join(corpus, "output"), f"seed-{i}", seed)

    entries = [ESC + GS, RS, US, US + RS, ESC + b"["]
    entries += [ESC + GS + chars(c) for c in COMMANDS + COLUMN_CODES + SKIPPED]
    with open(os.path.join(HERE, "conversion.dict"), "w") as f:
        for entry in entries:
            f.write('"' + "".join(f"\\x{b:02x}" for b in entry) + '"\n')


if __name__ == "__main__":
    main()

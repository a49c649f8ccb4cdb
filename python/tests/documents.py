"""Random intermediate documents made of the commands the samples use, for comparisons of the
package with the command-line program."""
from __future__ import annotations

import random
from pathlib import Path

from conftest import tok

_LETTERS = b"abcdefghijklmnopqrstuvwxyz ABCDEFG.,;:!?#"


def _text(r: random.Random, longest: int) -> bytes:
    return bytes(r.choice(_LETTERS) for _ in range(r.randint(1, longest)))


def _columns(r: random.Random) -> bytes:
    layout = tok(b"CDS", b"0", b"3", b"1", b"20", b"0", b"25", b"44", b"0", b"49", b"68", b"0")
    cells = [_text(r, 40) + tok(b"HNL") + _text(r, 30) for _ in range(3)]
    return (layout + tok(b"BCM") + cells[0] + tok(b"HCB") + cells[1] + tok(b"HCB") + cells[2]
            + tok(b"ECM"))


_PIECES = [
    lambda r: _text(r, 60),
    lambda r: _text(r, 2000),
    lambda r: tok(b"HNL"),
    lambda r: tok(b"TAB"),
    lambda r: tok(b"BBT") + _text(r, 10) + tok(b"EBT"),
    lambda r: tok(b"UCS", r.choice([b"81", b"91", b"E1", b"9C"])),
    lambda r: tok(b"RSM", b"0", b"0", str(r.randint(1, 20)).encode(), b"65"),
    lambda r: tok(b"HF2", b"0", b"0", b"1", b"3", b"0", b"1") + _text(r, 30) + tok(b"PPN")
    + tok(b"HFX"),
    lambda r: tok(b"QQX", b"7"),  # in no row of the command table
    _columns,
]


def random_document(seed: int, size: int) -> bytes:
    """A document of about `size` bytes; now and then one with a byte the filter drops."""
    r = random.Random(seed)
    parts = []
    length = 0
    while length < size:
        piece = r.choice(_PIECES)(r)
        parts.append(piece)
        length += len(piece)
    if r.random() < 0.1:
        parts.append(b"\t")
    return b"".join(parts)


def column_document(seed: int, size: int) -> bytes:
    """A document of column blocks alone: the slowest kind to convert, for a run that must
    still be going when something happens to it."""
    r = random.Random(seed)
    parts = []
    length = 0
    while length < size:
        parts.append(_columns(r))
        length += len(parts[-1])
    return b"".join(parts)


def letters(folder: Path, count: int, seed: int = 0) -> list[Path]:
    """`count` small documents in `folder` (made when missing), letter000.int onwards."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for number in range(count):
        paths.append(folder / f"letter{number:03}.int")
        paths[-1].write_bytes(random_document(seed + number, 2500).replace(b"\t", b""))
    return paths

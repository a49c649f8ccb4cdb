"""A malformed escape told by its place: ConversionError.offset and a message that says what
`jqr18t convert` says, word for word, the bytes around the ESC included."""
from __future__ import annotations

import random
from pathlib import Path

import pytest

import jqr18t
from conftest import ESC, GS, RS, US, run_program, tok

# 1226 letters, a token and "xy" put the ESC at byte 1234.
LETTERS = bytes(ord("A") + i % 26 for i in range(1226))
TWO_COLUMNS = tok(b"CDS", b"0", b"2", b"1", b"4", b"0", b"5", b"8", b"0")

PLACES = [
    # name, document, offset of the ESC
    ("deep", LETTERS + tok(b"HNL") + b"xy" + ESC + b"[1m more text here and more", 1234),
    ("first", ESC + b"[1m", 0),
    ("last", b"AB" + ESC, 2),
    ("followed_by_an_esc", b"A" + ESC + ESC + b"X", 1),
    ("inside_a_column_block", TWO_COLUMNS + tok(b"BCM") + b"AB" + ESC + b"XY" + tok(b"ECM"),
     len(TWO_COLUMNS) + 6 + 2),
    ("last_in_a_column_block", TWO_COLUMNS + tok(b"BCM") + b"AB" + ESC, len(TWO_COLUMNS) + 8),
]


def program_message(program: Path, work: Path) -> str:
    run = run_program(program, ["convert", "doc.int", "theirs.dif"], work)
    assert run.returncode == 5
    return run.stderr.decode().removeprefix("jqr18t: ").removesuffix("\n")


@pytest.mark.parametrize("document, offset", [p[1:] for p in PLACES], ids=[p[0] for p in PLACES])
def test_the_error_gives_the_offset_and_the_programs_message(work: Path, program: Path,
                                                              document: bytes,
                                                              offset: int) -> None:
    (work / "doc.int").write_bytes(document)
    with pytest.raises(jqr18t.InputError) as raised:
        jqr18t.convert("doc.int")
    error = raised.value
    assert (error.code, error.offset) == (5, offset)
    assert f"the ESC at byte {offset} ({offset:#x}) is not followed by GS" in str(error)
    assert str(error) == program_message(program, work)
    assert (work / "doc.int").read_bytes() == document  # the input is kept


def test_a_document_in_memory_gives_the_offset_too() -> None:
    with pytest.raises(jqr18t.InputError) as raised:
        jqr18t.convert_bytes(b"Dear Sir," + ESC + b"[1m")
    assert raised.value.offset == 9
    assert str(raised.value).endswith(
        " is not a valid intermediate file: the ESC at byte 9 (0x9) is not followed by GS (look "
        "at it with 'jqr18t show'): \"Dear Sir,\" >>ESC<< \"[1m\"")


def test_other_failures_have_no_offset(work: Path) -> None:
    with pytest.raises(jqr18t.InputError) as raised:
        jqr18t.convert("missing.int")
    assert (raised.value.code, raised.value.offset) == (3, None)


def _awkward_window(r: random.Random) -> bytes:
    """Bytes that the notation writes in every way: tokens and fields, separators outside a
    token, hexadecimal-looking text, quotes and backslashes, bytes shown by value."""
    pieces = [tok(b"HNL"), tok(b"RSM", b"0", b"1F"), ESC + GS + b"Q\\" + bytes([0x81]), US, RS,
              b"\"q\\", b"12ab", b"text ", bytes([r.randint(0, 255)]), b"\t\r\n", GS]
    return b"".join(r.choice(pieces) for _ in range(r.randint(0, 8)))


def test_the_bytes_around_read_as_the_program_shows_them(work: Path, program: Path) -> None:
    r = random.Random(5)
    for _ in range(30):
        before, after = _awkward_window(r), _awkward_window(r)
        # Every token before the ESC is closed, so that the ESC is the first that GS does not
        # follow and no token's rest takes it in.
        document = before + RS * before.count(ESC + GS) + ESC + after.lstrip(GS)
        (work / "doc.int").write_bytes(document)
        with pytest.raises(jqr18t.ConversionError) as raised:
            jqr18t.convert("doc.int")
        assert str(raised.value) == program_message(program, work), document

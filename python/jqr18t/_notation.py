"""The bytes around a malformed escape in the readable notation, on one line, as `jqr18t`
shows them in its message: the same items, spacing and marks as the program's notation."""
from __future__ import annotations

import os

_ESC, _GS, _RS, _US = 0x1B, 0x1D, 0x1E, 0x1F
_NAMES = {_ESC: "ESC", _GS: "GS", _RS: "RS", _US: "US", 0x09: "TAB", 0x0D: "CR", 0x0A: "LF"}
_HEX_DIGITS = frozenset("0123456789ABCDEFabcdef")
_QUOTED_WIDTH = 72  # longer text runs go on in a second quoted item
WINDOW_SIDE = 16    # bytes shown on each side of the ESC


def _is_text(b: int) -> bool:
    return 0x20 <= b <= 0x7E


def _byte_item(b: int) -> str:
    return _NAMES.get(b, f"0x{b:02X}")


def _token_character(b: int) -> str:
    if b == 0x5C:
        return "\\\\"
    if 0x20 < b <= 0x7E and chr(b) not in '{}|"#':   # the notation's own characters
        return chr(b)
    return f"\\x{b:02X}"


class _Line:
    """Items joined by one space, none before a field's or a token's end nor after a field's."""

    def __init__(self) -> None:
        self.items: list[str] = []
        self.text = bytearray()

    def item(self, item: str) -> None:
        self.items.append(item)

    def flush_text(self, in_token: bool) -> None:
        if not self.text:
            return
        run = self.text.decode("ascii")
        self.text.clear()
        # A run too long for one line is quoted, hexadecimal or not.
        if in_token and len(run) <= _QUOTED_WIDTH and all(c in _HEX_DIGITS for c in run):
            self.item(run)
            return
        for start in range(0, len(run), _QUOTED_WIDTH):
            piece = run[start:start + _QUOTED_WIDTH].replace("\\", "\\\\").replace('"', '\\"')
            self.item(f'"{piece}"')

    def joined(self) -> str:
        out = ""
        last = ""
        for item in self.items:
            if out and item not in ("|", "}") and last != "|":
                out += " "
            out += item
            last = item
        return out


def marked_line(data: bytes, mark: int) -> str:
    """data in the notation of an intermediate file on one line, the byte at mark shown as
    >>ESC<< (its name or value between the marks)."""
    line = _Line()
    depth = 0
    i = 0
    while i < len(data):
        b = data[i]
        if i == mark:
            line.flush_text(depth > 0)
            line.item(f">>{_byte_item(b)}<<")
            i += 1
            continue
        if _is_text(b):
            line.text.append(b)
            i += 1
            continue
        line.flush_text(depth > 0)
        if b == _ESC and i + 4 < len(data) and data[i + 1] == _GS:
            line.item("{" + "".join(_token_character(c) for c in data[i + 2:i + 5]))
            depth += 1
            i += 5
            continue
        if b == _RS and depth > 0:
            line.item("}")
            depth -= 1
        elif b == _US and depth > 0:
            line.item("|")
        else:
            line.item(_byte_item(b))
        i += 1
    line.flush_text(depth > 0)
    return line.joined()


def escape_window(path: bytes, offset: int) -> str:
    """The bytes of the file at path around the ESC at offset, "..." for those left out; empty
    when the file cannot be read or no longer holds that ESC."""
    first = max(0, offset - WINDOW_SIDE)
    try:
        with open(path, "rb") as file:
            size = os.fstat(file.fileno()).st_size
            file.seek(first)
            data = file.read(offset - first + 1 + WINDOW_SIDE)
    except OSError:
        return ""
    if offset - first >= len(data) or data[offset - first] != _ESC:
        return ""
    before = "... " if first > 0 else ""
    after = " ..." if first + len(data) < size else ""
    return before + marked_line(data, offset - first) + after

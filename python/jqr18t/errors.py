"""The result codes of the filter, the exceptions they become, and their messages."""
from __future__ import annotations

import os
from dataclasses import dataclass
from enum import IntEnum
from typing import Optional


class Code(IntEnum):
    """Result codes of a conversion (the JQRT_* constants of jqr18t.h)."""

    OK = 0
    CANNOT_CREATE = 1
    READ_ERROR = 2
    CANNOT_OPEN = 3
    WRITE_ERROR = 4
    MALFORMED_ESCAPE = 5
    LIST_CANNOT_OPEN = 6
    LIST_WRITE_ERROR = 7
    OUT_OF_MEMORY = 8
    CONVERTED_WARNINGS = 12
    ABORTED = 13
    BUSY = 14
    BAD_REQUEST = 15


CONVERTED = frozenset({Code.OK, Code.CONVERTED_WARNINGS})


class DroppedInputWarning(UserWarning):
    """The document was converted, but some of its input was dropped (result 12).

    ``warnings.simplefilter("error", DroppedInputWarning)`` makes it an error.
    """


class ConversionError(Exception):
    """A conversion that did not produce its output; ``code`` is the filter's result code.

    ``offset`` is, for a malformed escape (5), the offset of the ESC byte in the input, counted
    from 0 as od and hexdump count; None for every other result.
    """

    def __init__(self, code: int, message: str, input: str = "", output: str = "",
                 offset: Optional[int] = None) -> None:
        super().__init__(message)
        self.code = code
        self.input = input
        self.output = output
        self.offset = offset


class InputError(ConversionError):
    """The input cannot be opened or read, or is not an intermediate file (2, 3, 5)."""


class OutputError(ConversionError):
    """The output cannot be created or written (1, 4, or 13 after a failed write)."""


class ExceptionListError(ConversionError):
    """The exception list cannot be opened or written (6, 7)."""


class ConversionCancelled(ConversionError):
    """The caller cancelled the conversion (13); nothing was left at the output."""


@dataclass(frozen=True)
class Context:
    """What a message names: the files of the run and, where known, the system's reason."""

    input: str
    output: str
    list: str = ""
    reason: int = 0  # an errno value, 0 when not known
    cancelled: bool = False
    delivery: str = "replace"  # how the output was to reach its path: replace, overwrite, stream
    offset: Optional[int] = None  # a malformed escape's ESC in the input
    window: str = ""  # the bytes around it in the readable notation, on one line


def _malformed_escape(c: Context) -> str:
    start = f"{quoted(c.input)} is not a valid intermediate file: "
    hint = " is not followed by GS (look at it with 'jqr18t show')"
    if c.offset is None:
        return f"{start}an ESC byte{hint}"
    text = f"{start}the ESC at byte {c.offset} ({c.offset:#x}){hint}"
    return f"{text}: {c.window}" if c.window else text


def quoted(path: str, is_output: bool = False) -> str:
    if path == "-":
        return "standard output" if is_output else "standard input"
    return repr(path)


def _with_reason(text: str, reason: int) -> str:
    return f"{text}: {os.strerror(reason)}" if reason else text


def _aborted(c: Context) -> str:
    if c.cancelled:
        return f"conversion of {quoted(c.input)} cancelled; nothing was left at {quoted(c.output)}"
    return (f"conversion of {quoted(c.input)} aborted by a failed write (a full disk?); "
            f"nothing was left at {quoted(c.output)}")


def _cannot_create(c: Context) -> str:
    if c.delivery == "stream":
        return _with_reason(f"cannot open the Navy DIF output {quoted(c.output)}", c.reason)
    return _with_reason(f"cannot create Navy DIF file {quoted(c.output)}", c.reason)


def _cannot_write(c: Context) -> str:
    """A stream may have had part of the document; a file written over in place may be cut
    short; a file replaced whole is as it was."""
    if c.delivery == "stream":
        return _with_reason(f"cannot write the Navy DIF output to {quoted(c.output)}", c.reason)
    text = _with_reason(f"cannot write Navy DIF file {quoted(c.output)}", c.reason)
    if c.delivery == "overwrite":
        return text + "; it was being written over in place and may be cut short"
    return text + "; nothing was left there (is its disk full?)"


_MESSAGES = {
    Code.CANNOT_CREATE: _cannot_create,
    Code.READ_ERROR: lambda c: _with_reason(f"cannot read intermediate file {quoted(c.input)}",
                                            c.reason),
    Code.CANNOT_OPEN: lambda c: _with_reason(f"cannot open intermediate file {quoted(c.input)}",
                                             c.reason),
    Code.WRITE_ERROR: _cannot_write,
    Code.MALFORMED_ESCAPE: _malformed_escape,
    Code.LIST_CANNOT_OPEN: lambda c: _with_reason(f"cannot open exception list {quoted(c.list)}",
                                                  c.reason),
    Code.LIST_WRITE_ERROR: lambda c: (_with_reason(f"cannot write exception list "
                                                   f"{quoted(c.list)}", c.reason)
                                      + f"; {quoted(c.output)} was not written"),
    Code.OUT_OF_MEMORY: lambda c: (f"the filter ran out of working memory converting "
                                   f"{quoted(c.input)}; {quoted(c.output)} was not written"),
    Code.CONVERTED_WARNINGS: lambda c: (f"converted {quoted(c.input)} to {quoted(c.output)} with "
                                        "warnings: input was dropped (bytes outside the printable "
                                        "range or malformed tokens)"),
    Code.ABORTED: _aborted,
    Code.BUSY: lambda c: (f"the filter was busy with another conversion; {quoted(c.input)} was "
                          "not converted (use one converter per thread)"),
}

_CLASSES: dict[int, type[ConversionError]] = {
    Code.CANNOT_CREATE: OutputError,
    Code.READ_ERROR: InputError,
    Code.CANNOT_OPEN: InputError,
    Code.WRITE_ERROR: OutputError,
    Code.MALFORMED_ESCAPE: InputError,
    Code.LIST_CANNOT_OPEN: ExceptionListError,
    Code.LIST_WRITE_ERROR: ExceptionListError,
}


def describe(code: int, context: Context) -> str:
    """One line naming the file concerned and what went wrong, as `jqr18t convert` prints it."""
    message = _MESSAGES.get(code)  # type: ignore[call-overload]
    if message is None:
        return f"conversion of {quoted(context.input)} ended with the unknown result code {code}"
    return message(context)


def error_for(code: int, context: Context) -> ConversionError:
    """The exception for a run that did not convert."""
    if code == Code.ABORTED:
        cls: type[ConversionError] = ConversionCancelled if context.cancelled else OutputError
    else:
        cls = _CLASSES.get(code, ConversionError)
    offset = context.offset if code == Code.MALFORMED_ESCAPE else None
    return cls(code, describe(code, context), context.input, context.output, offset)

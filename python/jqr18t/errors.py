"""The result codes of the filter and the exceptions they become; their lines are the kit's,
the ones the program prints."""
from __future__ import annotations

import os
from dataclasses import dataclass
from enum import IntEnum
from typing import Optional

from . import _kit, _library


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


class ExitStatus(IntEnum):
    """What the package's commands exit with besides a result code, as every command of the
    jqr18t program does (its common/exit_status.h)."""

    USAGE = 64         # the command line is wrong
    NOTATION = 65      # the readable notation does not parse
    NO_INPUT = 66      # a pattern or list that names no document
    UNAVAILABLE = 69   # something the command needs is missing or unreachable: the library
    CANNOT_START = 71  # the service cannot start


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


_DELIVERIES = {"replace": 0, "overwrite": 1, "stream": 2}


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
    lost_folder: bool = False  # the output or list was named from a folder that is gone
    placed: bool = False  # a failed write came after the output took its name


def _encoded(text: str) -> Optional[bytes]:
    return os.fsencode(text) if text else None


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
    """One line naming the file concerned and what went wrong, as `jqr18t convert` prints it:
    the kit's line, the one the program prints."""
    c = _library.ResultContext(
        input=os.fsencode(context.input), output=os.fsencode(context.output),
        list=_encoded(context.list), error=context.reason, cancelled=int(context.cancelled),
        delivery=_DELIVERIES.get(context.delivery, 0), escape_known=int(context.offset is not None),
        escape_offset=context.offset or 0, escape_window=_encoded(context.window),
        lost_folder=int(context.lost_folder), placed=int(context.placed))
    return _kit.describe(code, c)


def error_for(code: int, context: Context) -> ConversionError:
    """The exception for a run that did not convert."""
    if code == Code.ABORTED:
        cls: type[ConversionError] = ConversionCancelled if context.cancelled else OutputError
    else:
        cls = _CLASSES.get(code, ConversionError)
    offset = context.offset if code == Code.MALFORMED_ESCAPE else None
    return cls(code, describe(code, context), context.input, context.output, offset)

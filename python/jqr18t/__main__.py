"""python3 -m jqr18t IN [OUT]: converts one document; the exit status is the result code. "-"
is standard input or standard output, as for `jqr18t convert`."""
from __future__ import annotations

import argparse
import os
import signal
import sys
import warnings
from typing import NoReturn, Optional, Sequence

from . import ConversionError, DroppedInputWarning, LibraryNotFoundError, _interrupts, convert
from ._convert import check_options, convert_bytes_for_task, place_bytes
from .errors import ExitStatus


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        """One line, as the program's own command-line errors are; main() gives it status 64."""
        print(f"jqr18t: {message} (see {self.prog} --help)", file=sys.stderr)
        raise SystemExit(ExitStatus.USAGE)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python3 -m jqr18t",
        description="Converts an intermediate file into a Navy DIF document.")
    parser.add_argument("input", help="the intermediate file, or - for standard input")
    parser.add_argument("output", nargs="?",
                        help="the Navy DIF file (default: INPUT.dif, or standard output for "
                             "standard input), or - for standard output")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--mark", action="store_true", help="mark untranslated tokens inline")
    group.add_argument("--list-file", metavar="PATH", help="list untranslated tokens in PATH")
    group.add_argument("--option", metavar="TEXT", help="one option text for the filter")
    parser.add_argument("--version-text", metavar="TEXT", help="the version text")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = _parser().parse_args(argv)
    except SystemExit as exit:
        return ExitStatus.USAGE if exit.code else 0
    # A service manager stops a program with SIGTERM: treated as Ctrl-C, it leaves nothing.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        if args.input == "-":
            return _from_standard_input(args)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", DroppedInputWarning)
            result = convert(args.input, args.output, mark=args.mark, list_file=args.list_file,
                             option=args.option, version_text=args.version_text)
    except (TypeError, ValueError) as error:
        print(f"jqr18t: {error}", file=sys.stderr)
        return ExitStatus.USAGE
    except LibraryNotFoundError as error:
        print(f"jqr18t: {error}", file=sys.stderr)
        return ExitStatus.UNAVAILABLE
    except ConversionError as error:
        print(f"jqr18t: {error}", file=sys.stderr)
        return error.code
    except KeyboardInterrupt:
        shown = "standard input" if args.input == "-" else repr(args.input)
        print(f"jqr18t: conversion of {shown} cancelled", file=sys.stderr)
        return 13
    for warning in caught:
        print(f"jqr18t: {warning.message}", file=sys.stderr)
    return result.code


def _from_standard_input(args: argparse.Namespace) -> int:
    """The document read whole from standard input, converted, and put at the output (standard
    output unless another is named) as any output is put in place."""
    options = check_options(mark=args.mark, list_file=args.list_file, option=args.option,
                            version_text=args.version_text)
    output = args.output if args.output is not None else "-"
    shown_output = "standard output" if output == "-" else output
    with _interrupts.guarded():
        data = sys.stdin.buffer.read()
        code, message, converted = convert_bytes_for_task(data, options, "-", output)
    if converted is None:
        print(f"jqr18t: {message}", file=sys.stderr)
        return code
    placed, failure = place_bytes(converted, os.fsencode(output), "-", shown_output)
    if placed != 0:
        print(f"jqr18t: {failure}", file=sys.stderr)
        return placed
    if message:
        print(f"jqr18t: {message}", file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())

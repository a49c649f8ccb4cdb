"""python3 -m jqr18t IN [OUT]: converts one document; the exit status is the result code."""
from __future__ import annotations

import argparse
import signal
import sys
import warnings
from typing import Optional, Sequence

from . import ConversionError, DroppedInputWarning, LibraryNotFoundError, convert
from .errors import ExitStatus


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m jqr18t",
        description="Converts an intermediate file into a Navy DIF document.")
    parser.add_argument("input", help="the intermediate file")
    parser.add_argument("output", nargs="?", help="the Navy DIF file (default: INPUT.dif)")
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
        print(f"jqr18t: conversion of {args.input!r} cancelled", file=sys.stderr)
        return 13
    for warning in caught:
        print(f"jqr18t: {warning.message}", file=sys.stderr)
    return result.code


if __name__ == "__main__":
    sys.exit(main())

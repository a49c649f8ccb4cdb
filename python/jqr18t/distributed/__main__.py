"""python3 -m jqr18t.distributed: a set of documents converted on a Dask cluster; the exit
status is that of `jqr18t batch` (the first failure's code, 12 for warnings), 64 for a wrong
command line, 66 when no document is named, 69 when the cluster cannot be had, 13 after Ctrl-C
or SIGTERM."""
from __future__ import annotations

import argparse
import glob
import logging
import os
import signal
import sys
import warnings
from contextlib import ExitStack
from typing import IO, Any, Iterable, Optional, Sequence, Union

from .._pages import PAPERS
from . import (CONNECT_SECONDS, GROUP_SECONDS, USAGE_ERROR, ClusterError, NoDocumentsWarning,
               OutputDirectoryError, convert_all, read_list)
from ._documents import EmptyName, quoted

NO_INPUT = 66
UNAVAILABLE = 69
CANCELLED = 13
CANNOT_CREATE = 1


class _Refusal(Exception):
    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code


def _say(line: str) -> None:
    """A line on standard error. One that cannot be written (a full disk, a reader that has
    gone) changes no exit status, as in `jqr18t batch`: nothing more is written there, and the
    interpreter's last flush does not fail either."""
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        sys.stderr = open(os.devnull, "w")


def _quiet() -> None:
    """-q: the cluster's own lines short of errors (a stale folder purged, a worker started
    again) are left out, here and in a local cluster's workers, which take their logging from
    the environment as they start."""
    import dask.config
    import distributed  # noqa: F401 - its logging is set up as it is imported

    os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
    dask.config.set({"logging.distributed": "error"})
    logging.getLogger("distributed").setLevel(logging.ERROR)


def _count(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if number < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {number}")
    return number


def _seconds(text: str) -> float:
    try:
        number = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not number > 0:
        raise argparse.ArgumentTypeError(f"must be above 0, not {text}")
    return number


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        """One line, as the program's own command-line errors are."""
        raise _Refusal(USAGE_ERROR, f"{message} (see {self.prog} --help)")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python3 -m jqr18t.distributed",
        description="Converts intermediate files into OUTPUT_DIR/NAME.dif on a Dask cluster.",
        epilog="Exit status: that of `jqr18t batch` (the first failure's result code, 12 for "
               "warnings), 64 for a wrong command line, 66 when no document is named, 69 when "
               "the cluster cannot be had, 13 after Ctrl-C or SIGTERM.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the cluster's scheduler, e.g. tcp://host:8786")
    where.add_argument("--local", metavar="N", type=_count,
                       help="a local cluster of N worker processes (default: one per core)")
    parser.add_argument("--connect-timeout", metavar="SECONDS", type=_seconds,
                        default=CONNECT_SECONDS,
                        help=f"give up on a scheduler that does not answer in this time "
                             f"(default {CONNECT_SECONDS:g})")
    parser.add_argument("--no-shared-filesystem", action="store_true",
                        help="carry documents to the workers and back as bytes")
    parser.add_argument("-o", "--output-dir", required=True, metavar="DIR")
    parser.add_argument("--retries", type=int, default=2, metavar="N",
                        help="tries again of a task that failed on the cluster (default 2)")
    parser.add_argument("--skip-existing", action="store_true",
                        help="leave out documents whose output exists (resumes a killed run)")
    parser.add_argument("--no-sync", action="store_true",
                        help="do not wait for each output to reach the disk before it takes its "
                             "name, as `jqr18t batch --no-sync`")
    parser.add_argument("--group-seconds", metavar="SECONDS", type=_seconds,
                        default=GROUP_SECONDS,
                        help=f"the work documents are sent in groups of (default "
                             f"{GROUP_SECONDS:g})")
    report = parser.add_mutually_exclusive_group()
    report.add_argument("--mark", action="store_true", help="mark untranslated tokens inline")
    report.add_argument("--option", metavar="TEXT", help="one option text for the filter")
    parser.add_argument("--version-text", metavar="TEXT")
    page = parser.add_mutually_exclusive_group()
    page.add_argument("--pdf", action="store_true",
                      help="write NAME.pdf beside each output, as `jqr18t show --pdf` does")
    page.add_argument("--html", action="store_true",
                      help="write NAME.html beside each output, as `jqr18t show --html` does")
    parser.add_argument("--paper", choices=PAPERS, default="document",
                        help="the sheets of the pages, as `jqr18t show --paper` (default "
                             "document)")
    lists = parser.add_mutually_exclusive_group()
    lists.add_argument("--files-from", metavar="LIST",
                       help="the inputs, one a line, from the file LIST (- for standard input)")
    lists.add_argument("--files0-from", metavar="LIST",
                       help="the inputs, NUL-separated, from the file LIST (- for standard "
                            "input)")
    parser.add_argument("-q", "--quiet", action="store_true", help="print only failures")
    parser.add_argument("files", nargs="*", metavar="FILE")
    return parser


def _options(args: argparse.Namespace) -> dict[str, Any]:
    options: dict[str, Any] = {}
    if args.mark:
        options["mark"] = True
    if args.option is not None:
        options["option"] = args.option
    if args.version_text is not None:
        options["version_text"] = args.version_text
    return options


def _expanded(files: list[str]) -> list[str]:
    """The arguments, each pattern that the shell left as it was (it matched nothing there, or
    it was quoted) expanded; no document at all is a refusal naming the patterns."""
    names, unmatched = [], []
    for name in files:
        if glob.has_magic(name) and not os.path.lexists(name):
            matches = sorted(glob.glob(name))
            names += matches
            if not matches:
                unmatched.append(repr(name))
        else:
            names.append(name)
    if not names and unmatched:
        what = (f"the pattern {unmatched[0]} matches" if len(unmatched) == 1 else
                f"the patterns {', '.join(unmatched)} match")
        raise _Refusal(NO_INPUT, f"no documents to convert: {what} no file")
    return names


def _inputs(args: argparse.Namespace, stack: ExitStack) -> Iterable[Union[str, EmptyName]]:
    listed = args.files_from if args.files_from is not None else args.files0_from
    if listed is None:
        if not args.files:
            raise _Refusal(USAGE_ERROR, "name the documents to convert: FILE ..., "
                           "--files-from LIST or --files0-from LIST")
        return _expanded(args.files)
    if args.files:
        raise _Refusal(USAGE_ERROR, f"documents named both as arguments and in the list "
                       f"{quoted(listed)}; give one or the other")
    stream: IO[bytes]
    if listed == "-":
        stream, shown = sys.stdin.buffer, "standard input"
    else:
        try:
            stream = stack.enter_context(open(listed, "rb"))
        except OSError as error:
            raise _Refusal(NO_INPUT, f"cannot read the list {quoted(listed)}: "
                           f"{error.strerror}") from None
        shown = listed
    separator = b"\n" if args.files_from is not None else b"\0"
    return read_list(stream, separator, shown)


def _done() -> None:
    """The set is over: a signal from now on changes nothing, also while the interpreter shuts
    down (where it would otherwise end the process by the signal's default action)."""
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_IGN)


def _run(args: argparse.Namespace) -> int:
    with ExitStack() as stack, warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always", NoDocumentsWarning)
        try:
            summary = convert_all(_inputs(args, stack), args.output_dir, client=args.scheduler,
                                  shared_filesystem=not args.no_shared_filesystem,
                                  retries=args.retries, workers=args.local,
                                  skip_existing=args.skip_existing, pdf=args.pdf,
                                  html=args.html, paper=args.paper,
                                  group_seconds=args.group_seconds,
                                  connect_timeout=args.connect_timeout, sync=not args.no_sync,
                                  **_options(args))
        except KeyboardInterrupt as interrupt:
            # Once every document is done a signal changes nothing, as in `jqr18t batch`.
            summary = getattr(interrupt, "summary", None)
            if summary is None:
                raise
        _done()
    empty = [w for w in warned if issubclass(w.category, NoDocumentsWarning)]
    if empty:
        listed = args.files_from if args.files_from is not None else args.files0_from
        shown = "standard input" if listed == "-" else quoted(listed)
        raise _Refusal(NO_INPUT, f"no documents to convert: the list {shown} names no file")
    if not args.quiet or summary.failed:
        _say(f"jqr18t: {summary}")
    return summary.exit_code


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = _parser().parse_args(argv)
    except _Refusal as refusal:
        _say(f"jqr18t: {refusal}")
        return refusal.code
    except SystemExit as exit:  # --help
        return USAGE_ERROR if exit.code else 0
    # A service manager stops a program with SIGTERM: the set ends as after Ctrl-C, its
    # private folders removed.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        if args.quiet:
            _quiet()
        return _run(args)
    except _Refusal as refusal:
        _say(f"jqr18t: {refusal}")
        return refusal.code
    except (TypeError, ValueError) as error:
        _say(f"jqr18t: {error}")
        return USAGE_ERROR
    except OutputDirectoryError as error:
        _say(f"jqr18t: cannot create output directory {quoted(args.output_dir)}: {error.strerror}")
        return CANNOT_CREATE
    except ClusterError as error:  # a cluster that cannot start, or be reached
        _say(f"jqr18t: {error}")
        return UNAVAILABLE
    except KeyboardInterrupt:
        _done()
        _say("jqr18t: interrupted; the documents converted so far are in place, and nothing "
             "else was left")
        return CANCELLED


if __name__ == "__main__":
    sys.exit(main())

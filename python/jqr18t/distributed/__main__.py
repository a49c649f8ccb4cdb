"""python3 -m jqr18t.distributed: a set of documents converted on a Dask cluster; the exit
status is that of `jqr18t batch` (the first failure's code, 12 for warnings, 64 for a wrong
command line)."""
from __future__ import annotations

import argparse
import signal
import sys
from typing import Any, Optional, Sequence

from . import USAGE_ERROR, OutputDirectoryError, convert_all


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m jqr18t.distributed",
        description="Converts intermediate files into OUTPUT_DIR/NAME.dif on a Dask cluster.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the cluster's scheduler, e.g. tcp://host:8786")
    where.add_argument("--local", metavar="N", type=int,
                       help="a local cluster of N worker processes (default: one per core)")
    parser.add_argument("--no-shared-filesystem", action="store_true",
                        help="carry documents to the workers and back as bytes")
    parser.add_argument("-o", "--output-dir", required=True, metavar="DIR")
    parser.add_argument("--retries", type=int, default=2, metavar="N",
                        help="tries again of a task that failed on the cluster (default 2)")
    parser.add_argument("--skip-existing", action="store_true",
                        help="leave out documents whose output exists (resumes a killed run)")
    report = parser.add_mutually_exclusive_group()
    report.add_argument("--mark", action="store_true", help="mark untranslated tokens inline")
    report.add_argument("--option", metavar="TEXT", help="one option text for the filter")
    parser.add_argument("--version-text", metavar="TEXT")
    parser.add_argument("-q", "--quiet", action="store_true", help="print only failures")
    parser.add_argument("files", nargs="+", metavar="FILE")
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


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = _parser().parse_args(argv)
    except SystemExit as exit:
        return USAGE_ERROR if exit.code else 0
    # A service manager stops a program with SIGTERM: the set ends as after Ctrl-C, its
    # private folders removed.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        summary = convert_all(args.files, args.output_dir, client=args.scheduler,
                              shared_filesystem=not args.no_shared_filesystem,
                              retries=args.retries, workers=args.local,
                              skip_existing=args.skip_existing, **_options(args))
    except (TypeError, ValueError) as error:
        print(f"jqr18t: {error}", file=sys.stderr)
        return USAGE_ERROR
    except OutputDirectoryError as error:
        print(f"jqr18t: cannot create output directory {args.output_dir!r}: {error.strerror}",
              file=sys.stderr)
        return 1
    except (RuntimeError, OSError) as error:  # a cluster that cannot start, or be reached
        print(f"jqr18t: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("jqr18t: interrupted; the documents converted so far are in place",
              file=sys.stderr)
        return 13
    if not args.quiet or summary.failed:
        print(f"jqr18t: {summary}", file=sys.stderr)
    return summary.exit_code


if __name__ == "__main__":
    sys.exit(main())

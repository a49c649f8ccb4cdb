"""The page of a converted document, NAME.pdf or NAME.html beside NAME.dif, made by the jqr18t
program's `show --pdf` or `show --html`: the page model and its writers live in the program,
which draws with cairo and pango; the library converts and nothing more.

The program is found as the library is: the environment variable JQR18T_PROGRAM, the build tree
of a source checkout, or `jqr18t` on the PATH.
"""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path
from typing import NamedTuple, Optional

PROGRAM_VARIABLE = "JQR18T_PROGRAM"
KINDS = ("pdf", "html")
# The sheets a page is printed on, as `show --paper` names them.  "system" (the paper of the
# machine the program runs on) is left out: a set's workers may each name another.
PAPERS = ("document", "a4", "letter", "legal")


class Page(NamedTuple):
    """The page written beside every converted document of a set."""
    kind: str  # one of KINDS
    paper: str = "document"  # one of PAPERS
CANNOT_CREATE = 1  # the program's code for an output it cannot make


def find_program() -> Optional[str]:
    """The jqr18t program, or None when there is none to run."""
    named = os.environ.get(PROGRAM_VARIABLE)
    if named:
        return named
    root = Path(__file__).resolve().parent.parent.parent
    built = root / "build" / "jqr18t"
    if (root / "include" / "jqr18t.h").is_file() and built.is_file():
        return str(built)
    return shutil.which("jqr18t")


def page_path(output: bytes, kind: str) -> bytes:
    """Where the page of the document converted into `output` goes."""
    return os.path.splitext(output)[0] + b"." + kind.encode()


def write_page(output: bytes, kind: str, paper: str = "document") -> tuple[int, str]:
    """Writes the page of a converted document beside it, on the sheets `paper` names: the
    program's exit code and its message, (0, "") when the page was written."""
    program = find_program()
    if program is None:
        return CANNOT_CREATE, (f"cannot write the page of {os.fsdecode(output)!r}: the jqr18t "
                               f"program is not found (set {PROGRAM_VARIABLE} or put it on the "
                               "PATH)")
    try:
        shown = subprocess.run([program, "show", f"--{kind}", "--paper", paper, output, "-o",
                                page_path(output, kind)], capture_output=True, check=False,
                               stdin=subprocess.DEVNULL)
    except OSError as error:
        return CANNOT_CREATE, f"cannot run {program!r} to write a page: {error.strerror}"
    if shown.returncode == 0:
        return 0, ""
    message = os.fsdecode(shown.stderr).strip().splitlines()
    text = message[-1] if message else f"{program} show --{kind} failed"
    return shown.returncode, text.removeprefix("jqr18t: ")

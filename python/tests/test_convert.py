"""The binding: result codes, progress and cancel, bytes against the program, threads, bad
arguments; after every case nothing is left but the input and a converted output."""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable

import pytest

import jqr18t
from conftest import PACKAGE_ROOT, REPO_ROOT, framed, run_program, tok
from documents import random_document

EARLIER = b"the earlier document"
UNKNOWN = b"A" + tok(b"QQX") + b"B"


def files_in(folder: Path) -> set[str]:
    return {p.name for p in folder.iterdir() if p.name != "private"}


# ---- Result codes ----------------------------------------------------------------------------

def _cancel_at_start(percent: int) -> bool:
    return percent != 0


RESULT_CASES = [
    # name, document, convert's arguments, code, exception class, words of the message
    ("converted", b"AB", {}, 0, None, ""),
    ("missing_input", None, {}, 3, jqr18t.InputError,
     "cannot open intermediate file 'doc.int': No such file or directory"),
    ("malformed_escape", b"AB\x1bX", {}, 5, jqr18t.InputError,
     "'doc.int' is not a valid intermediate file: the ESC at byte 2 (0x2) is not followed by "
     "GS (look at it with 'jqr18t show'): \"AB\" >>ESC<< \"X\""),
    ("output_folder_missing", b"AB", {"dst": "nowhere/doc.dif"}, 1, jqr18t.OutputError,
     "cannot create Navy DIF file 'nowhere/doc.dif': No such file or directory"),
    ("output_is_a_folder", b"AB", {"dst": "afolder"}, 1, jqr18t.OutputError,
     "cannot create Navy DIF file 'afolder': Is a directory"),
    ("list_folder_missing", UNKNOWN, {"list_file": "no/t.lst"}, 6, jqr18t.ExceptionListError,
     "cannot open exception list 'no/t.lst': No such file or directory"),
    ("cancelled_by_progress", b"AB", {"progress": _cancel_at_start}, 13,
     jqr18t.ConversionCancelled, "conversion of 'doc.int' cancelled; nothing was left at"),
]


@pytest.mark.parametrize("name, document, arguments, code, error, message", RESULT_CASES,
                         ids=[c[0] for c in RESULT_CASES])
def test_result_codes(work: Path, name: str, document: bytes | None, arguments: dict[str, Any],
                      code: int, error: type[Exception] | None, message: str) -> None:
    (work / "afolder").mkdir()
    if document is not None:
        (work / "doc.int").write_bytes(document)
    (work / "doc.dif").write_bytes(EARLIER)
    expected_files = files_in(work)
    if error is None:
        result = jqr18t.convert("doc.int", **arguments)
        assert (result.code, result.output) == (code, Path("doc.dif"))
        assert (work / "doc.dif").read_bytes() == framed(b"AB")
    else:
        with pytest.raises(error) as raised:
            jqr18t.convert("doc.int", **arguments)
        assert raised.value.code == code
        assert message in str(raised.value)
        assert (work / "doc.dif").read_bytes() == EARLIER  # a failed run leaves it as it was
    assert files_in(work) == expected_files
    if document is not None:
        assert (work / "doc.int").read_bytes() == document  # the input is kept


def test_dropped_input_warns_and_converts(work: Path) -> None:
    (work / "doc.int").write_bytes(b"A\tB")
    with pytest.warns(jqr18t.DroppedInputWarning, match="converted 'doc.int' to 'doc.dif'") as w:
        result = jqr18t.convert("doc.int")
    assert result.dropped_input and result.code == 12
    assert w[0].filename == __file__  # the warning names the caller's line
    assert (work / "doc.dif").read_bytes() == framed(b"AB")


def test_dropped_input_as_an_error_through_a_filter(work: Path) -> None:
    (work / "doc.int").write_bytes(b"A\tB")
    with warnings.catch_warnings():
        warnings.simplefilter("error", jqr18t.DroppedInputWarning)
        with pytest.raises(jqr18t.DroppedInputWarning):
            jqr18t.convert("doc.int")


# Under a file size limit, in a process of its own.  Inside a header every '#' is written three
# times, so that output outgrows a limit its input stays under; each listed token takes more
# bytes in the list than in the document.
LIMIT_CASES = [
    ("output_write_error", b"x" * 40000, {}, 4, "OutputError",
     "cannot write Navy DIF file 'doc.dif'; nothing was left there"),
    ("list_write_error", tok(b"QQX") * 660, {"list_file": "t.lst"}, 7, "ExceptionListError",
     "cannot write exception list 't.lst'; 'doc.dif' was not written"),
    ("aborted_by_a_failed_write",
     tok(b"HF2", b"0", b"0", b"1", b"1", b"1", b"1") + b"#" * 3000 + tok(b"HFX"), {}, 13,
     "OutputError", "conversion of 'doc.int' aborted by a failed write"),
]

LIMITED_RUN = textwrap.dedent("""
    import resource, sys, jqr18t
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    try:
        jqr18t.convert("doc.int", **eval(sys.argv[1]))
    except jqr18t.ConversionError as error:
        print(type(error).__name__, error.code, error, sep="\\n")
""")


@pytest.mark.parametrize("name, document, arguments, code, error, message", LIMIT_CASES,
                         ids=[c[0] for c in LIMIT_CASES])
def test_result_codes_under_a_file_size_limit(work: Path, private_tmp: Path, name: str,
                                              document: bytes, arguments: dict[str, Any],
                                              code: int, error: str, message: str) -> None:
    (work / "doc.int").write_bytes(document)
    run = subprocess.run([sys.executable, "-c", LIMITED_RUN, repr(arguments)], cwd=work,
                         capture_output=True, text=True, check=False)
    lines = run.stdout.splitlines()
    assert lines[:2] == [error, str(code)], run.stdout + run.stderr
    assert message in lines[2]
    assert files_in(work) <= {"doc.int", "t.lst"}  # no output, no private name


# ---- Progress and cancel ---------------------------------------------------------------------

def test_progress_sees_every_step(work: Path) -> None:
    (work / "doc.int").write_bytes(random_document(1, 30000))
    seen: list[int] = []
    jqr18t.convert("doc.int", progress=seen.append)
    assert seen == list(range(0, 101, 2))


class Stop(Exception):
    pass


def test_an_exception_in_progress_cancels_and_is_raised_after_cleanup(work: Path) -> None:
    (work / "doc.int").write_bytes(random_document(2, 30000))
    (work / "doc.dif").write_bytes(EARLIER)
    seen: list[int] = []

    def progress(percent: int) -> None:
        seen.append(percent)
        if percent == 40:
            raise Stop("enough")

    with pytest.raises(Stop, match="enough"):
        jqr18t.convert("doc.int", progress=progress)
    assert seen[-1] == 40  # no more calls once it raised
    assert (work / "doc.dif").read_bytes() == EARLIER
    assert files_in(work) == {"doc.int", "doc.dif"}


def test_cancel_from_another_thread(work: Path) -> None:
    (work / "doc.int").write_bytes(random_document(3, 30000))
    halfway, cancelled = threading.Event(), threading.Event()

    def progress(percent: int) -> None:
        if percent == 50:
            halfway.set()
            assert cancelled.wait(10)

    with jqr18t.Converter() as converter:
        with ThreadPoolExecutor(1) as pool:
            running = pool.submit(converter.convert, "doc.int", progress=progress)
            assert halfway.wait(10)
            converter.cancel()
            cancelled.set()
            with pytest.raises(jqr18t.ConversionCancelled) as raised:
                running.result()
        assert raised.value.code == 13
        # The cancel was used up by that run: the converter converts the next document.
        assert converter.convert("doc.int").code in (0, 12)
    assert files_in(work) == {"doc.int", "doc.dif"}


INTERRUPTED_RUN = textwrap.dedent("""
    import sys, time, jqr18t
    def progress(percent):
        if percent == 50:
            print("halfway", flush=True)
            time.sleep(1)
    try:
        jqr18t.convert("doc.int", progress=progress)
    except KeyboardInterrupt:
        print("interrupted")
""")


def test_ctrl_c_cancels_and_raises_keyboard_interrupt(work: Path) -> None:
    (work / "doc.int").write_bytes(random_document(4, 30000))
    run = subprocess.Popen([sys.executable, "-c", INTERRUPTED_RUN], cwd=work,
                           stdout=subprocess.PIPE, text=True)
    assert run.stdout is not None and run.stdout.readline() == "halfway\n"
    run.send_signal(signal.SIGINT)
    assert run.stdout.read() == "interrupted\n"
    assert run.wait() == 0
    assert files_in(work) == {"doc.int"}


# ---- The same bytes as the program -----------------------------------------------------------

EXAMPLES = sorted((REPO_ROOT / "examples").glob("*.jqn"))
MODES = {"plain": ({}, []), "mark": ({"mark": True}, ["--mark"]),
         "list": ({"list_file": "ours.lst"}, ["--list-file", "theirs.lst"]),
         "raw_list": ({"option": "/pe=ours.lst"}, ["--option", "/pe=theirs.lst"])}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("example", EXAMPLES, ids=[p.stem for p in EXAMPLES])
def test_same_bytes_as_the_program(work: Path, program: Path, example: Path, mode: str) -> None:
    ours, theirs = MODES[mode]
    assert run_program(program, ["encode", str(example), "-o", "doc.int"], work).returncode == 0
    cli = run_program(program, ["convert", "--quiet", *theirs, "doc.int", "theirs.dif"], work)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        result = jqr18t.convert("doc.int", "ours.dif", **ours)
    assert result.code == cli.returncode
    assert (work / "ours.dif").read_bytes() == (work / "theirs.dif").read_bytes()
    assert jqr18t.convert_bytes((work / "doc.int").read_bytes(), **ours) == \
        (work / "theirs.dif").read_bytes()
    if mode.endswith("list") and (work / "theirs.lst").exists():
        # Both lists name the output by its own name; the program's names theirs.dif.
        listed = (work / "ours.lst").read_bytes().replace(b"ours.dif", b"theirs.dif")
        assert listed.startswith((work / "theirs.lst").read_bytes())


@pytest.mark.parametrize("name", ["doc.int", ".hidden", "noextension", "a.b/c", "a.b/c.d.int"])
def test_default_output_named_as_by_the_program(work: Path, program: Path, name: str) -> None:
    (work / "a.b").mkdir()
    (work / name).write_bytes(b"AB")
    before = files_in(work) | files_in(work / "a.b")
    assert run_program(program, ["convert", "--quiet", name], work).returncode == 0
    made_by_program = (files_in(work) | files_in(work / "a.b")) - before
    for made in made_by_program:
        for folder in (work, work / "a.b"):
            (folder / made).unlink(missing_ok=True)
    assert Path(jqr18t.convert(name).output).name in made_by_program


def test_any_path_the_system_allows(work: Path) -> None:
    deep = work / ("d" * 200) / ("e" * 200)
    deep.mkdir(parents=True)
    source = os.fsencode(deep) + b"/caf\xe9 \xff.int"
    with open(source, "wb") as file:
        file.write(b"AB")
    result = jqr18t.convert(source, list_file=deep / "t.lst")
    assert os.fsencode(result.output) == os.fsencode(deep) + b"/caf\xe9 \xff.dif"
    with open(os.fsencode(result.output), "rb") as file:
        assert file.read() == framed(b"AB")


# ---- Threads ---------------------------------------------------------------------------------

def test_threads_at_once_give_what_sequential_runs_give(work: Path) -> None:
    documents = [random_document(seed, 40000) for seed in range(32)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", jqr18t.DroppedInputWarning)
        sequential = [jqr18t.convert_bytes(d, mark=True) for d in documents]
        with ThreadPoolExecutor(8) as pool:
            at_once = list(pool.map(lambda d: jqr18t.convert_bytes(d, mark=True), documents))
    assert at_once == sequential
    assert len(set(sequential)) == len(documents)


def test_one_converter_is_one_conversion_at_a_time(work: Path) -> None:
    (work / "doc.int").write_bytes(b"AB")
    with jqr18t.Converter() as converter:
        inner: list[BaseException] = []

        def progress(percent: int) -> None:
            if percent == 0:
                try:
                    converter.convert("doc.int", "other.dif")
                except jqr18t.ConversionError as error:
                    inner.append(error)

        converter.convert("doc.int", progress=progress)
    assert [e.code for e in inner] == [14]  # type: ignore[attr-defined]
    assert files_in(work) == {"doc.int", "doc.dif"}


# ---- Bad arguments ---------------------------------------------------------------------------

BAD_ARGUMENTS: list[tuple[str, Callable[[], object], type[Exception], str]] = [
    ("source_not_a_path", lambda: jqr18t.convert(42), TypeError, "src must be"),
    ("source_none", lambda: jqr18t.convert(None), TypeError, "src must be"),  # type: ignore
    ("source_empty", lambda: jqr18t.convert(""), ValueError, "src is empty"),
    ("source_a_folder", lambda: jqr18t.convert("afolder", "x.dif"), ValueError, "a directory"),
    ("output_is_the_input", lambda: jqr18t.convert("doc.int", "./doc.int"), ValueError,
     "is the input file"),
    ("output_a_link_to_the_input", lambda: jqr18t.convert("doc.int", "link.int"), ValueError,
     "is the input file"),
    ("nul_in_a_path", lambda: jqr18t.convert("doc\0.int"), ValueError, "NUL"),
    ("mark_not_a_bool", lambda: jqr18t.convert("doc.int", mark="yes"), TypeError, "mark"),
    ("two_reporting_options", lambda: jqr18t.convert("doc.int", mark=True, list_file="t.lst"),
     ValueError, "at most one"),
    ("progress_not_callable", lambda: jqr18t.convert("doc.int", progress=5), TypeError,
     "progress must be callable"),
    ("option_not_text", lambda: jqr18t.convert("doc.int", option=3), TypeError, "option"),
    # The input is the one named: an option text that names another is refused.
    ("option_naming_another_input", lambda: jqr18t.convert("doc.int", option="/t=link.int"),
     ValueError, "names another file to convert; name the input as the argument instead"),
    ("option_naming_another_input_upper", lambda: jqr18t.convert("doc.int", option="/T=x.int"),
     ValueError, "names another file to convert"),
    # Refused as `jqr18t convert` refuses them, in its words.
    ("the_notation_by_its_name", lambda: jqr18t.convert("note.jqn"), ValueError,
     "^'note.jqn' is the readable notation, not an intermediate file: run 'jqr18t encode' "
     "first"),
    ("the_notation_by_its_bytes", lambda: jqr18t.convert("note.txt", "n.dif"), ValueError,
     "^'note.txt' is the readable notation"),
    ("a_navy_dif_document", lambda: jqr18t.convert("done.dif", "again.dif"), ValueError,
     "^'done.dif' is already a Navy DIF document: there is nothing to convert"),
    ("bytes_of_the_notation", lambda: jqr18t.convert_bytes(b'"A" {HNL}\n'), ValueError,
     "^the document in memory is the readable notation"),
    ("bytes_of_a_navy_dif_document", lambda: jqr18t.convert_bytes(b"\x1b[1$KA\x1b[0$K"),
     ValueError, "^the document in memory is already a Navy DIF document"),
    ("bytes_not_bytes", lambda: jqr18t.convert_bytes("AB"), TypeError, "bytes-like"),
    ("bytes_bad_option", lambda: jqr18t.convert_bytes(b"AB", version_text=1.5), TypeError,
     "version_text"),
]


@pytest.mark.parametrize("name, call, error, message", BAD_ARGUMENTS,
                         ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_before_anything_runs(work: Path, name: str,
                                                        call: Callable[[], object],
                                                        error: type[Exception],
                                                        message: str) -> None:
    (work / "doc.int").write_bytes(b"AB")
    (work / "afolder").mkdir()
    os.link(work / "doc.int", work / "link.int")
    for name_, content in (("note.jqn", b'"A" {HNL}\n'), ("note.txt", b'"A" {HNL}\n'),
                           ("done.dif", b"\x1b[1$KA\x1b[0$K")):
        (work / name_).write_bytes(content)
    with pytest.raises(error, match=message):
        call()
    assert files_in(work) == {"doc.int", "afolder", "link.int", "note.jqn", "note.txt",
                              "done.dif"}
    assert (work / "doc.int").read_bytes() == b"AB"


# ---- Loading and the command -----------------------------------------------------------------

def test_a_missing_library_is_named_in_the_error(tmp_path: Path) -> None:
    environment = dict(os.environ, JQR18T_LIBRARY=str(tmp_path / "libnone.so"))
    run = subprocess.run([sys.executable, "-c", "import jqr18t; jqr18t.convert_bytes(b'AB')"],
                         env=environment, capture_output=True, text=True, check=False)
    assert "LibraryNotFoundError: cannot load the jqr18t library; tried:" in run.stderr
    assert f"JQR18T_LIBRARY={tmp_path / 'libnone.so'}" in run.stderr
    # The module's command says so in one status: something it needs is missing.
    command = subprocess.run([sys.executable, "-m", "jqr18t", "doc.int"], cwd=tmp_path,
                             env=environment, capture_output=True, text=True, check=False)
    assert command.returncode == 69, command.stderr
    assert command.stderr.startswith("jqr18t: cannot load the jqr18t library; tried:")
    assert command.stderr.count("\n") == 1 and "or set JQR18T_LIBRARY" in command.stderr, \
        command.stderr


def test_the_namespace_holds_the_package_names_and_its_version() -> None:
    import tomllib
    assert [name for name in dir(jqr18t) if not name.startswith("__")] == sorted(
        jqr18t.__all__ + ["distributed", "errors"])
    project = tomllib.loads((PACKAGE_ROOT / "pyproject.toml").read_text())["project"]
    assert jqr18t.__version__ == project["version"]


def test_a_relative_library_path_is_taken_from_where_the_program_started(tmp_path: Path) -> None:
    library = Path(os.environ.get("JQR18T_LIBRARY", REPO_ROOT / "build" / "libjqr18t.so"))
    started = tmp_path / "started"
    (started / "lib").mkdir(parents=True)
    for name in ("libjqr18t.so", "libjqr18t_kit.so"):
        shutil.copy((library.parent / name).resolve(), started / "lib" / name)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    # The program moves, and a process it starts from there converts too.
    script = textwrap.dedent(f"""
        import os, subprocess, sys, jqr18t
        os.chdir({str(elsewhere)!r})
        print(jqr18t.convert_bytes(b"AB"), flush=True)
        subprocess.run([sys.executable, "-c", "import jqr18t; print(jqr18t.convert_bytes(b'AB'))"],
                       check=True)
    """)
    environment = dict(os.environ, JQR18T_LIBRARY="lib/libjqr18t.so")
    run = subprocess.run([sys.executable, "-c", script], cwd=started, env=environment,
                         capture_output=True, text=True, check=False)
    assert run.stdout == f"{framed(b'AB')!r}\n" * 2, run.stderr


def test_without_a_build_the_error_says_where_it_looked_and_how_to_build(tmp_path: Path) -> None:
    """A source tree whose build/ holds no library: the error names the place in the tree and
    the command that builds it."""
    if shutil.which("ldconfig") and "libjqr18t" in subprocess.run(
            ["ldconfig", "-p"], capture_output=True, text=True, check=False).stdout:
        pytest.skip("the library is installed on this machine, and would be found")
    tree = tmp_path / "tree"
    (tree / "include").mkdir(parents=True)
    shutil.copy(REPO_ROOT / "include" / "jqr18t.h", tree / "include")
    shutil.copytree(PACKAGE_ROOT / "jqr18t", tree / "python" / "jqr18t",
                    ignore=shutil.ignore_patterns("__pycache__"))
    environment = {k: v for k, v in os.environ.items() if k != "JQR18T_LIBRARY"}
    environment["PYTHONPATH"] = str(tree / "python")
    run = subprocess.run([sys.executable, "-c", "import jqr18t; jqr18t.convert_bytes(b'AB')"],
                         env=environment, capture_output=True, text=True, check=False)
    assert f"the build tree: {tree / 'build' / 'libjqr18t.so'}" in run.stderr
    assert "In this source tree, scripts/demo.sh builds it into build/" in run.stderr


@pytest.mark.parametrize("document, status, message", [
    (b"AB", 0, ""),
    (b"A\tB", 12, "with warnings: input was dropped"),
    (b"AB\x1bX", 5, "is not a valid intermediate file"),
])
def test_the_module_as_a_command(work: Path, document: bytes, status: int, message: str) -> None:
    (work / "doc.int").write_bytes(document)
    run = subprocess.run([sys.executable, "-m", "jqr18t", "doc.int", "out.dif"], cwd=work,
                         capture_output=True, text=True, check=False)
    assert run.returncode == status, run.stderr
    assert message in run.stderr
    assert (work / "out.dif").exists() == (status != 5)


def test_the_packages_exit_statuses_are_the_programs() -> None:
    """One scheme: the package's names for the statuses besides the result codes are the
    numbers of the program's header."""
    header = (REPO_ROOT / "tools" / "jqr18t" / "common" / "exit_status.h").read_text()
    numbers = dict(re.findall(r"inline constexpr int (k\w+) = (\d+);", header))
    names = {"USAGE": "kUsageError", "NOTATION": "kNotationError", "NO_INPUT": "kNoInput",
             "UNAVAILABLE": "kUnavailable", "CANNOT_START": "kCannotStart"}
    assert {status.name: int(status) for status in jqr18t.errors.ExitStatus} == {
        name: int(numbers[constant]) for name, constant in names.items()}

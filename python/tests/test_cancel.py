"""A cancel asked for is a cancel, through every door of the package and whatever the filter
was heading for: ConversionCancelled, 13, no output, the input kept; and a stop stops at once,
on an input of 5 GB or one that keeps growing. Also standard input and output for the module
command, and documents held in any object of bytes."""
from __future__ import annotations

import array
import mmap
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

import jqr18t
from conftest import tok

DOCUMENTS = [
    ("plain", b"AB" + tok(b"HNL") + b"CD"),
    ("dropped_input", b"A\tB"),   # the filter would give 12
    ("malformed", b"AB\x1bX"),    # the filter would give 5
]


def _refusing(percent: int) -> bool:
    return False


def _raising(percent: int) -> None:
    raise KeyboardInterrupt


def _through_convert(path: Path, progress: Callable[[int], Any]) -> None:
    jqr18t.convert(path, progress=progress)


def _through_bytes(path: Path, progress: Callable[[int], Any]) -> None:
    jqr18t.convert_bytes(path.read_bytes(), progress=progress)


def _cancelled_first(path: Path, progress: Callable[[int], Any]) -> None:
    with jqr18t.Converter() as converter:
        converter.cancel()  # before the run: the run is cancelled all the same
        converter.convert(path)


def _cancelled_from_the_callback(path: Path, progress: Callable[[int], Any]) -> None:
    with jqr18t.Converter() as converter:
        converter.convert(path, progress=lambda percent: converter.cancel())


@pytest.mark.parametrize("door", [_through_convert, _through_bytes, _cancelled_first,
                                  _cancelled_from_the_callback],
                         ids=["convert", "convert_bytes", "cancel_before", "cancel_in_callback"])
@pytest.mark.parametrize("name, document", DOCUMENTS, ids=[d[0] for d in DOCUMENTS])
def test_a_cancel_is_a_cancel_whatever_the_filter_would_give(work: Path, door: Callable,
                                                             name: str,
                                                             document: bytes) -> None:
    path = work / "doc.int"
    path.write_bytes(document)
    with pytest.raises(jqr18t.ConversionCancelled) as raised:
        door(path, _refusing)
    assert raised.value.code == 13
    assert "cancelled; nothing was left at" in str(raised.value)
    assert not (work / "doc.dif").exists()
    assert path.read_bytes() == document


@pytest.mark.parametrize("door", [_through_convert, _through_bytes], ids=["convert", "bytes"])
def test_an_exception_in_progress_stops_the_run_and_is_raised(work: Path,
                                                              door: Callable) -> None:
    path = work / "doc.int"
    path.write_bytes(b"A\tB")
    with pytest.raises(KeyboardInterrupt):
        door(path, _raising)
    assert not (work / "doc.dif").exists()
    assert path.read_bytes() == b"A\tB"


@pytest.fixture
def huge(work: Path) -> Path:
    """5 GB of input, sparse: no disk is filled."""
    path = work / "huge.int"
    with open(path, "wb") as file:
        file.truncate(5 << 30)
    return path


@pytest.mark.parametrize("growing", [False, True], ids=["huge", "growing"])
def test_cancel_from_another_thread_stops_within_a_second(work: Path, huge: Path,
                                                          growing: bool) -> None:
    writing = threading.Event()

    def grow() -> None:
        size = 5 << 30
        while not writing.is_set():
            size += 256 << 20
            os.truncate(huge, size)
            time.sleep(0.01)

    grower = threading.Thread(target=grow) if growing else None
    if grower is not None:
        grower.start()
    with jqr18t.Converter() as converter:
        asked: list[float] = []

        def cancel_soon() -> None:
            time.sleep(0.5)
            asked.append(time.monotonic())
            converter.cancel()

        canceller = threading.Thread(target=cancel_soon)
        canceller.start()
        try:
            with pytest.raises(jqr18t.ConversionCancelled):
                converter.convert(huge, work / "huge.dif")
            took = time.monotonic() - asked[0]
        finally:
            canceller.join()
            writing.set()
            if grower is not None:
                grower.join()
    assert took < 1
    assert huge.exists() and not (work / "huge.dif").exists()


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
def test_a_signal_to_the_module_command_stops_a_huge_input_within_a_second(
        work: Path, huge: Path, private_tmp: Path, stop: int) -> None:
    run = subprocess.Popen([sys.executable, "-m", "jqr18t", str(huge), "out.dif"], cwd=work,
                           stderr=subprocess.PIPE, text=True)
    time.sleep(1)
    sent = time.monotonic()
    run.send_signal(stop)
    _, errors = run.communicate(timeout=30)
    assert time.monotonic() - sent < 1
    assert run.returncode == 13, errors
    assert errors == f"jqr18t: conversion of '{huge}' cancelled\n"
    assert huge.exists() and not (work / "out.dif").exists()


# ---- Standard input and output, and any object of bytes --------------------------------------

@pytest.mark.parametrize("args, data, code, output", [
    (["-"], b"AB", 0, "stdout"),
    (["-", "-"], b"AB", 0, "stdout"),
    (["-", "out.dif"], b"A\tB", 12, "out.dif"),
    (["doc.int", "-"], None, 0, "stdout"),
    (["-"], b"A\x1bX", 5, None),
], ids=["stdin_to_stdout", "dashes", "stdin_to_a_file", "file_to_stdout", "stdin_malformed"])
def test_the_module_command_takes_dashes_as_the_program_does(work: Path, private_tmp: Path,
                                                             args: list[str], data: bytes,
                                                             code: int, output: str) -> None:
    (work / "doc.int").write_bytes(b"AB")
    run = subprocess.run([sys.executable, "-m", "jqr18t", *args], cwd=work, input=data or b"",
                         capture_output=True, check=False)
    assert run.returncode == code, run.stderr
    expected = jqr18t.convert_bytes(data if data is not None else b"AB",
                                    ) if code in (0, 12) else b""
    if output == "stdout":
        assert run.stdout == expected
    elif output is not None:
        assert (work / output).read_bytes() == expected
        assert b"converted standard input to 'out.dif' with warnings" in run.stderr
    else:
        assert run.stdout == b""
        assert run.stderr.startswith(b"jqr18t: standard input is not a valid intermediate file")
    assert not (work / "-").exists()


NOTATION_SAID = (" is the readable notation, not an intermediate file: run 'jqr18t encode' "
                 "first, which writes the intermediate file\n")
DIF_SAID = (" is already a Navy DIF document: there is nothing to convert (look at it with "
            "'jqr18t show')\n")


@pytest.mark.parametrize("args,data,said", [
    (["note.jqn", "out.dif"], None, "jqr18t: 'note.jqn'" + NOTATION_SAID),
    (["done.dif", "out.dif"], None, "jqr18t: 'done.dif'" + DIF_SAID),
    (["-", "out.dif"], b'"A" {HNL}\n', "jqr18t: standard input" + NOTATION_SAID),
    (["-", "out.dif"], b"\x1b[1$KA\x1b[0$K", "jqr18t: standard input" + DIF_SAID),
], ids=["notation_file", "navy_dif_file", "notation_on_stdin", "navy_dif_on_stdin"])
def test_the_module_command_refuses_what_convert_refuses_in_its_words(
        work: Path, private_tmp: Path, args: list[str], data: Optional[bytes], said: str) -> None:
    (work / "note.jqn").write_bytes(b'"A" {HNL}\n')
    (work / "done.dif").write_bytes(b"\x1b[1$KA\x1b[0$K")
    run = subprocess.run([sys.executable, "-m", "jqr18t", *args], cwd=work, input=data or b"",
                         capture_output=True, check=False)
    assert (run.returncode, run.stderr.decode()) == (64, said)
    assert not (work / "out.dif").exists()


@pytest.mark.parametrize("module,args", [
    ("jqr18t", []),
    ("jqr18t", ["--bogus", "doc.int"]),
    ("jqr18t", ["doc.int", "a.dif", "b.dif"]),
    ("jqr18t", ["--mark", "--option", "/PC", "doc.int"]),
    ("jqr18t", ["doc.int", "--option"]),
    ("jqr18t.distributed", ["-o", "out", "--retries", "x", "doc.int"]),
    ("jqr18t.distributed", ["--bogus", "-o", "out", "doc.int"]),
    ("jqr18t.distributed", ["doc.int"]),
], ids=["no_input", "unknown_option", "one_argument_too_many", "options_that_exclude",
        "a_value_missing", "set_a_value_of_the_wrong_kind", "set_unknown_option",
        "set_without_its_folder"])
def test_a_module_command_line_mistake_is_one_line(work: Path, module: str,
                                                   args: list[str]) -> None:
    (work / "doc.int").write_bytes(b"AB")
    run = subprocess.run([sys.executable, "-m", module, *args], cwd=work, capture_output=True,
                         text=True, check=False)
    assert run.returncode == 64, run.stderr
    assert run.stderr.startswith("jqr18t: ") and run.stderr.count("\n") == 1, run.stderr
    assert f"(see python3 -m {module} --help)" in run.stderr
    assert run.stdout == ""
    assert sorted(os.listdir(work)) == ["doc.int"]


def test_empty_output_names_are_refused(work: Path) -> None:
    (work / "doc.int").write_bytes(b"AB")
    run = subprocess.run([sys.executable, "-m", "jqr18t", "doc.int", ""], cwd=work,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 64
    assert run.stderr == "jqr18t: dst is empty\n"
    assert sorted(os.listdir(work)) == ["doc.int"]


def test_any_object_of_bytes_is_a_document(work: Path) -> None:
    document = b"AB" + tok(b"HNL") + b"CD"
    expected = jqr18t.convert_bytes(document)
    (work / "doc.int").write_bytes(document)
    with open(work / "doc.int", "rb") as file, \
            mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert jqr18t.convert_bytes(mapped) == expected
    assert jqr18t.convert_bytes(array.array("B", document)) == expected
    assert jqr18t.convert_bytes(memoryview(bytearray(document))) == expected
    with pytest.raises(TypeError, match="data must be bytes-like, not str"):
        jqr18t.convert_bytes("AB")  # type: ignore[arg-type]


def test_a_private_copy_that_cannot_be_written_names_its_folder_as_text(work: Path,
                                                                       private_tmp: Path) -> None:
    script = ("import resource, signal, jqr18t\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
              "try:\n"
              "    jqr18t.convert_bytes(b'A' * 100000)\n"
              "except jqr18t.ConversionError as error:\n"
              "    print(error.code, error)\n")
    run = subprocess.run([sys.executable, "-c", script], cwd=work, capture_output=True,
                         text=True, check=False)
    assert run.stdout.startswith(f"4 cannot copy the document into the private folder "
                                 f"'{private_tmp}/jqr18t-"), run.stdout + run.stderr
    assert run.stdout.endswith(": File too large (point TMPDIR elsewhere)\n")

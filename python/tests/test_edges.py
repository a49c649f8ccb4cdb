"""Outputs that are not plain files (devices, pipes, sockets, links, files in folders one may
not write), private folders and what killed runs leave of them, inputs that are not files, and
signals; after every case nothing private is left."""
from __future__ import annotations

import fcntl
import logging
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Any

import pytest

import jqr18t
from conftest import PACKAGE_ROOT, REPO_ROOT, framed, private_folders, run_program
from documents import column_document, random_document

MARKER = ".jqr18t-owner"
MARKER_TEXT = "jqr18t private folder"


def read_in_background(path: Path) -> tuple[threading.Thread, list[bytes]]:
    got: list[bytes] = []
    reader = threading.Thread(target=lambda: got.append(path.read_bytes()), daemon=True)
    reader.start()
    return reader, got


# ---- Devices, pipes and sockets --------------------------------------------------------------

@pytest.fixture
def devices(work: Path) -> tuple[str, str]:
    """A null and a full device. Root gets nodes of its own, which a faulty run that replaced
    its output could not take from the system; anyone else may not replace /dev's."""
    if os.geteuid() != 0:
        return "/dev/null", "/dev/full"
    try:
        os.mknod(work / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.mknod(work / "full", stat.S_IFCHR | 0o666, os.makedev(1, 7))
        os.close(os.open(work / "null", os.O_WRONLY))
    except PermissionError:  # no CAP_MKNOD, or a file system mounted nodev
        pytest.skip("device nodes cannot be made and opened here")
    return str(work / "null"), str(work / "full")


def test_devices_take_the_output_and_stay_devices(work: Path, devices: tuple[str, str]) -> None:
    null, full = devices
    (work / "doc.int").write_bytes(b"AB")
    assert jqr18t.convert("doc.int", null).code == 0
    with pytest.raises(jqr18t.OutputError) as raised:
        jqr18t.convert("doc.int", full)
    assert raised.value.code == 4
    assert str(raised.value) == (f"cannot write the Navy DIF output to '{full}': "
                                 "No space left on device")
    for device in devices:
        assert stat.S_ISCHR(os.stat(device).st_mode)
    assert private_folders(work) == []


def clean_document(seed: int, size: int) -> bytes:
    """A random document the filter converts without dropping anything."""
    return random_document(seed, size).replace(b"\t", b"")


def test_a_pipe_reader_gets_every_byte(work: Path) -> None:
    document = clean_document(7, 300_000)  # well past what a pipe holds at once
    (work / "doc.int").write_bytes(document)
    os.mkfifo(work / "pipe.dif")
    reader, got = read_in_background(work / "pipe.dif")
    assert jqr18t.convert("doc.int", "pipe.dif").code == 0
    reader.join(10)
    assert got == [jqr18t.convert_bytes(document)]
    assert stat.S_ISFIFO(os.lstat(work / "pipe.dif").st_mode)
    assert private_folders(work) == []


def test_a_socket_listener_gets_every_byte(work: Path) -> None:
    document = clean_document(8, 300_000)
    (work / "doc.int").write_bytes(document)
    got: list[bytes] = []
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind("sock.dif")
        with pytest.raises(jqr18t.OutputError) as raised:  # nobody listens yet
            jqr18t.convert("doc.int", "sock.dif")
        listening.listen()

        def receive() -> None:
            connection, _ = listening.accept()
            with connection, connection.makefile("rb") as stream:
                got.append(stream.read())

        receiver = threading.Thread(target=receive, daemon=True)
        receiver.start()
        assert jqr18t.convert("doc.int", "sock.dif").code == 0
        receiver.join(10)
    assert raised.value.code == 1
    assert str(raised.value) == ("cannot open the Navy DIF output 'sock.dif': "
                                 "Connection refused")
    assert got == [jqr18t.convert_bytes(document)]
    assert stat.S_ISSOCK(os.lstat(work / "sock.dif").st_mode)
    assert private_folders(work) == []


# ---- Symbolic links --------------------------------------------------------------------------

LINK_CASES = [
    # name, links to make (name -> target), the final target, or the errno text of a failure
    ("to_a_file", {"out/doc.dif": "../there/real.dif"}, "there/real.dif", None),
    ("through_a_chain", {"out/doc.dif": "hop.dif", "out/hop.dif": "../there/real.dif"},
     "there/real.dif", None),
    ("dangling", {"out/doc.dif": "../there/new.dif"}, "there/new.dif", None),
    ("dangling_into_no_folder", {"out/doc.dif": "../nowhere/new.dif"}, None,
     "No such file or directory"),
    ("in_a_loop", {"out/doc.dif": "loop.dif", "out/loop.dif": "doc.dif"}, None,
     "Too many levels of symbolic links"),
]


@pytest.mark.parametrize("name, links, final, failure", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_a_link_is_written_through_to_its_final_target(work: Path, name: str,
                                                        links: dict[str, str],
                                                        final: str | None,
                                                        failure: str | None) -> None:
    (work / "doc.int").write_bytes(clean_document(5, 20000))
    (work / "out").mkdir()
    (work / "there").mkdir()
    (work / "there" / "real.dif").write_bytes(b"old")
    for link, target in links.items():
        os.symlink(target, work / link)
    beside: list[list[str]] = []

    def look(percent: int) -> None:
        if percent == 50:
            beside.append(private_folders(work / "out") + private_folders(work / "there"))

    if failure is not None:
        with pytest.raises(jqr18t.OutputError, match=f"'out/doc.dif': {failure}$"):
            jqr18t.convert("doc.int", "out/doc.dif", progress=look)
    else:
        jqr18t.convert("doc.int", "out/doc.dif", progress=look)
        assert (work / final).read_bytes() == jqr18t.convert_bytes((work / "doc.int").read_bytes())
        # The private folder lay beside the final target, where the output was renamed from.
        assert len(beside) == 1 and len(private_folders(work / "out")) == 0
        assert [n for n in os.listdir(work / "there") if n.startswith(".jqr18t-")] == []
        assert beside[0][0].startswith(".jqr18t-")
    for link, target in links.items():
        assert os.readlink(work / link) == target  # every link stays a link
    if final != "there/real.dif":
        assert (work / "there" / "real.dif").read_bytes() == b"old"
    assert private_folders(work / "out", work / "there") == []


def test_a_second_hard_link_keeps_the_old_bytes(work: Path) -> None:
    (work / "doc.int").write_bytes(b"AB")
    (work / "doc.dif").write_bytes(b"old")
    os.link(work / "doc.dif", work / "other.dif")
    jqr18t.convert("doc.int")
    assert (work / "doc.dif").read_bytes() == framed(b"AB")
    assert (work / "other.dif").read_bytes() == b"old"


# ---- A file one may write in a folder one may not --------------------------------------------

AS_A_USER = textwrap.dedent("""
    import os, sys, jqr18t
    try:
        print(jqr18t.convert("doc.int", sys.argv[1]).code)
    except jqr18t.ConversionError as error:
        print(error.code, error, sep="\\n")
""")


def _as_ordinary_user(code: str, folder: Path, *args: str) -> subprocess.CompletedProcess:
    """Runs `code` in `folder`, as nobody when this process is root (who may write anywhere),
    with copies of the package and the libraries that nobody may read wherever the tree is."""
    tmp = folder / "tmp"
    tmp.mkdir(mode=0o777, exist_ok=True)
    tmp.chmod(0o777)
    environment = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=str(PACKAGE_ROOT))
    who: dict[str, Any] = {}
    if os.geteuid() == 0:
        who = {"user": 65534, "group": 65534, "extra_groups": []}
        shared = folder / "shared"
        shutil.copytree(PACKAGE_ROOT / "jqr18t", shared / "jqr18t",
                        ignore=shutil.ignore_patterns("__pycache__"))
        library = Path(os.environ.get("JQR18T_LIBRARY", REPO_ROOT / "build" / "libjqr18t.so"))
        shutil.copy(library.resolve(), shared / "libjqr18t.so")
        shutil.copy((library.parent / "libjqr18t_kit.so").resolve(), shared / "libjqr18t_kit.so")
        for path in [shared, *shared.rglob("*")]:
            path.chmod(0o755)
        environment.update(PYTHONPATH=str(shared), JQR18T_LIBRARY=str(shared / "libjqr18t.so"))
    return subprocess.run([sys.executable, "-c", code, *args], cwd=folder, env=environment,
                          capture_output=True, text=True, check=False, **who)


@pytest.mark.parametrize("mode, result", [
    (0o666, "0"),                                   # written over in place
    (0o644, "1\ncannot create Navy DIF file 'shut/doc.dif': Permission denied"),
    (None, "1\ncannot create Navy DIF file 'shut/doc.dif': Permission denied"),  # no file yet
], ids=["writable_file", "file_not_writable", "no_file"])
def test_a_writable_file_in_a_folder_one_may_not_write(open_folder: Path, mode: int | None,
                                                       result: str) -> None:
    document = clean_document(11, 30000)
    (open_folder / "doc.int").write_bytes(document)
    (open_folder / "doc.int").chmod(0o644)
    shut = open_folder / "shut"
    shut.mkdir()
    if mode is not None:
        (shut / "doc.dif").write_bytes(b"o" * 100_000)  # longer than the output
        (shut / "doc.dif").chmod(mode)
        before = os.stat(shut / "doc.dif")
    shut.chmod(0o555)
    run = _as_ordinary_user(AS_A_USER, open_folder, "shut/doc.dif")
    assert run.stdout.strip() == result, run.stderr
    if mode == 0o666:
        after = os.stat(shut / "doc.dif")
        assert (after.st_ino, stat.S_IMODE(after.st_mode)) == (before.st_ino, 0o666)
        assert (shut / "doc.dif").read_bytes() == jqr18t.convert_bytes(document)
    assert sorted(os.listdir(shut)) == ([] if mode is None else ["doc.dif"])
    assert os.listdir(open_folder / "tmp") == []


# ---- Private folders -------------------------------------------------------------------------

def test_a_private_folder_is_locked_and_marked_while_it_lives(work: Path) -> None:
    (work / "doc.int").write_bytes(clean_document(3, 20000))
    seen: list[tuple[str, int, str, bool]] = []

    def look(percent: int) -> None:
        if percent != 50:
            return
        [name] = private_folders(work)
        folder = work / name
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            locked = False
        except BlockingIOError:
            locked = True
        finally:
            os.close(fd)
        seen.append((name, stat.S_IMODE(os.stat(folder).st_mode),
                     (folder / MARKER).read_text().splitlines()[0], locked))

    jqr18t.convert("doc.int", progress=look)
    [(name, mode, first_line, locked)] = seen
    assert re.fullmatch(r"\.jqr18t-[A-Za-z0-9]{6}", name)
    assert (mode, first_line, locked) == (0o700, MARKER_TEXT, True)
    assert private_folders(work) == []


def _leftover(parent: Path, name: str, marker: str | None = MARKER_TEXT + "\npid 1\n") -> Path:
    """A private folder as a run killed midway leaves it: marked, holding files and folders."""
    folder = parent / name
    (folder / "inner").mkdir(parents=True)
    (folder / "inner" / "spill.tmp").write_bytes(b"s" * 1000)
    (folder / "out.dif").write_bytes(b"half")
    if marker is not None:
        (folder / MARKER).write_text(marker)
    return folder


def test_leftovers_of_dead_runs_are_removed_and_nothing_else(work: Path, private_tmp: Path,
                                                             tmp_path: Path,
                                                             caplog: pytest.LogCaptureFixture
                                                             ) -> None:
    (work / "doc.int").write_bytes(b"AB")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_bytes(b"keep")
    dead = [_leftover(work, ".jqr18t-dead01"), _leftover(work, "jqr18t-dead02")]
    os.symlink(outside, dead[0] / "inner" / "link")  # removed, never followed
    os.symlink(outside / "keep.txt", dead[1] / "file-link")
    kept = {
        "live": _leftover(work, ".jqr18t-live01"),
        "no_marker": _leftover(work, ".jqr18t-nomark", marker=None),
        "other_marker": _leftover(work, ".jqr18t-other1", marker="something else\n"),
        "another_name": _leftover(work, "mine-dead03"),
    }
    linked_marker = _leftover(work, ".jqr18t-lnmark", marker=None)
    (outside / "marker").write_text(MARKER_TEXT + "\n")
    os.symlink(outside / "marker", linked_marker / MARKER)
    marked_elsewhere = _leftover(outside, "jqr18t-far001")
    os.symlink(marked_elsewhere, work / ".jqr18t-alink")
    (work / ".jqr18t-afile").write_bytes(b"not a folder")
    (work / ".jqr18t-empty1").mkdir()  # killed before it was marked: holds nothing
    (work / ".jqr18t-cut001").mkdir()  # killed as it wrote its marker
    (work / ".jqr18t-cut001" / MARKER).write_text(MARKER_TEXT[:10])
    (work / ".jqr18t-emptyfolder").mkdir()  # a name of a person's, not a private folder's
    live = os.open(kept["live"], os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(live, fcntl.LOCK_EX)
    try:
        with caplog.at_level(logging.WARNING, logger="jqr18t"):
            jqr18t.convert("doc.int")
    finally:
        os.close(live)
    assert [r.getMessage() for r in caplog.records] == [
        f"removed 4 private folders left by runs that did not finish in '{work}'"]
    assert private_folders(work) == sorted([".jqr18t-afile", ".jqr18t-alink", ".jqr18t-live01",
                                            ".jqr18t-lnmark", ".jqr18t-nomark",
                                            ".jqr18t-other1", ".jqr18t-emptyfolder"])
    assert (work / "mine-dead03").is_dir() and (marked_elsewhere / MARKER).is_file()
    assert (outside / "keep.txt").read_bytes() == b"keep"

    # Under TMPDIR, by a conversion that makes its private folder there.
    _leftover(private_tmp, "jqr18t-tmp001")
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="jqr18t"):
        assert jqr18t.convert_bytes(b"AB") == framed(b"AB")
    assert [r.getMessage() for r in caplog.records] == [
        f"removed 1 private folder left by a run that did not finish in '{private_tmp}'"]


KILLED_RUN = textwrap.dedent("""
    import sys, time, jqr18t
    def progress(percent):
        if percent == 50:
            print("halfway", flush=True)
            time.sleep(60)
    jqr18t.convert("slow.int", sys.argv[1], progress=progress)
""")


@pytest.mark.parametrize("output", ["slow.dif", "/dev/null"], ids=["beside", "under_tmpdir"])
def test_what_a_run_killed_with_sigkill_left_is_removed_by_the_next(
        work: Path, private_tmp: Path, output: str, caplog: pytest.LogCaptureFixture) -> None:
    (work / "slow.int").write_bytes(column_document(1, 300_000))
    (work / "doc.int").write_bytes(b"AB")
    run = subprocess.Popen([sys.executable, "-c", KILLED_RUN, output], cwd=work,
                           stdout=subprocess.PIPE, text=True)
    assert run.stdout is not None and run.stdout.readline() == "halfway\n"
    run.kill()
    run.wait()
    where = private_tmp if output == "/dev/null" else work
    [left] = private_folders(where)
    assert (where / left / MARKER).read_text().startswith(MARKER_TEXT + "\npid ")
    with caplog.at_level(logging.WARNING, logger="jqr18t"):
        jqr18t.convert("doc.int", output)
    assert [r.getMessage() for r in caplog.records] == [
        f"removed 1 private folder left by a run that did not finish in '{where}'"]
    assert private_folders(work, private_tmp) == []


def test_two_runs_into_one_folder_at_once_both_complete(work: Path) -> None:
    slow = column_document(2, 200_000)
    (work / "slow.int").write_bytes(slow)
    (work / "doc.int").write_bytes(b"AB")
    other_done = threading.Event()

    def wait_for_the_other(percent: int) -> None:
        if percent == 50:
            assert other_done.wait(20)

    def convert_the_other() -> None:
        time.sleep(0.05)
        assert jqr18t.convert("doc.int").code == 0  # it reclaims in the same folder meanwhile
        other_done.set()

    helper = threading.Thread(target=convert_the_other)
    helper.start()
    jqr18t.convert("slow.int", progress=wait_for_the_other)
    helper.join()
    assert (work / "slow.dif").read_bytes() == jqr18t.convert_bytes(slow)
    assert (work / "doc.dif").read_bytes() == framed(b"AB")
    assert private_folders(work) == []


# ---- Inputs that are not files, and signals --------------------------------------------------

FIFO_INPUT = textwrap.dedent("""
    import os, jqr18t
    os.mkfifo("pipe.int")
    try:
        jqr18t.convert("pipe.int", "out.dif")
    except jqr18t.InputError as error:
        print(error.code, error)
""")


def test_a_pipe_as_input_is_refused_at_once(work: Path) -> None:
    run = subprocess.run([sys.executable, "-c", FIFO_INPUT], cwd=work, capture_output=True,
                         text=True, timeout=30, check=False)
    assert run.stdout == ("3 cannot open intermediate file 'pipe.int': not a regular file (read "
                          "the document yourself and convert it with convert_bytes)\n")
    assert sorted(os.listdir(work)) == ["pipe.int"]


WAITING_FOR_A_READER = textwrap.dedent("""
    import os, jqr18t
    os.mkfifo("pipe.dif")
    open("doc.int", "wb").write(b"AB")
    print("ready", flush=True)
    try:
        jqr18t.convert("doc.int", "pipe.dif")
    except KeyboardInterrupt:
        print("interrupted")
""")


def test_ctrl_c_while_a_pipe_waits_for_its_reader(work: Path, private_tmp: Path) -> None:
    run = subprocess.Popen([sys.executable, "-c", WAITING_FOR_A_READER], cwd=work,
                           stdout=subprocess.PIPE, text=True)
    assert run.stdout is not None and run.stdout.readline() == "ready\n"
    time.sleep(0.3)
    run.send_signal(signal.SIGINT)
    try:
        assert run.communicate(timeout=10)[0] == "interrupted\n"
    finally:
        run.kill()
    assert run.wait() == 0
    assert private_folders(work, private_tmp) == []


def test_sigterm_stops_the_module_command_as_ctrl_c_does(work: Path, private_tmp: Path) -> None:
    with open(work / "slow.int", "wb") as file:
        file.truncate(1 << 27)  # NULs, every one dropped: most of a second, and no disk
    run = subprocess.Popen([sys.executable, "-m", "jqr18t", "slow.int"], cwd=work,
                           stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while not private_folders(work) and time.monotonic() < deadline:
        time.sleep(0.005)
    time.sleep(0.05)
    run.send_signal(signal.SIGTERM)
    assert run.communicate(timeout=30)[1] == "jqr18t: conversion of 'slow.int' cancelled\n"
    assert run.returncode == 13
    assert sorted(os.listdir(work)) == ["slow.int"]


# ---- Beside the command-line program ---------------------------------------------------------

def _failing_outputs(work: Path, devices: tuple[str, str]) -> dict[str, str]:
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(str(work / "sock.dif"))  # and nobody listens
    os.symlink("loop.dif", work / "self.dif")
    os.symlink("self.dif", work / "loop.dif")
    os.symlink("nowhere/doc.dif", work / "dangling.dif")
    return {"full": devices[1], "socket": "sock.dif", "loop": "self.dif",
            "dangling": "dangling.dif"}


def test_the_same_outputs_fail_as_the_program_says(work: Path, program: Path,
                                                   devices: tuple[str, str]) -> None:
    (work / "doc.int").write_bytes(b"AB")
    for name, output in _failing_outputs(work, devices).items():
        cli = run_program(program, ["convert", "--quiet", "doc.int", output], work)
        with pytest.raises(jqr18t.ConversionError) as raised:
            jqr18t.convert("doc.int", output)
        said = os.fsdecode(cli.stderr).strip()
        assert (raised.value.code, f"jqr18t: {raised.value}") == (cli.returncode, said), name
    assert private_folders(work) == []


def _killed_midway(args: list[str], work: Path) -> None:
    """Starts a conversion of a slow input, and kills it with SIGKILL once its private folder
    is there."""
    run = subprocess.Popen(args, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not private_folders(work) and time.monotonic() < deadline:
        time.sleep(0.002)
    time.sleep(0.02)  # its marker written
    run.kill()
    run.wait()
    assert len(private_folders(work)) == 1, "the conversion ended before it could be killed"


def test_each_reclaims_what_the_other_left(work: Path, program: Path,
                                           caplog: pytest.LogCaptureFixture) -> None:
    with open(work / "slow.int", "wb") as file:
        file.truncate(1 << 27)  # NULs, every one dropped: most of a second, and no disk
    (work / "doc.int").write_bytes(b"AB")
    _killed_midway([str(program), "convert", "--quiet", "slow.int"], work)
    with caplog.at_level(logging.WARNING, logger="jqr18t"):
        jqr18t.convert("doc.int")
    assert [r.getMessage() for r in caplog.records] == [
        f"removed 1 private folder left by a run that did not finish in '{work}'"]
    assert private_folders(work) == []
    _killed_midway([sys.executable, "-m", "jqr18t", "slow.int"], work)
    cli = run_program(program, ["convert", "--quiet", "doc.int"], work)
    assert cli.returncode == 0
    assert os.fsdecode(cli.stderr) == (
        f"jqr18t: removed 1 private folder left by a run that did not finish in '{work}'\n")
    assert private_folders(work) == []

"""The set command under the edges a pipeline, a service manager and a cluster bring: a list on
a pipe whose writer is slow, a standard error that cannot be written, a stop during a long
document, the cluster's own log lines, names that are not text, workers without the package."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Iterator

import pytest

distributed = pytest.importorskip("distributed")

import jqr18t  # noqa: E402
from conftest import private_folders  # noqa: E402
from documents import letters as _letters, random_document  # noqa: E402


@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as connected:
        yield connected


def _start(*args: str, cwd: Path, **kwargs: Any) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "jqr18t.distributed", *args], cwd=cwd,
                            stderr=subprocess.PIPE, **kwargs)


def _wait_for(condition: Any, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return bool(condition())


# ---- A list on a pipe ------------------------------------------------------------------------

@pytest.mark.parametrize("flag, separator", [("--files-from", b"\n"), ("--files0-from", b"\0")])
@pytest.mark.parametrize("shared", [True, False], ids=["shared", "carried"])
def test_a_list_whose_writer_stays_open_is_converted_as_it_comes_and_a_stop_stops(
        client: Any, tmp_path: Path, flag: str, separator: bytes, shared: bool) -> None:
    inputs = _letters(tmp_path / "in", 3)
    mode = [] if shared else ["--no-shared-filesystem"]
    run = _start("--scheduler", client.scheduler.address, "-q", *mode, flag, "-", "-o", "out",
                 cwd=tmp_path, stdin=subprocess.PIPE)
    assert run.stdin is not None
    try:
        run.stdin.write(b"".join(os.fsencode(p.relative_to(tmp_path)) + separator
                                 for p in inputs))
        run.stdin.flush()
        out = tmp_path / "out"
        assert _wait_for(lambda: out.is_dir() and len(list(out.glob("*.dif"))) == 3, 30), \
            "the names given were not converted while the list's writer was open"
        stopped = time.monotonic()
        run.send_signal(signal.SIGTERM)
        _, errors = run.communicate(timeout=30)
        assert time.monotonic() - stopped < 3
    finally:
        run.kill()
        run.wait()
    assert run.returncode == 13, errors
    for path in inputs:
        assert (out / f"{path.stem}.dif").read_bytes() == jqr18t.convert_bytes(path.read_bytes())
    assert private_folders(out) == []


# ---- A standard error that cannot be written -------------------------------------------------

def _full() -> Any:
    return open("/dev/full", "wb")


def _reader_gone() -> Any:
    read, write = os.pipe()
    os.close(read)
    return os.fdopen(write, "wb")


@pytest.mark.parametrize("errors", [_full, _reader_gone], ids=["full", "reader_gone"])
@pytest.mark.parametrize("names, status", [(["a.int"], 0), (["a.int", "missing.int"], 3)],
                         ids=["converted", "one_missing"])
def test_a_standard_error_that_cannot_be_written_changes_no_status(
        client: Any, tmp_path: Path, errors: Any, names: list[str], status: int) -> None:
    (tmp_path / "a.int").write_bytes(random_document(1, 2000).replace(b"\t", b""))
    with errors() as stream:
        run = subprocess.run([sys.executable, "-m", "jqr18t.distributed", "--scheduler",
                              client.scheduler.address, "-o", "out", *names], cwd=tmp_path,
                             stderr=stream, timeout=120, check=False)
    assert run.returncode == status
    assert (tmp_path / "out" / "a.dif").read_bytes() == \
        jqr18t.convert_bytes((tmp_path / "a.int").read_bytes())


# ---- The cluster's part: a long document stopped, its own lines under -q ---------------------

def test_a_stop_during_a_long_document_stops_its_worker_at_once(tmp_path: Path) -> None:
    """Without the stop reaching the worker, the local cluster waits for the document, then
    has its worker killed, with a warning of its own."""
    with open(tmp_path / "long.int", "wb") as long:
        long.truncate(3 << 30)  # sparse: read at the speed of the page cache, for seconds
    run = _start("--local", "1", "-o", "out", "long.int", cwd=tmp_path)
    try:
        assert _wait_for(lambda: private_folders(tmp_path / "out") if
                         (tmp_path / "out").is_dir() else False, 60), "the set did not start"
        time.sleep(0.3)
        stopped = time.monotonic()
        run.send_signal(signal.SIGTERM)
        _, errors = run.communicate(timeout=60)
        took = time.monotonic() - stopped
    finally:
        run.kill()
        run.wait()
    assert (run.returncode, errors.decode()) == (
        13, "jqr18t: interrupted; the documents converted so far are in place, and nothing "
            "else was left\n")
    assert took < 3, took
    # Nothing was converted: the folder made for the set goes too.
    assert not (tmp_path / "out").exists()


def test_quiet_leaves_out_the_clusters_own_lines(tmp_path: Path) -> None:
    (tmp_path / "a.int").write_bytes(random_document(2, 2000).replace(b"\t", b""))
    # What a worker killed in an earlier run left: the next worker purges it, and says so.
    space = tmp_path / "tmp" / "dask-worker-space"
    (space / "worker-left").mkdir(parents=True)
    (space / "worker-left.dirlock").touch()
    run = subprocess.run([sys.executable, "-m", "jqr18t.distributed", "--local", "1", "-q",
                          "-o", "out", "a.int"], cwd=tmp_path, capture_output=True, timeout=120,
                         env=dict(os.environ, TMPDIR=str(tmp_path / "tmp")), check=False)
    assert (run.returncode, run.stderr) == (0, b"")
    assert not (space / "worker-left").exists()


# ---- Names in messages -----------------------------------------------------------------------

def test_every_line_names_its_file_on_one_line_and_apart_from_the_others(
        client: Any, tmp_path: Path) -> None:
    """Documents refused as their own outputs, under names that are not text: one line each,
    every name told as the program tells it, none alike."""
    out = tmp_path / "out"
    out.mkdir()
    names = [b"a\nb.dif", b"a\\nb.dif", b"c\xfe.dif", b"c\xff.dif", b"d'q.dif"]
    for name in names:
        with open(os.path.join(os.fsencode(out), name), "wb") as document:
            document.write(random_document(3, 500))
    listed = b"".join(b"out/" + name + b"\0" for name in names)
    run = subprocess.run([sys.executable, "-m", "jqr18t.distributed", "--scheduler",
                          client.scheduler.address, "-q", "--files0-from", "-", "-o", "out"],
                         cwd=tmp_path, input=listed, capture_output=True, timeout=120,
                         check=False)
    assert run.returncode == 64
    summary, *lines = run.stderr.decode().splitlines()
    assert summary == "jqr18t: 5 documents: 0 converted, 0 with warnings, 5 failed"
    assert len(lines) == len(set(lines)) == 5, run.stderr
    for name, line in zip(names, lines):
        shown = "'" + jqr18t._kit.message_name(b"out/" + name) + "'"
        assert line == f"  {shown[1:-1]}: the output {shown} is the input file; name another " \
                       "output (64)"
    assert "\\xfe" in lines[2] and "\\\\n" in lines[1]


@pytest.fixture
def workers_without_the_package(tmp_path: Path) -> Iterator[str]:
    """A scheduler and a worker that cannot import jqr18t: its address."""
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if subprocess.run([sys.executable, "-c", "import jqr18t"], cwd="/", env=environment,
                      capture_output=True, check=False).returncode == 0:
        pytest.skip("the package is installed for every process of this machine")
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                  "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                  "--scheduler-file", str(tmp_path / "scheduler.json")],
                                 cwd="/", env=environment, stderr=subprocess.DEVNULL)
    started = [scheduler]
    try:
        assert _wait_for(lambda: (tmp_path / "scheduler.json").exists(), 60)
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                   "--scheduler-file", str(tmp_path / "scheduler.json"),
                                   "--nthreads", "1", "--no-dashboard"],
                                  cwd="/", env=environment, stderr=subprocess.DEVNULL)
        started.append(worker)
        address = json.loads((tmp_path / "scheduler.json").read_text())["address"]
        with distributed.Client(address, timeout=30) as probe:
            probe.wait_for_workers(1, timeout=60)
        yield address
    finally:
        for process in reversed(started):
            process.terminate()
            process.wait(timeout=30)


def test_workers_without_the_package_fail_each_document_with_the_reason(
        tmp_path: Path, workers_without_the_package: str) -> None:
    (tmp_path / "a.int").write_bytes(random_document(4, 500))
    run = subprocess.run([sys.executable, "-m", "jqr18t.distributed", "--scheduler",
                          workers_without_the_package, "-o", "out", "a.int"], cwd=tmp_path,
                         capture_output=True, timeout=120, check=False)
    assert (run.returncode, run.stderr.decode()) == (
        13, "jqr18t: 1 document: 0 converted, 0 with warnings, 1 failed\n"
            "  a.int: the conversion of 'a.int' failed on the cluster: No module named "
            "'jqr18t' (13)\n")

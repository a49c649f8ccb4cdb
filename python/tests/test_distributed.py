"""Document sets on a local Dask cluster of 3 worker processes: every output as the program
writes it, in both transfer modes, with a worker killed midway, and with failing documents."""
from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Iterator

import pytest

distributed = pytest.importorskip("distributed")

from conftest import run_program, tok  # noqa: E402
from documents import column_document, random_document  # noqa: E402
from jqr18t.distributed import convert_all  # noqa: E402

DOCUMENTS = 500


def _cluster() -> Any:
    return distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                    host="127.0.0.1", dashboard_address="127.0.0.1:0")


@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    with _cluster() as cluster, distributed.Client(cluster) as connected:
        yield connected


@pytest.fixture(scope="module")
def corpus(tmp_path_factory: pytest.TempPathFactory, program: Path) -> tuple[list[Path], Path]:
    """DOCUMENTS generated inputs, and the folder where `jqr18t batch` converted them."""
    root = tmp_path_factory.mktemp("corpus")
    inputs = []
    for seed in range(DOCUMENTS):
        path = root / "in" / f"doc{seed:03}.int"
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(random_document(seed, 2000 + seed * 37 % 30000))
        inputs.append(path)
    batch = run_program(program, ["batch", "--quiet", "-o", str(root / "expected"),
                                  *map(str, inputs)], root)
    assert batch.returncode in (0, 12), batch.stderr
    return inputs, root / "expected"


def assert_same_outputs(output: Path, expected: Path) -> None:
    """Every output as the program wrote it, and nothing else in the folder."""
    ours = sorted(p.name for p in output.iterdir())
    assert ours == sorted(p.name for p in expected.iterdir())
    different = [n for n in ours if (output / n).read_bytes() != (expected / n).read_bytes()]
    assert different == []


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "carried"])
def test_every_document_as_the_program_converts_it(client: Any, corpus: tuple[list[Path], Path],
                                                   tmp_path: Path, shared: bool) -> None:
    inputs, expected = corpus
    summary = convert_all(inputs, tmp_path / "out", client=client, shared_filesystem=shared)
    assert summary.total == DOCUMENTS and summary.failures == []
    assert summary.converted + summary.with_warnings == DOCUMENTS
    assert summary.with_warnings > 0  # the set holds documents with dropped bytes too
    assert_same_outputs(tmp_path / "out", expected)


def _executing(dask_worker: Any) -> tuple[int, list[str]]:
    return os.getpid(), [task.key for task in dask_worker.state.executing]


def _worker_converting(client: Any, indices: range) -> int | None:
    """The process of a worker converting one of the documents at `indices` of the set."""
    for pid, keys in client.run(_executing).values():
        if any(int(key.rsplit("-", 1)[1]) in indices for key in keys):
            return pid
    return None


def test_a_worker_killed_midway(corpus: tuple[list[Path], Path], program: Path,
                                tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    inputs, expected = corpus
    private = tmp_path / "private"  # the workers' temporary folder
    private.mkdir()
    monkeypatch.setenv("TMPDIR", str(private))
    slow = []
    for seed in range(6):  # column documents take a quarter of a second each
        slow.append(tmp_path / f"columns{seed}.int")
        slow[-1].write_bytes(column_document(seed, 3_000_000))
    assert run_program(program, ["batch", "--quiet", "-o", "expected", *map(str, slow)],
                       tmp_path).returncode == 0
    for name in os.listdir(expected):
        os.link(expected / name, tmp_path / "expected" / name)
    output = tmp_path / "out"
    with _cluster() as cluster, distributed.Client(cluster) as connected:
        outcome: dict[str, Any] = {}
        runner = threading.Thread(target=lambda: outcome.update(
            summary=convert_all(inputs[:100] + slow + inputs[100:], output, client=connected)))
        runner.start()
        slow_indices = range(100, 100 + len(slow))
        while runner.is_alive() and (victim := _worker_converting(connected, slow_indices)) is None:
            time.sleep(0.005)
        assert runner.is_alive(), "the run ended before a worker could be killed"
        time.sleep(0.05)  # well into the document, its output under its private name
        os.kill(victim, signal.SIGKILL)
        runner.join(120)
        assert victim not in [pid for pid, _ in connected.run(_executing).values()]
    assert outcome["summary"].failures == []
    # Every one right, none partial, no private name left, not even the killed worker's.
    assert_same_outputs(output, tmp_path / "expected")
    assert list(private.iterdir()) == []


FAILING_SET = [
    ("good1.int", b"AB", 0, ""),
    ("bad1.int", b"AB\x1bX", 5, "'{}' is not a valid intermediate file"),
    ("dropped.int", b"A\tB", 12, ""),
    ("missing.int", None, 3, "cannot open intermediate file '{}': No such file or directory"),
    ("good2.int", b"CD" + tok(b"HNL"), 0, ""),
    ("bad2.int", b"\x1b", 5, "'{}' is not a valid intermediate file"),
]


@pytest.mark.parametrize("shared, own_cluster", [(True, False), (False, False), (True, True)],
                         ids=["shared", "carried", "own_local_cluster"])
def test_failing_documents_are_reported_and_the_others_converted(client: Any, tmp_path: Path,
                                                                 shared: bool,
                                                                 own_cluster: bool) -> None:
    for name, document, _, _ in FAILING_SET:
        if document is not None:
            (tmp_path / name).write_bytes(document)
    inputs = [str(tmp_path / name) for name, _, _, _ in FAILING_SET]
    summary = convert_all(inputs, tmp_path / "out", client=None if own_cluster else client,
                          workers=3, shared_filesystem=shared)
    assert dict(summary.counts) == {0: 2, 5: 2, 12: 1, 3: 1}
    failed = [(f.input, f.code) for f in summary.failures]
    assert failed == [(i, c) for i, (_, _, c, _) in zip(inputs, FAILING_SET) if c not in (0, 12)]
    for failure, (_, _, _, message) in zip(summary.failures,
                                           [c for c in FAILING_SET if c[2] not in (0, 12)]):
        assert message.format(failure.input) in failure.message
    assert summary.exit_code == 5
    assert sorted(os.listdir(tmp_path / "out")) == ["dropped.dif", "good1.dif", "good2.dif"]


def test_the_command_exits_as_batch_does(client: Any, program: Path, tmp_path: Path) -> None:
    for name, document, _, _ in FAILING_SET:
        if document is not None:
            (tmp_path / name).write_bytes(document)
    names = [name for name, _, _, _ in FAILING_SET]
    batch = run_program(program, ["batch", "-o", "theirs", *names], tmp_path)
    ours = subprocess.run([sys.executable, "-m", "jqr18t.distributed", "--scheduler",
                           client.scheduler.address, "-o", "ours", *names], cwd=tmp_path,
                          capture_output=True, text=True, check=False)
    assert ours.returncode == batch.returncode == 5
    assert "6 documents: 2 converted, 1 with warnings, 3 failed" in ours.stderr
    assert "\r" not in ours.stderr  # no bar in a pipe
    assert sorted(os.listdir(tmp_path / "ours")) == sorted(os.listdir(tmp_path / "theirs"))


@pytest.mark.parametrize("inputs, options, error, message", [
    (["a/x.int", "b/x.int"], {}, ValueError, "would both be converted to"),
    (["x.int"], {"list_file": "t.lst"}, TypeError, "no list_file"),
    (["x.int"], {"mark": True, "option": "/PC"}, ValueError, "at most one"),
    (["x.int"], {"retries": -1}, ValueError, "retries"),
])
def test_bad_arguments_before_any_cluster(tmp_path: Path, inputs: list[str],
                                          options: dict[str, Any], error: type[Exception],
                                          message: str) -> None:
    with pytest.raises(error, match=message):
        convert_all(inputs, tmp_path / "out", client="tcp://127.0.0.1:1", **options)
    assert not (tmp_path / "out").exists()


def test_workers_without_the_library_fail_each_document_with_the_reason(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("JQR18T_LIBRARY", str(tmp_path / "libnone.so"))
    (tmp_path / "a.int").write_bytes(b"AB")
    (tmp_path / "b.int").write_bytes(b"CD")
    summary = convert_all(str(tmp_path / "*.int"), tmp_path / "out", workers=1, retries=1)
    assert dict(summary.counts) == {13: 2}
    assert [f.input for f in summary.failures] == [str(tmp_path / n) for n in ("a.int", "b.int")]
    assert all("cannot load the jqr18t library" in f.message for f in summary.failures)
    assert os.listdir(tmp_path / "out") == []


def _undated(pdf: bytes) -> bytes:
    """A PDF without the moment it was made, which is all that differs between two runs."""
    return re.sub(rb"/CreationDate \(D:[^)]*\)", b"", pdf)


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "carried"])
@pytest.mark.parametrize("kind", ["pdf", "html"])
def test_the_page_of_every_document_as_batch_writes_it(client: Any, tmp_path: Path,
                                                       program: Path, shared: bool,
                                                       kind: str) -> None:
    inputs = []
    for seed in range(6):
        path = tmp_path / "in" / f"doc{seed}.int"
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(random_document(seed, 3000))
        inputs.append(path)
    (tmp_path / "in" / "bad.int").write_bytes(b"A\x1bX")
    inputs.append(tmp_path / "in" / "bad.int")
    batch = run_program(program, ["batch", "--quiet", f"--{kind}", "-o",
                                  str(tmp_path / "expected"), *map(str, inputs)], tmp_path)
    assert batch.returncode == 5, batch.stderr
    summary = convert_all(inputs, tmp_path / "out", client=client, shared_filesystem=shared,
                          **{kind: True})
    assert [f.input for f in summary.failures] == [str(inputs[-1])]
    ours = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert ours == sorted(p.name for p in (tmp_path / "expected").iterdir())
    assert f"doc0.{kind}" in ours and f"bad.{kind}" not in ours
    for name in ours:
        mine, theirs = (tmp_path / "out" / name).read_bytes(), \
            (tmp_path / "expected" / name).read_bytes()
        assert _undated(mine) == _undated(theirs), name


def test_one_page_kind_at_a_time(tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="one page"):
        convert_all([], tmp_path / "out", pdf=True, html=True)

"""Document sets on Dask clusters of 3 worker processes: every output as the program writes
it, in both transfer modes, with workers (and the run itself) killed, with failing documents,
pages, links and pipes among the outputs, outputs that exist already, clusters that cannot
start, and a cluster of separate commands without a shared file system."""
from __future__ import annotations

import logging
import os
import random
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path
from typing import Any, Iterator

import pytest

distributed = pytest.importorskip("distributed")

import dask  # noqa: E402
import distributed.worker  # noqa: E402

import jqr18t  # noqa: E402
import jqr18t.distributed  # noqa: E402
from jqr18t import _private  # noqa: E402
from conftest import private_folders, run_program, tok  # noqa: E402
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


def _group_of(key: str) -> range:
    """The documents of the set a task converts: its key ends in the first and last index."""
    first, last = key.rsplit("-", 2)[1:]
    return range(int(first), int(last) + 1)


def _worker_converting(client: Any, indices: range) -> int | None:
    """The process of a worker converting one of the documents at `indices` of the set."""
    # A worker killed a moment ago may be asked still: it answers nothing.
    for pid, keys in client.run(_executing, on_error="ignore").values():
        if any(set(_group_of(key)) & set(indices) for key in keys):
            return pid
    return None


@pytest.mark.parametrize("last", [False, True], ids=["midway", "at_the_end"])
def test_a_worker_killed_while_it_converts(corpus: tuple[list[Path], Path], program: Path,
                                           tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                           last: bool) -> None:
    """At the end, the killed worker's private folder goes too, even when no worker started
    again in its place gets another document to convert."""
    inputs, expected = corpus
    private = tmp_path / "private"  # the workers' temporary folder
    private.mkdir()
    monkeypatch.setenv("TMPDIR", str(private))
    slow = []
    for seed in range(1 if last else 6):  # column documents: a tenth of a second each
        slow.append(tmp_path / f"columns{seed}.int")
        slow[-1].write_bytes(column_document(seed, 300_000) * 30)
    assert run_program(program, ["batch", "--quiet", "-o", "expected", *map(str, slow)],
                       tmp_path).returncode == 0
    before = inputs[:60] if last else inputs[:100]
    after = [] if last else inputs[100:]
    for path in before + after:
        name = f"{path.stem}.dif"
        os.link(expected / name, tmp_path / "expected" / name)
    output = tmp_path / "out"
    with _cluster() as cluster, distributed.Client(cluster) as connected:
        outcome: dict[str, Any] = {}
        runner = threading.Thread(target=lambda: outcome.update(
            summary=convert_all(before + slow + after, output, client=connected)))
        runner.start()
        slow_indices = range(len(before), len(before) + len(slow))
        while runner.is_alive() and (victim := _worker_converting(connected, slow_indices)) is None:
            time.sleep(0.002)
        assert runner.is_alive(), "the run ended before a worker could be killed"
        time.sleep(0.02)  # well into the document, its output under its private name
        os.kill(victim, signal.SIGKILL)
        runner.join(120)
        left = connected.run(_executing, on_error="ignore").values()
        assert victim not in [pid for pid, _ in left]
    assert outcome["summary"].failures == []
    # Every one right, none partial, no private folder left, not even the killed worker's.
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


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "carried"])
def test_the_pages_on_the_paper_asked_for(client: Any, tmp_path: Path, program: Path,
                                          shared: bool) -> None:
    inputs = []
    for seed in range(2):
        inputs.append(tmp_path / f"doc{seed}.int")
        inputs[-1].write_bytes(random_document(seed, 3000))
    batch = run_program(program, ["batch", "--quiet", "--pdf", "--paper", "a4", "-o",
                                  str(tmp_path / "expected"), *map(str, inputs)], tmp_path)
    assert batch.returncode in (0, 12), batch.stderr  # random documents drop some input
    summary = convert_all(inputs, tmp_path / "out", client=client, shared_filesystem=shared,
                          pdf=True, paper="a4")
    assert summary.failed == 0, str(summary)
    for name in ("doc0.pdf", "doc1.pdf"):
        mine = (tmp_path / "out" / name).read_bytes()
        assert b"/MediaBox [ 0 0 595.276 841.89 ]" in mine, name
        assert _undated(mine) == _undated((tmp_path / "expected" / name).read_bytes()), name


def test_one_page_kind_at_a_time(tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="one page"):
        convert_all([], tmp_path / "out", pdf=True, html=True)
    for paper in ("system", "a3"):
        with pytest.raises(ValueError, match="paper takes document, a4, letter, legal"):
            convert_all([], tmp_path / "out", pdf=True, paper=paper)


# ---- Outputs that are links and pipes, outputs that exist, leftovers --------------------------

def _documents(folder: Path, names: list[str], seed: int = 0) -> list[Path]:
    folder.mkdir(exist_ok=True)
    paths = []
    for number, name in enumerate(names):
        paths.append(folder / name)
        paths[-1].write_bytes(random_document(seed + number, 3000).replace(b"\t", b""))
    return paths


def _expected(path: Path) -> bytes:
    return jqr18t.convert_bytes(path.read_bytes())


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "carried"])
def test_links_and_pipes_in_the_output_folder_are_written_through(client: Any, tmp_path: Path,
                                                                  shared: bool) -> None:
    inputs = _documents(tmp_path / "in", ["a.int", "b.int", "c.int"])
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    os.symlink("../elsewhere/a.dif", out / "a.dif")  # dangling until the set converts it
    os.mkfifo(out / "b.dif")
    got: list[bytes] = []
    reader = threading.Thread(target=lambda: got.append((out / "b.dif").read_bytes()),
                              daemon=True)
    reader.start()
    (out / "c.dif").write_bytes(b"old")
    summary = convert_all(inputs, out, client=client, shared_filesystem=shared)
    reader.join(10)
    assert summary.failures == [] and summary.converted == 3
    assert os.readlink(out / "a.dif") == "../elsewhere/a.dif"
    assert (elsewhere / "a.dif").read_bytes() == _expected(inputs[0])
    assert got == [_expected(inputs[1])] and stat.S_ISFIFO(os.lstat(out / "b.dif").st_mode)
    assert (out / "c.dif").read_bytes() == _expected(inputs[2])
    assert private_folders(out, elsewhere) == []


def _leftover(parent: Path, name: str) -> Path:
    folder = parent / name
    folder.mkdir()
    (folder / "half.dif").write_bytes(b"half")
    (folder / ".jqr18t-owner").write_text("jqr18t private folder\npid 1\n")
    return folder


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "carried"])
def test_existing_outputs_are_skipped_and_leftovers_removed(client: Any, tmp_path: Path,
                                                            shared: bool,
                                                            caplog: pytest.LogCaptureFixture
                                                            ) -> None:
    inputs = _documents(tmp_path / "in", ["a.int", "b.int", "c.int"])
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.dif").write_bytes(b"old")
    os.symlink("nowhere/b.dif", out / "b.dif")  # exists as lstat sees it: skipped too
    _leftover(out, ".jqr18t-dead01")
    with caplog.at_level(logging.WARNING, logger="jqr18t"):
        summary = convert_all(inputs, out, client=client, shared_filesystem=shared,
                              skip_existing=True)
    assert (summary.total, summary.skipped, summary.converted) == (3, 2, 1)
    assert str(summary) == ("3 documents: 1 converted, 0 with warnings, 0 failed, 2 skipped "
                            "(output already there)")
    assert [r.getMessage() for r in caplog.records] == [
        f"removed 1 private folder left by a run that did not finish in '{out}'"]
    assert (out / "a.dif").read_bytes() == b"old"
    assert os.readlink(out / "b.dif") == "nowhere/b.dif"
    assert (out / "c.dif").read_bytes() == _expected(inputs[2])
    assert sorted(os.listdir(out)) == ["a.dif", "b.dif", "c.dif"]
    one = convert_all(inputs[:1], tmp_path / "one", client=client, shared_filesystem=shared)
    assert str(one) == "1 document: 1 converted, 0 with warnings, 0 failed"


def test_the_output_folder_is_made_as_batch_makes_it(client: Any, tmp_path: Path) -> None:
    _documents(tmp_path, ["a.int"])

    def command(*args: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-m", "jqr18t.distributed", "--scheduler",
                               client.scheduler.address, *args], cwd=tmp_path,
                              capture_output=True, text=True, check=False)

    made = command("--skip-existing", "-o", "new", "a.int")
    assert made.returncode == 0 and (tmp_path / "new" / "a.dif").is_file()
    again = command("--skip-existing", "-o", "new", "a.int")
    assert again.stderr == "jqr18t: 1 document: 0 converted, 0 with warnings, 0 failed, " \
                           "1 skipped (output already there)\n"
    parentless = command("-o", "missing/new", "a.int")
    assert parentless.returncode == 1
    assert parentless.stderr == ("jqr18t: cannot create output directory 'missing/new': "
                                 "No such file or directory\n")
    assert not (tmp_path / "missing").exists()
    none_there = command("-o", "unmade", "missing.int")  # nothing to convert
    assert none_there.returncode == 3 and not (tmp_path / "unmade").exists()
    with pytest.warns(jqr18t.distributed.NoDocumentsWarning,
                      match=r"no documents to convert: the pattern '.*/none/\*\.int' matches no "
                            "file"):
        nothing = convert_all(str(tmp_path / "none" / "*.int"), tmp_path / "empty",
                              client=client)
    assert nothing.total == 0 and not (tmp_path / "empty").exists()


# ---- Local clusters that cannot start --------------------------------------------------------

UNGUARDED = """\
from jqr18t.distributed import convert_all
summary = convert_all("*.int", "out", workers=1)
print(summary)
"""


@pytest.mark.parametrize("guarded", [False, True], ids=["unguarded", "guarded"])
def test_a_script_run_without_the_main_guard_fails_at_once(tmp_path: Path,
                                                           guarded: bool) -> None:
    _documents(tmp_path, ["a.int"])
    script = UNGUARDED
    if guarded:
        script = script.replace("summary =", 'if __name__ == "__main__":\n    summary =')
        script = script.replace("print(", "    print(")
    (tmp_path / "script.py").write_text(script)
    started = time.monotonic()
    run = subprocess.run(["/usr/bin/python3", "script.py"], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120, check=False)
    assert time.monotonic() - started < 60
    if guarded:
        assert (run.returncode, run.stdout) == (0, "1 document: 1 converted, 0 with warnings, "
                                                   "0 failed\n"), run.stderr
        return
    assert run.returncode == 1
    assert run.stderr.splitlines()[-1] == (
        "RuntimeError: convert_all was called while a new process was starting up: a local "
        "cluster's workers run the program's main module again before they start, and would "
        'each start a cluster of their own; put the call under `if __name__ == "__main__":`')
    assert "the local cluster's workers cannot start" in run.stderr
    assert len(run.stderr) < 5000  # one traceback, not one per restarted worker


def test_workers_that_cannot_start_fail_the_call_with_their_error(tmp_path: Path) -> None:
    _documents(tmp_path, ["a.int"])
    started = time.monotonic()
    with dask.config.set({"distributed.worker.preload": ["jqr18t_no_such_module"]}):
        with pytest.raises(RuntimeError, match="workers cannot start: No module named "
                                               "'jqr18t_no_such_module'"):
            convert_all([tmp_path / "a.int"], tmp_path / "out", workers=1)
    assert time.monotonic() - started < 60


def test_workers_that_hang_at_start_fail_the_call_in_time(tmp_path: Path,
                                                          monkeypatch: pytest.MonkeyPatch) -> None:
    _documents(tmp_path, ["a.int"])
    # Loaded by the nanny here as well, where it must not sleep.
    (tmp_path / "jqr18t_sleepy_preload.py").write_text(
        "import multiprocessing, time\n"
        "if multiprocessing.current_process().name != 'MainProcess':\n"
        "    time.sleep(600)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setenv("PYTHONPATH", f"{tmp_path}{os.pathsep}{os.environ['PYTHONPATH']}")
    monkeypatch.setattr(jqr18t.distributed._cluster, "_STARTUP_SECONDS", 4)
    started = time.monotonic()
    with dask.config.set({"distributed.worker.preload": ["jqr18t_sleepy_preload"]}):
        with pytest.raises(RuntimeError, match="workers did not start within 4 s"):
            convert_all([tmp_path / "a.int"], tmp_path / "out", workers=1)
    assert time.monotonic() - started < 30


# ---- Runs killed at random moments -----------------------------------------------------------

KILL_ROUNDS = 22


def _outputs(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.name.endswith(".dif")}


def _under_way(out: Path, before: set[str], deadline: float) -> None:
    """Waits until the run has put an output in place or made a private folder."""
    while time.monotonic() < deadline:
        if out.exists() and set(os.listdir(out)) - before:
            return
        time.sleep(0.003)


def test_runs_killed_at_random_moments_resume_to_every_output(
        tmp_path: Path, program: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """A worker, or the run itself, killed with SIGKILL at a random moment, round after round,
    each round started again with --skip-existing over what the last left: no output ever
    appears partial, and in the end every one is as `jqr18t convert` writes it alone."""
    seed = int(time.time())
    rng = random.Random(seed)
    private = tmp_path / "private"  # the workers' temporary folder
    private.mkdir()
    monkeypatch.setenv("TMPDIR", str(private))
    inputs = []
    for number in range(90):
        inputs.append(tmp_path / "in" / f"letter{number:02}.int")
        inputs[-1].parent.mkdir(exist_ok=True)
        inputs[-1].write_bytes(random_document(1000 + number, rng.randint(2000, 20000)))
    for number in range(4):  # a few MB each
        inputs.append(tmp_path / "in" / f"large{number}.int")
        inputs[-1].write_bytes(random_document(2000 + number, 250_000).replace(b"\t", b"") * 16)
    (tmp_path / "alone").mkdir()
    for path in inputs:
        assert run_program(program, ["convert", "--quiet", str(path),
                                     str(tmp_path / "alone" / f"{path.stem}.dif")],
                           tmp_path).returncode in (0, 12)
    expected = _outputs(tmp_path / "alone")
    out = tmp_path / "out"
    with _cluster() as cluster, distributed.Client(cluster) as connected:
        def command(shared: bool) -> subprocess.Popen:
            carried = [] if shared else ["--no-shared-filesystem"]
            return subprocess.Popen(
                [sys.executable, "-m", "jqr18t.distributed", "--scheduler",
                 cluster.scheduler_address, "--skip-existing", "--quiet", "-o", str(out),
                 *carried, *map(str, inputs)], cwd=tmp_path, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, text=True)

        for round in range(KILL_ROUNDS):
            if out.exists():  # work for this round: some of what the last one converted
                for name in rng.sample(sorted(_outputs(out)), len(_outputs(out)) // 3):
                    (out / name).unlink()
            before = set(os.listdir(out)) if out.exists() else set()
            run = command(shared=round % 2 == 0)
            _under_way(out, before, time.monotonic() + 60)
            time.sleep(rng.uniform(0, 0.3))
            if round % 3 == 2:
                run.kill()
            else:
                os.kill(rng.choice(list(connected.run(os.getpid).values())), signal.SIGKILL)
            _, errors = run.communicate(timeout=120)
            assert run.returncode in (-signal.SIGKILL, 0, 12, 13), (seed, errors)
            made = _outputs(out)
            assert {n: made[n] == expected[n] for n in made} == dict.fromkeys(made, True), seed
        final = command(shared=True)
        _, errors = final.communicate(timeout=120)
        assert final.returncode in (0, 12), (seed, errors)
    assert _outputs(out) == expected, seed
    assert private_folders(out, private) == [], seed


# ---- A cluster of separate commands, without a shared file system ----------------------------

def _start(args: list[str], folder: Path, log: Path) -> subprocess.Popen:
    """A command in a process group of its own, in its own working folder and TMPDIR."""
    (folder / "tmp").mkdir(parents=True)
    # The tests' own helpers, run on the workers, are imported from their folder.
    environment = dict(os.environ, TMPDIR=str(folder / "tmp"), PYTHONPATH=os.pathsep.join(
        (str(Path(__file__).parent), os.environ["PYTHONPATH"])))
    with open(log, "wb") as output:
        return subprocess.Popen(args, cwd=folder, env=environment, stdout=output,
                                stderr=subprocess.STDOUT, start_new_session=True)


@pytest.fixture
def separate_cluster(tmp_path: Path) -> Iterator[tuple[Any, list[subprocess.Popen], Path]]:
    """`dask scheduler` and three `dask worker` commands; the client, the workers' processes
    and the scheduler's log."""
    address_file = tmp_path / "scheduler.json"
    log = tmp_path / "scheduler.log"
    processes = [_start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                         "--no-dashboard", "--scheduler-file", str(address_file)],
                        tmp_path / "scheduler", log)]
    try:
        deadline = time.monotonic() + 60
        while not address_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        for number in range(3):
            folder = tmp_path / f"worker{number}"
            processes.append(_start(["dask", "worker", "--scheduler-file", str(address_file),
                                     "--host", "127.0.0.1", "--nworkers", "1", "--nthreads",
                                     "1", "--no-dashboard", "--local-directory",
                                     str(folder / "dask")], folder, folder / "log"))
        with distributed.Client(scheduler_file=str(address_file)) as connected:
            connected.wait_for_workers(3, timeout=60)
            yield connected, processes[1:], log
    finally:
        for process in processes:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()


def test_separate_commands_without_a_shared_file_system(
        tmp_path: Path, program: Path, monkeypatch: pytest.MonkeyPatch,
        separate_cluster: tuple[Any, list[subprocess.Popen], Path]) -> None:
    """The documents travel to the workers as bytes scattered to them, not in the task graph
    (Dask warns of none), and one worker's process group killed midway costs none of them."""
    connected, workers, _ = separate_cluster
    monkeypatch.setattr(distributed.worker, "_warn_dumps_warned", [False])  # once a process
    inputs = _documents(tmp_path / "in", [f"letter{n:02}.int" for n in range(60)])
    for number in range(4):  # a few MB each
        inputs.insert(20 + number * 10, tmp_path / "in" / f"large{number}.int")
        inputs[20 + number * 10].write_bytes(random_document(3000 + number, 250_000) * 16)
    assert run_program(program, ["batch", "--quiet", "-o", "expected", *map(str, inputs)],
                       tmp_path).returncode in (0, 12)
    large = {i for i, path in enumerate(inputs) if path.name.startswith("large")}
    outcome: dict[str, Any] = {}
    runner = threading.Thread(target=lambda: outcome.update(summary=convert_all(
        inputs, tmp_path / "out", client=connected, shared_filesystem=False)))
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        runner.start()
        while runner.is_alive() and (victim := _worker_converting(connected, large)) is None:
            time.sleep(0.002)
        assert runner.is_alive(), "the set was converted before a worker could be killed"
        [killed] = [w for w in workers if os.getpgid(victim) == w.pid]
        os.killpg(killed.pid, signal.SIGKILL)
        runner.join(120)
    assert [str(w.message) for w in warned if "Large object" in str(w.message)] == []
    assert outcome["summary"].failures == []
    assert_same_outputs(tmp_path / "out", tmp_path / "expected")
    for number, worker in enumerate(workers):
        folder = tmp_path / f"worker{number}"
        assert sorted(p.name for p in folder.iterdir()) == ["dask", "log", "tmp"]
        if worker is not killed:
            assert os.listdir(folder / "tmp") == []
    # What the killed worker was converting is left in its TMPDIR, for a worker started there
    # again to reclaim.
    left = tmp_path / f"worker{workers.index(killed)}" / "tmp"
    leftovers = private_folders(left)
    assert len(leftovers) <= 1 and sorted(os.listdir(left)) == leftovers
    assert _private.reclaim(os.fsencode(left)) == len(leftovers)
    assert os.listdir(left) == []

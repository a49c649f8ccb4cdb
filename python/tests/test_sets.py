"""Document sets on Dask as a hostile user meets them: inputs that are their own outputs, lists
of inputs, workers lost in the middle of a group or killed by a document, wrong command lines,
and Ctrl-C at every step of convert_bytes and convert_all."""
from __future__ import annotations

import ast
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterator, NamedTuple

import pytest

distributed = pytest.importorskip("distributed")

import dask  # noqa: E402

import jqr18t  # noqa: E402
from conftest import private_folders  # noqa: E402
from documents import letters as _letters, random_document  # noqa: E402
from jqr18t.distributed import NoDocumentsWarning, convert_all  # noqa: E402
from jqr18t.distributed import _set  # noqa: E402
from jqr18t.distributed._documents import Document, Grouper  # noqa: E402
from jqr18t.distributed._placing import Journal, Staged, place_group  # noqa: E402

TESTS = Path(__file__).parent


def _cluster(workers: int = 3) -> Any:
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    host="127.0.0.1", dashboard_address="127.0.0.1:0")


@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    with _cluster() as cluster, distributed.Client(cluster) as connected:
        yield connected


def _command(*args: str, cwd: Path, stdin: bytes = b"",
             timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "jqr18t.distributed", *args], cwd=cwd,
                          input=stdin, capture_output=True, timeout=timeout, check=False)


# ---- No input is ever an output --------------------------------------------------------------

class _Case(NamedTuple):
    name: str        # the input, as the door is given it
    kept: Path       # the file that must keep its bytes
    page: str = ""   # the page asked for: "pdf", "html" or none
    written: str = "output 'out/doc.dif'"  # what would have been written over it
    said: str = "is the input file; name another output"  # and what the message says of it
    kept_bytes: bytes = b"AB"


def _same_path(root: Path) -> _Case:
    (root / "out" / "doc.dif").write_bytes(b"AB")
    return _Case("out/doc.dif", root / "out" / "doc.dif")


def _link_at_the_output(root: Path) -> _Case:
    (root / "in" / "doc.int").write_bytes(b"AB")
    os.symlink("../in/doc.int", root / "out" / "doc.dif")
    return _Case("in/doc.int", root / "in" / "doc.int")


def _input_links_to_the_output(root: Path) -> _Case:
    (root / "out" / "doc.dif").write_bytes(b"AB")
    os.symlink("../out/doc.dif", root / "in" / "doc.int")
    return _Case("in/doc.int", root / "out" / "doc.dif")


def _hard_link(root: Path) -> _Case:
    (root / "in" / "doc.int").write_bytes(b"AB")
    os.link(root / "in" / "doc.int", root / "out" / "doc.dif")
    return _Case("in/doc.int", root / "in" / "doc.int")


_PAGE_SAID = "is the input file; name another output directory"


def _page_of_the_same_path(root: Path) -> _Case:
    (root / "out" / "doc.html").write_bytes(b"AB")
    return _Case("out/doc.html", root / "out" / "doc.html", "html", "page 'out/doc.html'",
                 _PAGE_SAID)


def _link_at_the_page(root: Path) -> _Case:
    (root / "in" / "doc.int").write_bytes(b"AB")
    os.symlink("../in/doc.int", root / "out" / "doc.pdf")
    return _Case("in/doc.int", root / "in" / "doc.int", "pdf", "page 'out/doc.pdf'", _PAGE_SAID)


def _hard_link_at_the_page(root: Path) -> _Case:
    (root / "in" / "doc.int").write_bytes(b"AB")
    os.link(root / "in" / "doc.int", root / "out" / "doc.html")
    return _Case("in/doc.int", root / "in" / "doc.int", "html", "page 'out/doc.html'", _PAGE_SAID)


def _link_at_the_output_to_another_input(root: Path) -> _Case:
    (root / "in" / "doc.int").write_bytes(b"AB")
    os.symlink("../in/other.int", root / "out" / "doc.dif")
    return _Case("in/doc.int", root / "in" / "other.int",
                 said="is the input file of another document; name another output",
                 kept_bytes=b"CD")


def _pages(page: str) -> dict[str, bool]:
    return {page: True} if page else {}


def _shared(client: Any, names: list[str], root: Path, page: str) -> tuple[int, str]:
    summary = convert_all([root / n for n in names], root / "out", client=client, **_pages(page))
    return summary.exit_code, str(summary)


def _carried(client: Any, names: list[str], root: Path, page: str) -> tuple[int, str]:
    summary = convert_all([root / n for n in names], root / "out", client=client,
                          shared_filesystem=False, **_pages(page))
    return summary.exit_code, str(summary)


def _the_command(client: Any, names: list[str], root: Path, page: str) -> tuple[int, str]:
    run = _command("--scheduler", client.scheduler.address, "-o", "out",
                   *([f"--{page}"] if page else []), *names, cwd=root)
    return run.returncode, os.fsdecode(run.stderr)


def _batch(client: Any, names: list[str], root: Path, page: str) -> tuple[int, str]:
    run = subprocess.run([os.environ.get("JQR18T_PROGRAM", str(TESTS.parent.parent / "build" /
                                                                "jqr18t")),
                          "batch", "-o", "out", *([f"--{page}"] if page else []), *names],
                         cwd=root, capture_output=True, check=False)
    return run.returncode, os.fsdecode(run.stderr)


@pytest.mark.parametrize("door", [_batch, _shared, _carried, _the_command],
                         ids=["batch", "shared", "carried", "command"])
@pytest.mark.parametrize("case", [_same_path, _link_at_the_output, _input_links_to_the_output,
                                  _hard_link, _page_of_the_same_path, _link_at_the_page,
                                  _hard_link_at_the_page, _link_at_the_output_to_another_input],
                         ids=["same_path", "link_at_output", "input_links_to_output",
                              "hard_link", "page_same_path", "link_at_page", "hard_link_at_page",
                              "link_at_output_to_another_input"])
def test_an_output_that_is_its_input_is_refused_and_the_input_kept(
        client: Any, tmp_path: Path, case: Callable[[Path], _Case],
        door: Callable[[Any, list[str], Path, str], tuple[int, str]]) -> None:
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    c = case(tmp_path)
    (tmp_path / "in" / "other.int").write_bytes(b"CD")
    before = {p: (os.path.islink(p), os.lstat(p).st_ino) for p in (tmp_path / "in").iterdir()}
    code, report = door(client, [c.name, "in/other.int"], tmp_path, c.page)
    assert code == 64, report
    what, shown = c.written.split(" ", 1)
    assert re.search(rf"the {what} '[^']*{re.escape(shown[1:-1])}' {re.escape(c.said)} \(64\)",
                     report), report
    assert "1 converted" in report
    assert c.kept.read_bytes() == c.kept_bytes
    assert {p: (os.path.islink(p), os.lstat(p).st_ino) for p in before} == before
    assert (tmp_path / "out" / "other.dif").read_bytes() == jqr18t.convert_bytes(b"CD")
    if c.page:
        assert (tmp_path / "out" / f"other.{c.page}").stat().st_size > 0
    assert private_folders(tmp_path / "out") == []


@pytest.mark.parametrize("door", [_shared, _carried], ids=["shared", "carried"])
def test_the_notation_and_a_navy_dif_document_are_refused_as_convert_refuses_them(
        client: Any, tmp_path: Path, door: Callable[[Any, list[str], Path, str], tuple[int, str]]
        ) -> None:
    (tmp_path / "note.txt").write_bytes(b'"A" {HNL}\n')
    (tmp_path / "done.int").write_bytes(b"\x1b[1$KA\x1b[0$K")
    (tmp_path / "good.int").write_bytes(b"AB")
    code, report = door(client, ["note.txt", "done.int", "good.int"], tmp_path, "")
    assert code == 64, report
    assert re.search(r"'[^']*note\.txt' is the readable notation, not an intermediate file: run "
                     r"'jqr18t encode' first, which writes the intermediate file \(64\)", report)
    assert re.search(r"'[^']*done\.int' is already a Navy DIF document: there is nothing to "
                     r"convert \(look at it with 'jqr18t show'\) \(64\)", report), report
    assert "1 converted" in report
    assert sorted(os.listdir(tmp_path / "out")) == ["good.dif"]


def test_a_failure_line_names_its_document_as_batch_does(client: Any, tmp_path: Path) -> None:
    """Each failure on one line, its name escaped so that no two names read alike: a newline,
    a backslash, bytes that are not UTF-8; the same lines from the set as from `jqr18t batch`."""
    names = [b"bad\nname.int", b"bad\\nname.int", b"caf\xff.int", b"caf\xfe.int"]
    for name in names:
        (tmp_path / os.fsdecode(name)).write_bytes(b"A\x1bX")
    shown = [os.fsdecode(name) for name in names]
    code, report = _batch(client, shown, tmp_path, "")
    summary = convert_all([tmp_path / name for name in shown], tmp_path / "set", client=client)
    batch_lines = [line.replace("'out/", "'set/") for line in report.splitlines()[1:]]
    set_lines = [line.replace(f"{tmp_path}/", "") for line in str(summary).splitlines()[1:]]
    assert code == summary.exit_code == 5
    assert sorted(set_lines) == sorted(batch_lines)
    assert [line.split(":")[0] for line in sorted(batch_lines)] == [
        "  bad\\\\nname.int", "  bad\\nname.int", "  caf\\xfe.int", "  caf\\xff.int"]


# ---- Groups ----------------------------------------------------------------------------------

def _document(index: int, size: int) -> Document:
    return Document(index, f"d{index}", f"o{index}", b"/d", b"/o", size)


def test_groups_hold_the_work_of_the_time_asked_for_and_shrink_towards_the_end() -> None:
    documents = iter([_document(i, 8000) for i in range(10_000)])
    grouper = Grouper(seconds=0.2, workers=4, total=10_000)
    first = grouper.group(documents)
    assert 20 <= len(first) <= 400
    # Groups learned to take 1 ms a document: the next hold about 0.2 s of them.
    grouper.learn(sum(Grouper.work(d) for d in first), len(first), len(first) * 0.001)
    second = grouper.group(documents)
    assert 150 <= len(second) <= 250
    sizes = [len(second)]
    while group := grouper.group(documents):
        sizes.append(len(group))
    assert sum(sizes) + len(first) == 10_000
    assert max(sizes[-5:]) < min(sizes[:5]) and min(sizes[:-1]) >= 20
    assert len(sizes) < 200  # not a task per document


def test_a_large_document_goes_alone_and_every_document_is_taken() -> None:
    sizes = [100, 100, 200 << 20, 100, 300]
    grouper = Grouper(seconds=0.2, workers=1, total=None)
    grouper.learn(1 << 20, 10, 0.01)  # 100 MB/s
    documents = iter([_document(i, size) for i, size in enumerate(sizes)])
    groups = [[d.index for d in g] for g in iter(lambda: grouper.group(documents), [])]
    assert groups == [[0, 1], [2], [3, 4]]


def test_a_set_is_sent_in_far_fewer_tasks_than_documents(client: Any, tmp_path: Path) -> None:
    inputs = _letters(tmp_path / "in", 300)
    with distributed.get_task_stream(client) as stream:
        summary = convert_all(inputs, tmp_path / "out", client=client)
    assert summary.converted == 300 and summary.failures == []
    tasks = [t for t in stream.data if str(t["key"]).startswith("jqr18t-")]
    assert 3 <= len(tasks) <= 30
    assert (tmp_path / "out" / "letter042.dif").read_bytes() == \
        jqr18t.convert_bytes(inputs[42].read_bytes())


def test_a_list_is_read_as_the_groups_need_it(client: Any, tmp_path: Path,
                                              monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "in").mkdir()
    taken = []

    def names() -> Iterator[Path]:
        for number in range(2000):
            taken.append(number)
            path = tmp_path / "in" / f"{number}.int"
            path.write_bytes(b"AB")
            yield path

    seen_at_first_outcome = []
    finish = _set.Set.finish

    def first_finish(self: Any, future: Any) -> Any:
        seen_at_first_outcome.append(len(taken))
        return finish(self, future)

    monkeypatch.setattr(_set.Set, "finish", first_finish)
    summary = convert_all(names(), tmp_path / "out", client=client, group_seconds=0.01)
    assert summary.total == summary.converted == 2000
    assert seen_at_first_outcome[0] < 500


# ---- Workers lost ----------------------------------------------------------------------------

SLOW_RENAMES = """\
import os, time
_rename = os.rename
def _slow(source, target, *args, **kwargs):
    if os.fsencode(target).endswith(b".dif") and b"/.jqr18t-" in os.fsencode(source):
        time.sleep(0.15)
    return _rename(source, target, *args, **kwargs)
os.rename = _slow
"""

POISON = """\
import os
from jqr18t.distributed import _tasks
_convert_into = _tasks._convert_into
def _poisoned(converter, item, *args):
    if item.input.endswith("poison.int"):
        os._exit(3)
    return _convert_into(converter, item, *args)
_tasks._convert_into = _poisoned
"""


@pytest.fixture
def preload(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Callable[[str, str], None]:
    """A module every worker of a cluster started afterwards imports as it starts."""
    def write(name: str, text: str) -> None:
        (tmp_path / f"{name}.py").write_text(text)
        monkeypatch.syspath_prepend(str(tmp_path))  # the nannies here import it too
        monkeypatch.setenv("PYTHONPATH", f"{tmp_path}{os.pathsep}{os.environ['PYTHONPATH']}")
        monkeypatch.setitem(dask.config.config.setdefault("distributed", {}).setdefault(
            "worker", {}), "preload", [name])
    return write


def test_a_worker_lost_midway_through_a_group_loses_none_and_places_none_twice(
        tmp_path: Path, preload: Callable[[str, str], None]) -> None:
    preload("jqr18t_slow_renames", SLOW_RENAMES)
    inputs = _letters(tmp_path / "in", 24)
    out = tmp_path / "out"
    with _cluster(1) as cluster, distributed.Client(cluster) as connected:
        outcome: dict[str, Any] = {}
        runner = threading.Thread(target=lambda: outcome.update(summary=convert_all(
            inputs, out, client=connected, group_seconds=30)))
        runner.start()
        placed: dict[str, int] = {}
        while runner.is_alive() and len(placed) < 3:
            if out.exists():
                placed = {p.name: p.stat().st_ino for p in out.glob("*.dif")}
            time.sleep(0.01)
        assert runner.is_alive(), "the set ended before its worker could be killed"
        [pid] = connected.run(os.getpid).values()
        os.kill(pid, signal.SIGKILL)
        runner.join(120)
    summary = outcome["summary"]
    assert summary.converted == 24 and summary.failures == []
    for path in inputs:
        assert (out / f"{path.stem}.dif").read_bytes() == jqr18t.convert_bytes(path.read_bytes())
    # What the lost worker had put in place stays the very file it put there.
    assert {name: (out / name).stat().st_ino for name in placed} == placed
    assert private_folders(out) == []


def test_a_document_that_kills_its_workers_fails_alone_in_a_sentence(
        tmp_path: Path, preload: Callable[[str, str], None]) -> None:
    preload("jqr18t_poison", POISON)
    inputs = _letters(tmp_path / "in", 6)
    poison = tmp_path / "in" / "poison.int"
    poison.write_bytes(b"AB")
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}), \
            _cluster(2) as cluster, distributed.Client(cluster) as connected:
        summary = convert_all([*inputs[:3], poison, *inputs[3:]], tmp_path / "out",
                              client=connected, group_seconds=30)
    assert summary.converted == 6
    [failure] = summary.failures
    assert failure.code == 13 and failure.input == str(poison)
    assert re.fullmatch(rf"the workers that converted '{re.escape(str(poison))}' died while "
                        r"doing so, 4 of them \(the last at tcp://127\.0\.0\.1:\d+\), and the "
                        r"cluster gave up on it; convert it alone with `jqr18t convert` to see "
                        r"why", failure.message), failure.message
    assert "\n" not in str(summary).split("\n", 1)[1]


# ---- The journal of a group ------------------------------------------------------------------

_PLACE_UNDER_A_LIMIT = """
import os, resource, signal, sys
from jqr18t.distributed._placer import place_carried
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
out = os.fsencode(os.path.abspath("out"))
results = [(0, 0, "", b"x" * 100_000, out + b"/big.dif", "big.int", "out/big.dif"),
           (1, 0, "", b"small", out + b"/small.dif", "small.int", "out/small.dif")]
placed = place_carried(out, None, False, results, set())
print({index: (int(code), message) for index, (code, message) in placed.items()})
"""


def test_a_carried_output_that_does_not_fit_fails_alone(tmp_path: Path) -> None:
    """A write that fails as the outputs of a carried group are placed (a full disk; here the
    file size limit, which fails it in the same way) fails that document with 4 and its
    reason, and the others are put in place."""
    (tmp_path / "out").mkdir()
    run = subprocess.run([sys.executable, "-c", _PLACE_UNDER_A_LIMIT], cwd=tmp_path,
                         capture_output=True, check=False, timeout=60)
    assert run.returncode == 0, run.stderr
    assert ast.literal_eval(os.fsdecode(run.stdout)) == {
        0: (4, "cannot write Navy DIF file 'out/big.dif': File too large; nothing was left there"),
        1: (0, "")}
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["small.dif"]


def test_a_group_run_again_takes_as_in_place_only_what_its_last_run_renamed(
        tmp_path: Path) -> None:
    journal_root = tmp_path / "journal"
    journal_root.mkdir()
    private = tmp_path / "private"
    private.mkdir()
    staged = []
    for index in range(4):
        written = private / f"{index}.dif"
        written.write_bytes(b"converted %d" % index)
        staged.append(Staged(index, os.fsencode(written), os.fsencode(tmp_path / f"{index}.dif"),
                             None, 0 if index else 12, f"in{index}", f"out{index}"))
    (tmp_path / "3.dif").write_bytes(b"old bytes of the same size")
    first = Journal(os.fsencode(journal_root), "7")
    # The first run records all four, and is lost after renaming two of them.
    renames = os.rename
    calls = []

    def lost_after_two(source: Any, target: Any) -> None:
        calls.append(target)
        if len(calls) > 2:
            raise KeyboardInterrupt
        renames(source, target)

    os.rename = lost_after_two  # type: ignore[assignment]
    try:
        with pytest.raises(KeyboardInterrupt):
            place_group(staged, os.fsencode(tmp_path), first)
    finally:
        os.rename = renames  # type: ignore[assignment]
    again = Journal(os.fsencode(journal_root), "7")
    found = {i: again.in_place(i, os.fsencode(tmp_path / f"{i}.dif")) for i in range(5)}
    assert found == {0: (12, False), 1: (0, False), 2: None, 3: None, 4: None}
    # A journal that is gone stops the group before anything more is renamed.
    (journal_root / "7").unlink()
    journal_root.rmdir()
    assert Journal(os.fsencode(journal_root), "8").given_up
    outcomes = place_group(staged[2:], os.fsencode(tmp_path), Journal(os.fsencode(journal_root),
                                                                     "8"))
    assert {code for code, _ in outcomes.values()} == {13}
    assert not (tmp_path / "2.dif").exists()


# ---- The command line ------------------------------------------------------------------------

@pytest.mark.parametrize("args, code, line", [
    (["--local", "0", "-o", "out", "a.int"], 64,
     r"argument --local: must be 1 or more, not 0 \(see python3 -m jqr18t.distributed --help\)"),
    (["--local", "-1", "-o", "out", "a.int"], 64,
     r"argument --local: must be 1 or more, not -1 \(see python3 -m jqr18t.distributed --help\)"),
    (["--local", "x", "-o", "out", "a.int"], 64,
     r"argument --local: not a whole number: 'x' \(see python3 -m jqr18t.distributed --help\)"),
    (["-o", "out"], 64, r"name the documents to convert: FILE \.\.\., --files-from LIST or "
                        r"--files0-from LIST"),
    (["-o", "out", "--files-from", "list", "a.int"], 64,
     r"documents named both as arguments and in the list 'list'; give one or the other"),
    (["-o", "out", "none/*.int"], 66,
     r"no documents to convert: the pattern 'none/\*\.int' matches no file"),
    (["-o", "out", "--files-from", "empty"], 66,
     r"no documents to convert: the list 'empty' names no file"),
    (["-o", "out", "--files0-from", "missing"], 66,
     r"cannot read the list 'missing': No such file or directory"),
    (["--scheduler", "tcp://127.0.0.1:9", "-o", "out", "a.int"], 69,
     r"cannot reach a Dask scheduler at 'tcp://127\.0\.0\.1:9' within 5 s; start one there "
     r"\(`dask scheduler`, and `dask worker tcp://127\.0\.0\.1:9` on each machine\), or leave "
     r"out the address for a local cluster"),
], ids=["local_0", "local_negative", "local_word", "no_files", "files_and_list",
        "pattern_of_nothing", "empty_list", "missing_list", "no_scheduler"])
def test_a_wrong_command_line_gets_one_line_and_its_status(tmp_path: Path, args: list[str],
                                                           code: int, line: str) -> None:
    (tmp_path / "a.int").write_bytes(b"AB")
    (tmp_path / "empty").write_bytes(b"")
    started = time.monotonic()
    run = _command(*args, cwd=tmp_path)
    assert time.monotonic() - started < 10
    assert run.returncode == code
    assert re.fullmatch(f"jqr18t: {line}\n", os.fsdecode(run.stderr)), run.stderr
    assert not (tmp_path / "out").exists()


def test_the_help_lists_every_option(tmp_path: Path) -> None:
    run = _command("--help", cwd=tmp_path)
    assert run.returncode == 0
    for option in ("--pdf", "--html", "--files-from", "--files0-from", "--local", "--scheduler",
                   "--connect-timeout", "--group-seconds", "--skip-existing"):
        assert option.encode() in run.stdout


@pytest.mark.parametrize("separator, flag", [(b"\n", "--files-from"), (b"\0", "--files0-from")],
                         ids=["lines", "nul"])
def test_lists_from_a_file_or_standard_input_with_odd_names(client: Any, tmp_path: Path,
                                                            separator: bytes, flag: str) -> None:
    names = [b"in/a letter.int", b"in/-dash.int", b"in/caf\xe9.int"]
    if separator == b"\0":
        names.append(b"in/new\nline.int")
    (tmp_path / "in").mkdir()
    for number, name in enumerate(names):
        (tmp_path / os.fsdecode(name)).write_bytes(b"AB" * (number + 1))
    listing = separator.join(names) + separator
    (tmp_path / "list").write_bytes(listing)
    address = client.scheduler.address
    from_file = _command("--scheduler", address, "-o", "out", flag, "list", cwd=tmp_path)
    assert from_file.returncode == 0, from_file.stderr
    outputs = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert outputs == sorted(os.path.basename(os.fsdecode(n))[:-4] + ".dif" for n in names)
    assert (tmp_path / "out" / "caf\udce9.dif").read_bytes() == jqr18t.convert_bytes(b"AB" * 3)
    # Resumed from standard input: every output there already, one empty entry refused.
    again = _command("--scheduler", address, "--skip-existing", "-o", "out", flag, "-",
                     cwd=tmp_path, stdin=separator + listing)
    assert again.returncode == 64
    assert f"{len(names) + 1} documents: 0 converted, 0 with warnings, 1 failed, {len(names)} " \
           "skipped (output already there)" in os.fsdecode(again.stderr)
    assert "  standard input:1: invalid zero-length file name (64)" in os.fsdecode(again.stderr)


# ---- Ctrl-C at every step --------------------------------------------------------------------

def _interrupt_points(*args: str, environment: dict[str, str]) -> list[str]:
    run = subprocess.run([sys.executable, str(TESTS / "interrupt_points.py"), *args],
                         capture_output=True, text=True, timeout=300, check=False,
                         env=dict(os.environ, **environment))
    assert run.returncode == 0, run.stderr[-3000:]
    return run.stdout.splitlines()


def _check_points(lines: list[str], least: int) -> None:
    *points, last = lines
    total = int(last.split()[1])
    assert total >= least and len(points) >= min(total, 20)
    for line in points:
        at, outcome, *left = line.split()
        assert left[0] == "-", line  # nothing private left behind
        assert all(not item.startswith("wrong:") or item == "wrong:" for item in left), line
        assert outcome == ("raised" if int(at) <= total else "returned"), line


def test_ctrl_c_at_any_step_of_convert_bytes_leaves_nothing(tmp_path: Path) -> None:
    document = tmp_path / "doc.int"
    document.write_bytes(random_document(5, 40_000))
    private = tmp_path / "tmp"
    private.mkdir()
    lines = _interrupt_points("bytes", str(document), str(private),
                              environment={"TMPDIR": str(private)})
    _check_points(lines, least=5)
    assert os.listdir(private) == []


@pytest.mark.parametrize("mode", ["shared", "carried"])
def test_ctrl_c_at_any_step_of_convert_all_leaves_nothing(tmp_path: Path, mode: str) -> None:
    inputs = _letters(tmp_path / "in", 5)
    (tmp_path / "expected").mkdir()
    for path in inputs:
        (tmp_path / "expected" / f"{path.stem}.dif").write_bytes(
            jqr18t.convert_bytes(path.read_bytes()))
    private = tmp_path / "tmp"
    private.mkdir()
    (tmp_path / "out").mkdir()
    lines = _interrupt_points("set", mode, str(tmp_path / "in"), str(tmp_path / "out"),
                              str(private), str(tmp_path / "expected"),
                              environment={"TMPDIR": str(private)})
    _check_points(lines, least=25)


@pytest.mark.parametrize("delay", [0.3, 0.8, 1.5, 2.5])
def test_sigterm_to_the_command_at_any_moment_leaves_only_whole_outputs(
        client: Any, tmp_path: Path, delay: float) -> None:
    inputs = _letters(tmp_path / "in", 400)
    run = subprocess.Popen([sys.executable, "-m", "jqr18t.distributed", "--scheduler",
                            client.scheduler.address, "-o", "out", "--group-seconds", "0.02",
                            *(str(p.relative_to(tmp_path)) for p in inputs)], cwd=tmp_path,
                           stderr=subprocess.PIPE)
    time.sleep(delay)
    run.send_signal(signal.SIGTERM)
    _, errors = run.communicate(timeout=60)
    out = tmp_path / "out"
    if run.returncode == -signal.SIGTERM:
        # On a loaded machine the signal can come while the interpreter is still importing,
        # before the command has a handler: then it must not have begun.
        assert not out.exists(), errors
        return
    assert run.returncode in (0, 13), errors
    if run.returncode == 13:
        assert errors.endswith(b"jqr18t: interrupted; the documents converted so far are in "
                               b"place, and nothing else was left\n")
    deadline = time.monotonic() + 30
    while any(client.processing().values()) and time.monotonic() < deadline:
        time.sleep(0.02)
    if out.exists():
        assert private_folders(out) == []
        for path in out.iterdir():
            assert path.read_bytes() == jqr18t.convert_bytes(
                (tmp_path / "in" / f"{path.stem}.int").read_bytes())


_LATE_SIGNAL = """
import os, signal, sys
from jqr18t.distributed import _set
from jqr18t.distributed.__main__ import main
finish = _set.Bar.finish
def finish_then_interrupt(bar):
    # SIGTERM as the set winds up, every document in place.
    _set.Bar.finish = finish
    finish(bar)
    raise KeyboardInterrupt
_set.Bar.finish = finish_then_interrupt
code = main(["--scheduler", sys.argv[1], "-o", "out", "a.int"])
os.kill(os.getpid(), signal.SIGTERM)  # and again as the interpreter shuts down
sys.exit(code)
"""


def test_a_signal_once_every_document_is_done_changes_nothing(
        client: Any, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """The command exits as the set converted, as `jqr18t batch` does, never by the signal;
    convert_all raises KeyboardInterrupt still, with the set's summary."""
    (tmp_path / "a.int").write_bytes(b"AB\tC")
    run = subprocess.run([sys.executable, "-c", _LATE_SIGNAL, client.scheduler.address],
                         cwd=tmp_path, capture_output=True, timeout=120, check=False)
    assert (run.returncode, os.fsdecode(run.stderr)) == (
        12, "jqr18t: 1 document: 0 converted, 1 with warnings, 0 failed\n")
    assert (tmp_path / "out" / "a.dif").read_bytes() == jqr18t.convert_bytes(b"AB\tC")
    assert private_folders(tmp_path / "out") == []

    finish = _set.Bar.finish

    def finish_then_interrupt(bar: _set.Bar) -> None:
        monkeypatch.setattr(_set.Bar, "finish", finish)
        finish(bar)
        raise KeyboardInterrupt

    monkeypatch.setattr(_set.Bar, "finish", finish_then_interrupt)
    with pytest.raises(KeyboardInterrupt) as caught:
        convert_all([tmp_path / "a.int"], tmp_path / "again", client=client)
    assert caught.value.summary.exit_code == 12  # type: ignore[attr-defined]


def test_a_folder_a_pattern_matches_is_named_as_a_folder(client: Any, tmp_path: Path) -> None:
    _letters(tmp_path / "in", 2)
    (tmp_path / "in" / "folder.int").mkdir()
    summary = convert_all(str(tmp_path / "in" / "*.int"), tmp_path / "out", client=client)
    [failure] = summary.failures
    assert (failure.code, failure.message) == (
        3, f"cannot open intermediate file '{tmp_path}/in/folder.int': Is a directory")
    assert summary.converted == 2


def test_a_pattern_of_nothing_warns(tmp_path: Path) -> None:
    with pytest.warns(NoDocumentsWarning, match="the pattern '.*/\\*.int' matches no file"):
        summary = convert_all(str(tmp_path / "*.int"), tmp_path / "out", client="tcp://x:1")
    assert summary.total == 0 and not (tmp_path / "out").exists()
    assert summary.exit_code == 66  # as the command exits: no input

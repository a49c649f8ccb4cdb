"""The same cases through every door: the command-line program, the Python package and, where a
case applies to it, the service. Each case runs in a folder of its own for each door, set up the
same way, and the doors must agree on the result code, on the words of the message, and on what
is left on disk afterwards.

Result codes 2 and 8 come only from a failing disk or an exhausted heap, and 15 from a call
without a request, none of which a door can be made to meet; they are covered by the library's
own tests."""
from __future__ import annotations

import json
import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import textwrap
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, Optional

import pytest

from conftest import PACKAGE_ROOT, REPO_ROOT, private_folders, tok

MARKER = ".jqr18t-owner"
MARKER_TEXT = "jqr18t private folder"


@dataclass
class Outcome:
    """What a door made of a case: the result code, its line, and what it said it reclaimed."""

    code: int
    message: str
    notices: list[str] = field(default_factory=list)
    offset: Optional[int] = None


# ---- The doors -------------------------------------------------------------------------------

PYTHON_DOOR = textwrap.dedent("""
    import json, logging, sys, warnings
    import jqr18t

    notices = []
    class Keep(logging.Handler):
        def emit(self, record):
            notices.append(record.getMessage())
    logging.getLogger("jqr18t").addHandler(Keep())
    case = json.loads(sys.argv[1])
    options = dict(case["options"])
    if "cancel_at" in options:
        stop = options.pop("cancel_at")
        options["progress"] = lambda percent: percent < stop
    out = {"offset": None}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = jqr18t.convert(*case["paths"], **options)
            out.update(code=result.code, message=str(caught[0].message) if caught else "")
        except jqr18t.ConversionError as error:
            out.update(code=error.code, message=str(error), offset=error.offset)
    out["notices"] = notices
    print(json.dumps(out))
""")


@dataclass
class Doors:
    """How the doors are run: as this user, or as nobody with copies any user may read."""

    program: Path
    environment: dict[str, str]
    user: dict[str, Any]

    def _run(self, args: list[str], folder: Path, limit: int, wrap: list[str],
             started: Optional[Callable[[subprocess.Popen], None]] = None,
             pass_fds: tuple[int, ...] = ()) -> subprocess.CompletedProcess:
        def limited() -> None:
            if limit:
                # A write past the limit fails with EFBIG instead of ending the process.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        process = subprocess.Popen(wrap + args, cwd=folder, env=self.environment,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   preexec_fn=limited, pass_fds=pass_fds, **self.user)
        if started is not None:
            started(process)
        out, err = process.communicate(timeout=60)
        return subprocess.CompletedProcess(args, process.returncode, out, err)

    def program_door(self, folder: Path, args: list[str], limit: int = 0,
                     wrap: Optional[list[str]] = None,
                     started: Optional[Callable[[subprocess.Popen], None]] = None,
                     pass_fds: tuple[int, ...] = ()) -> Outcome:
        run = self._run([str(self.program), *args], folder, limit, wrap or [], started,
                        pass_fds)
        lines = [line.removeprefix("jqr18t: ") for line in run.stderr.splitlines()]
        notices = [line for line in lines if line.startswith("removed ")]
        said = [line for line in lines if not line.startswith("removed ")]
        assert len(said) <= 1, run.stderr
        return Outcome(run.returncode, said[0] if said else "", notices)

    def python_door(self, folder: Path, paths: list[str], options: dict[str, Any],
                    limit: int = 0, wrap: Optional[list[str]] = None) -> Outcome:
        case = json.dumps({"paths": paths, "options": options})
        run = self._run(["/usr/bin/python3", "-c", PYTHON_DOOR, case], folder, limit, wrap or [])
        assert run.returncode == 0, run.stderr
        out = json.loads(run.stdout)
        return Outcome(out["code"], out["message"], out["notices"], out["offset"])


@pytest.fixture
def doors(program: Path, private_tmp: Path) -> Doors:
    environment = dict(os.environ, TMPDIR=str(private_tmp), PYTHONPATH=str(PACKAGE_ROOT),
                       PYTHONDONTWRITEBYTECODE="1")
    return Doors(program, environment, {})


@pytest.fixture
def doors_as_a_user(program: Path, open_folder: Path) -> Doors:
    """The doors as nobody (when this process is root, who may write anywhere), with copies of
    the program, the package and the libraries that nobody may read wherever the tree is."""
    tmp = open_folder / "tmp"
    tmp.mkdir(mode=0o777)
    tmp.chmod(0o777)
    environment = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=str(PACKAGE_ROOT),
                       PYTHONDONTWRITEBYTECODE="1")
    if os.geteuid() != 0:
        return Doors(program, environment, {})
    shared = open_folder / "shared"
    shutil.copytree(PACKAGE_ROOT / "jqr18t", shared / "jqr18t",
                    ignore=shutil.ignore_patterns("__pycache__"))
    library = Path(os.environ.get("JQR18T_LIBRARY", REPO_ROOT / "build" / "libjqr18t.so"))
    (shared / "bin").mkdir()
    for name, source in [("libjqr18t.so", library),
                         ("libjqr18t_kit.so", library.parent / "libjqr18t_kit.so"),
                         ("bin/jqr18t", program)]:
        shutil.copy(source.resolve(), shared / name)
    for path in [shared, *shared.rglob("*")]:
        path.chmod(0o755)
    environment.update(PYTHONPATH=str(shared), JQR18T_LIBRARY=str(shared / "libjqr18t.so"))
    return Doors(shared / "bin" / "jqr18t", environment,
                 {"user": 65534, "group": 65534, "extra_groups": []})


# ---- What is left on disk --------------------------------------------------------------------

def snapshot(folder: Path, before: dict[str, int]) -> dict[str, tuple]:
    """Every entry of `folder` (private folders by their kind only): its type, mode, bytes or
    link target, and whether it is the same file as before the run."""
    seen: dict[str, tuple] = {}
    for path in sorted(folder.rglob("*")):
        name = str(path.relative_to(folder))
        if path.name.startswith((".jqr18t-", "jqr18t-")):
            seen[name] = ("private folder",)
            continue
        if any(part.startswith((".jqr18t-", "jqr18t-")) for part in path.parts):
            continue
        info = os.lstat(path)
        kind = stat.S_IFMT(info.st_mode)
        same = before.get(name) == info.st_ino
        if stat.S_ISLNK(info.st_mode):
            seen[name] = ("link", os.readlink(path), same)
        elif stat.S_ISREG(info.st_mode):
            seen[name] = ("file", stat.S_IMODE(info.st_mode), path.read_bytes(), same)
        else:
            seen[name] = (kind, stat.S_IMODE(info.st_mode), same)
    return seen


def inodes(folder: Path) -> dict[str, int]:
    return {str(p.relative_to(folder)): os.lstat(p).st_ino for p in folder.rglob("*")}


def listener(path: Path, kind: str) -> Callable[[], bytes]:
    """A reader for a FIFO or a listening socket at `path`; the returned call gives what it
    was sent once the writer has closed."""
    got: list[bytes] = []
    if kind == "fifo":
        os.mkfifo(path, 0o666)
        reader = threading.Thread(target=lambda: got.append(path.read_bytes()), daemon=True)
    else:
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(path))
        os.chmod(path, 0o777)
        server.listen(1)

        def accept() -> None:
            connection, _ = server.accept()
            with connection:
                chunks = []
                while chunk := connection.recv(65536):
                    chunks.append(chunk)
                got.append(b"".join(chunks))
            server.close()

        reader = threading.Thread(target=accept, daemon=True)
    reader.start()

    def result() -> bytes:
        reader.join(30)
        return got[0] if got else b"(nothing came)"

    return result


# ---- Every kind of output --------------------------------------------------------------------

DOCUMENT = b"Some text" + tok(b"HNL") + b"and more"


def _no_setup(folder: Path) -> None:
    pass


def _existing(folder: Path) -> None:
    (folder / "doc.dif").write_bytes(b"the earlier document")
    (folder / "doc.dif").chmod(0o640)


def _hard_link(folder: Path) -> None:
    _existing(folder)
    os.link(folder / "doc.dif", folder / "other.dif")


def _symlink(folder: Path) -> None:
    (folder / "target.dif").write_bytes(b"the earlier document")
    os.symlink("target.dif", folder / "doc.dif")


def _dangling(folder: Path) -> None:
    os.symlink("made.dif", folder / "doc.dif")


def _loop(folder: Path) -> None:
    os.symlink("loop.dif", folder / "doc.dif")
    os.symlink("doc.dif", folder / "loop.dif")


def _device(minor: int) -> Callable[[Path], None]:
    def make(folder: Path) -> None:
        if os.geteuid() != 0:
            pytest.skip("device nodes of one's own need root")
        os.mknod(folder / "doc.dif", stat.S_IFCHR | 0o666, os.makedev(1, minor))
    return make


def _socket_unheard(folder: Path) -> None:
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(str(folder / "doc.dif"))  # and nobody listens


def _shut(mode: Optional[int]) -> Callable[[Path], None]:
    def make(folder: Path) -> None:
        shut = folder / "shut"
        shut.mkdir()
        if mode is not None:
            (shut / "doc.dif").write_bytes(b"o" * 100_000)  # longer than the output
            (shut / "doc.dif").chmod(mode)
        shut.chmod(0o555)
    return make


@dataclass
class OutputCase:
    name: str
    setup: Callable[[Path], None]
    output: str = "doc.dif"
    code: int = 0
    message: str = ""
    reader: str = ""        # "fifo" or "socket": a listener at the output gets the bytes
    as_a_user: bool = False  # in a folder nobody may write: run as nobody, not as root


OUTPUT_CASES = [
    OutputCase("new_file", _no_setup),
    OutputCase("existing_file", _existing),
    OutputCase("second_hard_link", _hard_link),
    OutputCase("symbolic_link", _symlink),
    OutputCase("dangling_link", _dangling),
    OutputCase("link_loop", _loop, code=1,
               message="cannot create Navy DIF file 'doc.dif': Too many levels of symbolic links"),
    OutputCase("missing_folder", _no_setup, output="nowhere/doc.dif", code=1,
               message="cannot create Navy DIF file 'nowhere/doc.dif': No such file or directory"),
    OutputCase("null_device", _device(3)),
    OutputCase("full_device", _device(7), code=4,
               message="cannot write the Navy DIF output to 'doc.dif': No space left on device"),
    OutputCase("fifo", _no_setup, reader="fifo"),
    OutputCase("socket", _no_setup, reader="socket"),
    OutputCase("socket_nobody_listens", _socket_unheard, code=1,
               message="cannot open the Navy DIF output 'doc.dif': Connection refused"),
    OutputCase("writable_file_in_a_shut_folder", _shut(0o666), output="shut/doc.dif",
               as_a_user=True),
    OutputCase("file_not_writable_in_a_shut_folder", _shut(0o644), output="shut/doc.dif",
               code=1, message="cannot create Navy DIF file 'shut/doc.dif': Permission denied",
               as_a_user=True),
    OutputCase("no_file_in_a_shut_folder", _shut(None), output="shut/doc.dif", code=1,
               message="cannot create Navy DIF file 'shut/doc.dif': Permission denied",
               as_a_user=True),
]


def test_an_output_whose_folder_takes_no_file_is_told_so_alike(doors: Doors,
                                                               tmp_path: Path) -> None:
    """/proc takes no new file, even from root, and says it has no such file: both doors tell
    the folder's refusal, not a missing file."""
    output = "/proc/jqr18t-no-such.dif"
    outcomes = {}
    for door in ("program", "python"):
        folder = _case_folder(tmp_path, door)
        if door == "program":
            outcomes[door] = doors.program_door(folder, ["convert", "--quiet", "doc.int", output])
        else:
            outcomes[door] = doors.python_door(folder, ["doc.int", output], {})
        assert sorted(p.name for p in folder.iterdir()) == ["doc.int"]
    told = f"cannot create Navy DIF file '{output}': "
    if os.geteuid() == 0:  # another user is refused the folder's permission first
        told += "its folder cannot hold a new file: No such file or directory"
        assert outcomes["program"].message == told
    assert outcomes["program"].code == 1
    assert outcomes["program"].message.startswith(told)
    assert (outcomes["python"].code, outcomes["python"].message) == \
        (1, outcomes["program"].message)


def _case_folder(root: Path, name: str) -> Path:
    folder = root / name
    folder.mkdir()
    folder.chmod(0o755)
    (folder / "doc.int").write_bytes(DOCUMENT)
    (folder / "doc.int").chmod(0o644)
    return folder


@pytest.mark.parametrize("case", OUTPUT_CASES, ids=[c.name for c in OUTPUT_CASES])
def test_every_kind_of_output(case: OutputCase, request: pytest.FixtureRequest,
                              tmp_path: Path) -> None:
    doors = request.getfixturevalue("doors_as_a_user" if case.as_a_user else "doors")
    root = request.getfixturevalue("open_folder") if case.as_a_user else tmp_path
    outcomes, disks, received = {}, {}, {}
    for door in ("program", "python"):
        folder = _case_folder(root, door)
        case.setup(folder)
        got = listener(folder / case.output, case.reader) if case.reader else None
        before = inodes(folder)
        if door == "program":
            outcomes[door] = doors.program_door(folder, ["convert", "--quiet", "doc.int",
                                                         case.output])
        else:
            outcomes[door] = doors.python_door(folder, ["doc.int", case.output], {})
        if got is not None:
            received[door] = got()
        for path in folder.rglob("*"):  # a shut folder is read as its owner reads it
            if path.is_dir() and not path.is_symlink():
                path.chmod(0o755)
        disks[door] = snapshot(folder, before)
    assert (outcomes["program"].code, outcomes["program"].message) == (case.code, case.message)
    assert (outcomes["python"].code, outcomes["python"].message) == (case.code, case.message)
    assert disks["program"] == disks["python"]
    assert received.get("program") == received.get("python")
    assert "private folder" not in str(disks["program"])


# ---- Every result code -----------------------------------------------------------------------

@dataclass
class CodeCase:
    name: str
    document: Optional[bytes]           # None: there is no input
    code: int
    message: str
    program: list[str] = field(default_factory=list)   # options of `convert`
    python: dict[str, Any] = field(default_factory=dict)  # options of jqr18t.convert
    limit: int = 0                      # the file size limit, when not 0
    http: Optional[tuple[int, str]] = None  # the service's status and problem type


CODE_CASES = [
    CodeCase("converted", b"AB", 0, "", http=(200, "")),
    CodeCase("cannot_open", None, 3,
             "cannot open intermediate file 'doc.int': No such file or directory"),
    CodeCase("write_error", b"x" * 40000, 4,
             "cannot write Navy DIF file 'doc.dif'; nothing was left there", limit=4096),
    CodeCase("malformed_escape", b"AB\x1bX", 5,
             "'doc.int' is not a valid intermediate file: the ESC at byte 2 (0x2) is not followed "
             "by GS (look at it with 'jqr18t show'): \"AB\" >>ESC<< \"X\"",
             http=(422, "malformed-escape")),
    CodeCase("list_cannot_open", tok(b"QQX"), 6,
             "cannot open exception list 'nowhere/t.lst': No such file or directory",
             program=["--list-file", "nowhere/t.lst"], python={"list_file": "nowhere/t.lst"}),
    CodeCase("list_write_error", tok(b"QQX") * 660, 7,
             "cannot write exception list 't.lst'; 'doc.dif' was not written",
             program=["--list-file", "t.lst"], python={"list_file": "t.lst"}, limit=4096),
    CodeCase("converted_with_warnings", b"A\tB", 12,
             "converted 'doc.int' to 'doc.dif' with warnings: input was dropped (bytes outside the "
             "printable range or malformed tokens; the count is not known)", http=(200, "")),
    CodeCase("aborted_by_a_failed_write",
             tok(b"HF2", b"0", b"0", b"1", b"1", b"1", b"1") + b"#" * 3000 + tok(b"HFX"), 13,
             "conversion of 'doc.int' aborted by a failed write; nothing was left at 'doc.dif'",
             limit=4096),
]


@dataclass
class Service:
    url: str
    process: subprocess.Popen
    said: list[str]

    def post(self, body: bytes) -> tuple[int, dict[str, Any], dict[str, str]]:
        """The status, the problem (empty for an answer) and the headers."""
        request = urllib.request.Request(self.url + "convert", data=body, method="POST",
                                         headers={"Content-Type": "application/octet-stream"})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                answer.read()
                return answer.status, {}, dict(answer.headers)
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read()), dict(error.headers)


def start_service(program: Path, tmpdir: Path) -> Service:
    process = subprocess.Popen([str(program), "serve", "--listen", "127.0.0.1:0", "-j", "2"],
                               env=dict(os.environ, TMPDIR=str(tmpdir)),
                               stderr=subprocess.PIPE, text=True)
    assert process.stderr is not None
    said = []
    for line in process.stderr:
        said.append(line.rstrip("\n").removeprefix("jqr18t: "))
        if line.startswith("jqr18t: listening on "):
            return Service(line.split()[3], process, said)
    raise AssertionError("the service did not start: " + "\n".join(said))


def stop_service(service: Service) -> None:
    service.process.send_signal(signal.SIGTERM)
    service.process.communicate(timeout=30)


@pytest.fixture
def service(program: Path, private_tmp: Path) -> Iterator[Service]:
    running = start_service(program, private_tmp)
    yield running
    stop_service(running)


@pytest.mark.parametrize("case", CODE_CASES, ids=[c.name for c in CODE_CASES])
def test_every_result_code(case: CodeCase, doors: Doors, tmp_path: Path,
                           service: Service) -> None:
    outcomes, disks = {}, {}
    for door in ("program", "python"):
        folder = tmp_path / door
        folder.mkdir()
        if case.document is not None:
            (folder / "doc.int").write_bytes(case.document)
        before = inodes(folder)
        if door == "program":
            outcomes[door] = doors.program_door(
                folder, ["convert", "--quiet", *case.program, "doc.int"], case.limit)
        else:
            outcomes[door] = doors.python_door(folder, ["doc.int"], case.python, case.limit)
        disks[door] = snapshot(folder, before)
    for door, outcome in outcomes.items():
        assert (outcome.code, outcome.message) == (case.code, case.message), door
    assert disks["program"] == disks["python"]
    if case.http is not None:
        assert case.document is not None
        status, problem, headers = service.post(case.document)
        assert (status, problem.get("type", "").removeprefix("urn:jqr18t:problem:")) == case.http
        assert int(problem.get("code", headers.get("Jqr18t-Result", -1))) == case.code


def full_pipe() -> tuple[int, int]:
    """A pipe whose room is taken: the first write to it waits until a signal comes."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


@pytest.mark.parametrize("name", [b"it's.int", b"tab\there.int", b"caf\xe9.int"],
                         ids=["quote", "tab", "latin1"])
def test_every_door_names_a_file_alike(name: bytes, doors: Doors, tmp_path: Path) -> None:
    """A dropped byte in a file whose name needs care: the same words from each door."""
    (tmp_path / os.fsdecode(name)).write_bytes(b"A\tB")
    shown = os.fsdecode(name)
    program = doors.program_door(tmp_path, ["convert", "--quiet", shown])
    python = doors.python_door(tmp_path, [shown], {})
    assert (program.code, program.message) == (python.code, python.message)
    assert program.code == 12 and program.message.startswith("converted '")


def test_a_cancelled_run_says_so_alike(doors: Doors, tmp_path: Path) -> None:
    """13 at the user's word: Ctrl-C for the program, held in its first progress report, and
    the progress callback for the package."""
    message = "conversion of 'doc.int' cancelled; nothing was left at 'doc.dif'"
    outcomes, disks = {}, {}
    for door in ("program", "python"):
        folder = tmp_path / door
        folder.mkdir()
        (folder / "doc.int").write_bytes(b"Some words here. " * 10_000)

        def interrupt_once_working(process: subprocess.Popen, folder: Path = folder) -> None:
            deadline = time.monotonic() + 20
            while not private_folders(folder) and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(0.05)
            process.send_signal(signal.SIGINT)

        if door == "program":
            read_end, write_end = full_pipe()
            try:
                outcomes[door] = doors.program_door(
                    folder, ["convert", "--quiet", "--progress-fd", str(write_end), "doc.int"],
                    started=interrupt_once_working, pass_fds=(write_end,))
            finally:
                os.close(read_end)
                os.close(write_end)
        else:
            outcomes[door] = doors.python_door(folder, ["doc.int"], {"cancel_at": 10})
        disks[door] = sorted(os.listdir(folder))
    assert [(o.code, o.message) for o in outcomes.values()] == [(13, message)] * 2
    assert disks["program"] == disks["python"] == ["doc.int"]


def test_busy_where_a_door_can_be_busy(tmp_path: Path) -> None:
    """14 only the package's converter can meet: a second conversion from its own callback."""
    import jqr18t

    (tmp_path / "doc.int").write_bytes(b"AB")
    converter = jqr18t.Converter()
    raised: list[jqr18t.ConversionError] = []

    def again(_percent: int) -> None:
        if not raised:
            with pytest.raises(jqr18t.ConversionError) as inner:
                converter.convert(tmp_path / "doc.int", tmp_path / "other.dif")
            raised.append(inner.value)

    with converter:
        converter.convert(tmp_path / "doc.int", progress=again)
    assert raised[0].code == 14
    assert str(raised[0]) == (f"the filter was busy with another conversion; "
                              f"'{tmp_path / 'doc.int'}' was not converted")


# ---- The malformed escape, wherever it stands ------------------------------------------------

ESCAPE_PLACES = {
    "first_byte": b"\x1bXYZ and text",
    "third_byte": b"AB\x1bX",
    "window_at_the_start": b"0123456789abcdef\x1b0123456789abcdefTAIL",
    "window_inside": b"lead-in " * 5 + b"0123456789abcdef\x1b!" + b"trailing words " * 4,
    "window_from_inside_a_token": tok(b"HF2", b"0", b"0", b"1", b"1", b"1", b"1") + b"AB\x1b",
    "last_byte": b"text then ESC\x1b",
}


@pytest.mark.parametrize("document", list(ESCAPE_PLACES.values()), ids=list(ESCAPE_PLACES))
def test_the_malformed_escape_at_every_place(document: bytes, doors: Doors, tmp_path: Path,
                                             service: Service) -> None:
    offset = document.index(b"\x1b", 1 if document.startswith(tok(b"HF2")[:2]) else 0)
    (tmp_path / "doc.int").write_bytes(document)
    program = doors.program_door(tmp_path, ["convert", "--quiet", "doc.int"])
    python = doors.python_door(tmp_path, ["doc.int"], {})
    assert (program.code, program.message) == (python.code, python.message) == (5, program.message)
    assert python.offset == offset
    place = f"the ESC at byte {offset} ({offset:#x}) is not followed by GS"
    assert place in program.message
    window = program.message.split("(look at it with 'jqr18t show')", 1)[1]
    assert window.startswith(": ") and ">>ESC<<" in window
    status, problem, _ = service.post(document)
    assert (status, problem["offset"], problem["code"]) == (422, offset, 5)
    assert problem["detail"] == f"the document is not an intermediate document: {place}{window}"


# ---- What a dead run left --------------------------------------------------------------------

def plant_dead_folder(folder: Path, name: str) -> Path:
    dead = folder / name
    (dead / "w0").mkdir(parents=True)
    (dead / MARKER).write_text(f"{MARKER_TEXT}\npid 1\n")
    (dead / "w0" / "3.dif").write_bytes(b"half a document")
    return dead


def test_a_dead_runs_folder_is_reclaimed_by_every_door(doors: Doors, tmp_path: Path,
                                                       program: Path) -> None:
    notices = {}
    for door in ("program", "python"):
        folder = tmp_path / door
        folder.mkdir()
        (folder / "doc.int").write_bytes(b"AB")
        plant_dead_folder(folder, ".jqr18t-dEaD01")
        if door == "program":
            outcome = doors.program_door(folder, ["convert", "--quiet", "doc.int"])
        else:
            outcome = doors.python_door(folder, ["doc.int"], {})
        assert outcome.code == 0, outcome.message
        notices[door] = [n.replace(str(folder), "FOLDER") for n in outcome.notices]
        assert sorted(os.listdir(folder)) == ["doc.dif", "doc.int"]
    assert notices["program"] == notices["python"] == [
        "removed 1 private folder left by a run that did not finish in 'FOLDER'"]
    # The service reclaims what a dead run left under TMPDIR as it starts, in the same words.
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    plant_dead_folder(tmpdir, "jqr18t-dEaD02")
    running = start_service(program, tmpdir)
    stop_service(running)
    assert f"removed 1 private folder left by a run that did not finish in '{tmpdir}'" in \
        running.said
    assert os.listdir(tmpdir) == []


# ---- A working folder that was removed -------------------------------------------------------

def test_from_a_removed_folder_no_door_writes_elsewhere(doors: Doors, tmp_path: Path) -> None:
    name = f"jqr18t-door-lost-{os.getpid()}.dif"
    message = (f"cannot create Navy DIF file '{name}': the current folder cannot be found: "
               "No such file or directory")
    (tmp_path / "doc.int").write_bytes(b"AB")
    outcomes = {}
    for door in ("program", "python"):
        gone = tmp_path / f"gone-{door}"
        gone.mkdir()
        wrap = ["/bin/sh", "-c", 'rmdir "$PWD" && exec "$0" "$@"']
        if door == "program":
            outcomes[door] = doors.program_door(gone, ["convert", "--quiet",
                                                       str(tmp_path / "doc.int"), name],
                                                wrap=wrap)
        else:
            outcomes[door] = doors.python_door(gone, [str(tmp_path / "doc.int"), name], {},
                                               wrap=wrap)
    leftovers = [p for p in (Path("/") / name, tmp_path / name) if p.exists()]
    for path in leftovers:
        path.unlink()
    assert leftovers == []
    assert [(o.code, o.message) for o in outcomes.values()] == [(1, message)] * 2

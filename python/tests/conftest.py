"""Shared fixtures: the package from this tree, the command-line program to compare with, and a
private temporary folder that must be empty after every test."""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Iterator, Sequence

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
REPO_ROOT = PACKAGE_ROOT.parent
sys.path.insert(0, str(PACKAGE_ROOT))
# Imported first, the package takes a relative JQR18T_LIBRARY from the folder the tests started
# in, for every process they start from other folders.
import jqr18t  # noqa: E402,F401
# Worker processes of a local Dask cluster import the package from this tree too.
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (str(PACKAGE_ROOT), os.environ.get("PYTHONPATH", "")) if p)

ESC, GS, RS, US = b"\x1b", b"\x1d", b"\x1e", b"\x1f"


def tok(chars: bytes, *fields: bytes) -> bytes:
    """A token: ESC GS, three characters, each field ended by US, then RS."""
    return ESC + GS + chars + b"".join(f + US for f in fields) + RS


def framed(body: bytes) -> bytes:
    """A Navy DIF document of text alone: the document frame around it."""
    return ESC + b"[1$K" + body + ESC + b"[0$K"


@pytest.fixture(scope="session")
def program() -> Path:
    """The jqr18t command-line program: JQR18T_PROGRAM, or build/jqr18t of this tree."""
    path = Path(os.environ.get("JQR18T_PROGRAM", REPO_ROOT / "build" / "jqr18t"))
    if not path.is_file():
        pytest.fail(f"the jqr18t program is not at {path}; build it or set JQR18T_PROGRAM")
    return path


def run_program(program: Path, args: Sequence[str], cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(program), *args], cwd=cwd, capture_output=True, check=False)


def private_folders(*folders: Path) -> list[str]:
    """The private folders (by name) in the folders."""
    return sorted(p.name for f in folders for p in f.iterdir()
                  if p.name.startswith((".jqr18t-", "jqr18t-")))


@pytest.fixture
def private_tmp(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """The folder private copies go to; every test must leave it empty."""
    folder = tmp_path / "private"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    monkeypatch.setenv("TMPDIR", str(folder))
    yield folder
    assert list(folder.iterdir()) == [], "a private file or folder was left behind"


@pytest.fixture
def work(tmp_path: Path, private_tmp: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """The current directory of a test, with the private folder checked afterwards."""
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture
def open_folder() -> Iterator[Path]:
    """A folder any user may enter, for runs as an ordinary user when the tests run as root."""
    folder = Path(tempfile.mkdtemp(prefix="users-", dir="/tmp"))
    folder.chmod(0o755)
    yield folder
    for path in folder.rglob("*"):
        if path.is_dir() and not path.is_symlink():
            path.chmod(0o755)
    subprocess.run(["rm", "-rf", str(folder)], check=True)

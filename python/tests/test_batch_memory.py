"""`jqr18t batch` holds only the documents under way: ten times the documents of a list in
about the same memory. Measured as the kernel counts the program's peak resident size."""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

from conftest import REPO_ROOT


def _peak_kib(command: list[str], cwd: Path) -> int:
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    errors = process.stderr.read() if process.stderr else b""
    assert process.returncode == 0, errors
    return usage.ru_maxrss


def test_ten_times_the_documents_of_a_list_in_the_same_memory(tmp_path: Path) -> None:
    program = os.environ.get("JQR18T_PROGRAM", str(REPO_ROOT / "build" / "jqr18t"))
    one = tmp_path / "one.int"
    one.write_bytes(b"AB")
    peaks = {}
    for count in (5_000, 50_000):
        folder = tmp_path / f"in{count}"
        folder.mkdir()
        names = []
        for number in range(count):  # each a name of its own, the same few bytes
            os.link(one, folder / f"{number}.int")
            names.append(f"{folder.name}/{number}.int".encode())
        (tmp_path / f"list{count}").write_bytes(b"\0".join(names) + b"\0")
        peaks[count] = _peak_kib([program, "batch", "-q", "--no-sync", "-j", "4", "-o",
                                  f"out{count}", "--files0-from", f"list{count}"], tmp_path)
        assert len(os.listdir(tmp_path / f"out{count}")) == count
    assert peaks[50_000] <= 1.5 * peaks[5_000], peaks

"""Ctrl-C at every step of a call, in a process of its own: the call is made again and again,
and the N-th time an interrupt lands just as the main thread makes its N-th call into the
system (os.*, open, flock) that time. After each, nothing private may be left behind.

    python3 interrupt_points.py bytes DOCUMENT TMPDIR
    python3 interrupt_points.py set MODE INPUT_DIR OUTPUT_DIR TMPDIR EXPECTED_DIR

Prints one line per point: `POINT raised|returned LEFT`, LEFT being what was left behind
(`-` for nothing), then `points N` for the number of calls an uninterrupted run makes."""
from __future__ import annotations

import builtins
import fcntl
import os
import signal
import sys
import threading
import time
from typing import Any, Callable

_HOOKED_OS = ("open", "close", "read", "write", "unlink", "rmdir", "mkdir", "rename", "link",
              "symlink", "stat", "lstat", "fstat", "listdir", "fsync", "fdatasync", "fchmod",
              "ftruncate", "scandir")


class Points:
    """Counts the main thread's calls into the system and interrupts at the one asked for."""

    def __init__(self) -> None:
        self.count = 0
        self.at = -1
        self.counting = False
        self.main = threading.main_thread().ident

    def hook(self, call: Callable[..., Any]) -> Callable[..., Any]:
        def hooked(*args: Any, **kwargs: Any) -> Any:
            if self.counting and threading.get_ident() == self.main:
                self.count += 1
                if self.count == self.at:
                    signal.raise_signal(signal.SIGINT)
            return call(*args, **kwargs)
        return hooked

    def install(self) -> None:
        for name in _HOOKED_OS:
            setattr(os, name, self.hook(getattr(os, name)))
        fcntl.flock = self.hook(fcntl.flock)
        builtins.open = self.hook(builtins.open)
        # The calls into the library and the kit (folders made and removed, outputs put in
        # place) are steps too.
        from jqr18t import _library

        for loaded, prefix in ((_library.library(), "jqrt_"), (_library.kit(), "jqrk_")):
            for name in [n for n in dir(loaded) if n.startswith(prefix)]:
                setattr(loaded, name, self.hook(getattr(loaded, name)))

    def run(self, at: int, call: Callable[[], Any]) -> str:
        self.count, self.at, self.counting = 0, at, True
        try:
            call()
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "raised"
        self.at, self.counting = -1, False
        # The interrupt must not be pending still, nor Python's handler left replaced.
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        return outcome


def _left(*folders: str) -> str:
    names = sorted(f"{folder}/{name}" for folder in folders for name in os.listdir(folder)
                   if name.startswith(("jqr18t-", ".jqr18t-")))
    return " ".join(names) or "-"


def _points(total: int, wanted: int) -> list[int]:
    if total <= wanted:
        return list(range(1, total + 2))
    step = total / wanted
    return sorted({1, 2, 3, total - 2, total - 1, total, total + 1,
                   *(int(i * step) + 1 for i in range(wanted))})


def bytes_points(document: str, tmpdir: str) -> None:
    import jqr18t

    data = open(document, "rb").read()
    points = Points()
    points.install()
    converter = jqr18t.Converter()
    for _ in range(2):  # the first call also settles what the process does once
        points.run(-1, lambda: converter.convert_bytes(data))
    total = points.count
    for at in _points(total, 400):
        outcome = points.run(at, lambda: converter.convert_bytes(data))
        print(at, outcome, _left(tmpdir), flush=True)
    print("points", total)


def set_points(mode: str, inputs: str, output: str, tmpdir: str, expected: str) -> None:
    import distributed

    from jqr18t.distributed import convert_all

    names = sorted(os.path.join(inputs, name) for name in os.listdir(inputs))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        points = Points()
        points.install()

        def one() -> None:
            convert_all(names, output, client=client, shared_filesystem=mode == "shared",
                        group_seconds=0.001)

        for _ in range(2):
            points.run(-1, one)
            _clear(output)
        total = points.count
        for at in _points(total, 200):
            outcome = points.run(at, one)
            # A group under way on a worker when the set was interrupted stops at its next
            # document and removes its folder then.
            deadline = time.monotonic() + 10
            while (_left(output, tmpdir) != "-" or any(client.processing().values())) and \
                    time.monotonic() < deadline:
                time.sleep(0.02)
            wrong = [name for name in os.listdir(output) if name.endswith(".dif") and
                     open(os.path.join(output, name), "rb").read()
                     != open(os.path.join(expected, name), "rb").read()]
            print(at, outcome, _left(output, tmpdir), "wrong:" + ",".join(wrong), points.count,
                  flush=True)
            _clear(output)
        print("points", total)


def _clear(output: str) -> None:
    for name in os.listdir(output):
        if name.endswith(".dif"):
            os.unlink(os.path.join(output, name))


if __name__ == "__main__":
    if sys.argv[1] == "bytes":
        bytes_points(*sys.argv[2:])
    else:
        set_points(*sys.argv[2:])

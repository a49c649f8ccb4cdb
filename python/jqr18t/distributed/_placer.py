"""The outputs of carried groups put in place by a process of their own beside the one that
runs the set: that one spends its time sending and receiving groups, and putting thousands of
small files in place on its threads would hold up its every step on the interpreter's lock.

The process reads groups from its standard input and answers each with the outcomes of its
documents, in order; it ends at the end of its input, once the group at hand is in place. It
ignores Ctrl-C and SIGTERM, which the set that started it handles: a group is put in place
whole or not at all, and a stopping set sends no more."""
from __future__ import annotations

import os
import pickle
import queue
import signal
import struct
import subprocess
import sys
import threading
from concurrent.futures import Future
from typing import IO, Any, Optional

from .. import _private
from .._convert import place_bytes
from .._pages import Page
from ..errors import Code, Context, describe
from ._placing import Staged, Target, place_group, stage_bytes

# One carried document's outcome as the process gets it: its index, the result code and
# message of its conversion, its converted bytes, and where it goes.
Request = tuple[int, int, str, Optional[bytes], bytes, str, str]
_LENGTH = struct.Struct("<Q")


def place_carried(folder: bytes, page: Optional[Page], sync: bool, results: list[Request],
                  reclaimed: set[bytes]) -> dict[int, tuple[int, str]]:
    """Puts a group's converted documents in place in `folder`: the plain ones renamed from a
    private folder there all at once, the others one by one as `jqr18t.convert` places its
    output; the outcome of each by index."""
    from ._tasks import _with_page

    outcomes: dict[int, tuple[int, str]] = {}
    staged: list[Staged] = []
    private: Optional[_private.PrivateFolder] = None
    beside = True
    try:
        for index, code, message, data, target_path, shown, shown_output in results:
            if data is None:
                outcomes[index] = (code, message)
                continue
            target = Target(target_path)
            if beside and private is None and target.plain:
                try:
                    private = _private.make(folder, reclaim=False)
                except OSError:
                    beside = False  # a folder one may not write: each output the long way
            if private is not None and target.plain:
                try:
                    written = stage_bytes(private.path, b"%d.dif" % index, data)
                except OSError as error:
                    # A full disk fails this document alone, as with a shared file system.
                    context = Context(shown, shown_output, reason=error.errno or 0)
                    outcomes[index] = (Code.WRITE_ERROR, describe(Code.WRITE_ERROR, context))
                    continue
                staged.append(Staged(index, written, target_path, target.existing, code, shown,
                                     shown_output))
                continue
            placed, failure = place_bytes(data, target_path, shown, shown_output, reclaimed)
            outcomes[index] = (code, message) if placed == Code.OK else (placed, failure)
        if staged:
            outcomes.update(place_group(staged, folder, sync=sync))
    finally:
        if private is not None:
            private.remove()
    if page is not None:
        targets = {index: target for index, _, _, _, target, _, _ in results}
        for index, outcome in outcomes.items():
            outcomes[index] = _with_page(outcome, targets[index], page)
    return outcomes


def _read_frame(stream: IO[bytes]) -> Optional[Any]:
    head = stream.read(_LENGTH.size)
    if len(head) < _LENGTH.size:
        return None
    (length,) = _LENGTH.unpack(head)
    body = stream.read(length)
    if len(body) < length:
        return None
    return pickle.loads(body)


def _write_frame(stream: IO[bytes], value: Any) -> None:
    body = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(_LENGTH.pack(len(body)) + body)
    stream.flush()


def main() -> None:
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_IGN)
    requests = sys.stdin.buffer
    answers = os.fdopen(os.dup(sys.stdout.fileno()), "wb")
    sys.stdout = sys.stderr  # whatever else is printed goes where messages go
    reclaimed: set[bytes] = set()
    while (request := _read_frame(requests)) is not None:
        folder, page, sync, results = request
        reclaimed.add(folder)
        _write_frame(answers, place_carried(folder, page, sync, results, reclaimed))


class PlacingProcess:
    """The process that puts carried outputs in place, with a thread that feeds it and one
    that takes its answers, so that the set never waits on its pipes."""

    def __init__(self) -> None:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        command = (f"import sys; sys.path.insert(0, {root!r}); "
                   "from jqr18t.distributed._placer import main; main()")
        self.process = subprocess.Popen([sys.executable, "-c", command], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.requests: queue.Queue[Optional[tuple[Future, Any]]] = queue.Queue()
        self.stopping = False
        self.answers: queue.Queue[Optional[Future]] = queue.Queue()
        self.feeder = threading.Thread(target=self._feed, name="jqr18t-place-feed", daemon=True)
        self.taker = threading.Thread(target=self._take, name="jqr18t-place-take", daemon=True)
        self.feeder.start()
        self.taker.start()

    def submit(self, request: Any) -> Future:
        future: Future = Future()
        self.requests.put((future, request))
        return future

    def _feed(self) -> None:
        assert self.process.stdin is not None
        try:
            while (item := self.requests.get()) is not None:
                future, request = item
                if self.stopping:
                    future.cancel()
                    continue
                self.answers.put(future)
                _write_frame(self.process.stdin, request)
        except OSError:  # the process is gone: the taker fails what is left
            pass
        finally:
            self.answers.put(None)
            try:
                self.process.stdin.close()
            except OSError:
                pass

    def _take(self) -> None:
        assert self.process.stdout is not None
        while (future := self.answers.get()) is not None:
            try:
                answer = _read_frame(self.process.stdout)
            except (OSError, pickle.UnpicklingError, EOFError):
                answer = None
            if answer is None:
                future.set_exception(OSError("the process that puts outputs in place ended"))
            else:
                future.set_result(answer)

    def close(self) -> None:
        """Sends no more; waits for the group at hand to be in place and the process to end."""
        self.requests.put(None)
        self.feeder.join()
        self.taker.join()
        self.process.wait()
        assert self.process.stdout is not None
        self.process.stdout.close()


if __name__ == "__main__":
    main()

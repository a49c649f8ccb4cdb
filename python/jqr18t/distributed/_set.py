"""One set on a cluster, as this process runs it: documents sent in groups, a few groups per
worker at a time, outcomes taken as they come, the outputs of carried groups put in place here
on threads of their own; a group lost with its worker sent again, and one that kills worker
after worker split up so that only the document at fault fails."""
from __future__ import annotations

import sys
import time
from collections import Counter
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Optional

from .._convert import read_input
from .._interrupts import Guard
from .._pages import Page
from ..errors import CONVERTED, Code, Context, ConversionError, describe
from ._documents import Document, Grouper, quoted
from ._placer import PlacingProcess, place_carried
from ._tasks import Item, convert_carried, convert_shared, stopper

_GROUPS_PER_WORKER = 2     # one converting, one waiting on the worker: it is never idle
_DIRECT_CONNECT_SECONDS = 3  # for a group sent to, or fetched from, a worker directly
_PLACING_PROCESSES = 2  # carried groups put in place beside the set, at once
_PLACING_QUEUED = 4 * _PLACING_PROCESSES  # more groups than this waiting, and the set waits


@dataclass
class Group:
    number: int
    documents: list[Document]
    journal: str         # the name of its journal: that of the group it was split from
    sent: int = 1
    data: Any = None     # the documents scattered to a worker, when carried
    work: int = 0
    deaths: int = 0      # the workers that died converting it, when the cluster gave up


@dataclass
class Outcomes:
    """What the set's documents came to: counts by result code, and the failures by index
    (the documents that converted are counted, not kept)."""

    counts: Counter = field(default_factory=Counter)
    failures: dict[int, tuple[Document, int, str]] = field(default_factory=dict)

    def record(self, document: Document, code: int, message: str) -> None:
        self.counts[code] += 1
        if code not in CONVERTED:
            self.failures[document.index] = (document, code, message)


def _short_connects() -> Any:
    """Connections straight to workers give up soon: one to a worker that died a moment ago
    is refused, and Dask would try it again for the whole connect timeout before it asks the
    scheduler where else the bytes are."""
    import dask.config
    return dask.config.set({"distributed.comm.timeouts.connect": _DIRECT_CONNECT_SECONDS})


def _cluster_failure(document: Document, error: BaseException, deaths: int) -> str:
    from distributed.scheduler import KilledWorker

    if isinstance(error, KilledWorker):
        last = getattr(error.last_worker, "address", error.last_worker)
        return (f"the workers that converted {quoted(document.input)} died while doing so, "
                f"{deaths} of them (the last at {last}), and the cluster gave up on it; "
                "convert it alone with `jqr18t convert` to see why")
    text = " ".join(str(error).split()) or type(error).__name__
    return f"the conversion of {quoted(document.input)} failed on the cluster: {text}"


class Placer:
    """Carried outputs put in place beside the set, a group at a time, in a process of their
    own (on a thread here when no process can be started)."""

    def __init__(self, folder: bytes, page: Optional[Page], reclaimed: set[bytes],
                 sync: bool) -> None:
        self.folder = folder
        self.page = page
        self.sync = sync
        self.reclaimed = reclaimed
        self.pending: list[tuple[Future, list[Document]]] = []
        self.processes: list[PlacingProcess] = []
        self.threads: Optional[ThreadPoolExecutor] = None
        try:
            for _ in range(_PLACING_PROCESSES):
                self.processes.append(PlacingProcess())
        except OSError:
            if not self.processes:
                self.threads = ThreadPoolExecutor(1, thread_name_prefix="jqr18t-place")
        self.turn = 0

    def submit(self, documents: list[Document], results: list[Any]) -> None:
        by_index = {d.index: d for d in documents}
        requests = [(index, code, message, data, by_index[index].target, by_index[index].input,
                     by_index[index].output) for index, code, message, data in results]
        request = (self.folder, self.page, self.sync, requests)
        if self.processes:
            self.turn = (self.turn + 1) % len(self.processes)
            future = self.processes[self.turn].submit(request)
        else:
            assert self.threads is not None
            future = self.threads.submit(place_carried, *request, self.reclaimed)
        self.pending.append((future, documents))

    def take_done(self, wait: bool = False) -> Iterator[tuple[list[Document],
                                                          dict[int, tuple[int, str]]]]:
        """The groups placed meanwhile (all of them, waiting, when `wait`)."""
        while self.pending and (wait or self.pending[0][0].done()
                                or len(self.pending) > _PLACING_QUEUED):
            future, documents = self.pending.pop(0)
            try:
                yield documents, future.result()
            except OSError as error:
                yield documents, {d.index: (Code.ABORTED, f"the output of {quoted(d.input)} "
                                            f"was not put in place: {error}")
                                  for d in documents}

    def stop(self) -> None:
        for process in self.processes:
            process.stopping = True
        if self.threads is not None:
            for future, _ in self.pending:
                future.cancel()

    def close(self) -> None:
        for process in self.processes:
            process.close()
        if self.threads is not None:
            self.threads.shutdown(wait=True)


def _cancelled(document: Document) -> tuple[int, str]:
    return Code.ABORTED, describe(Code.ABORTED, Context(document.input, document.output,
                                                        cancelled=True))


class Set:
    """Sends the groups and takes their outcomes."""

    def __init__(self, client: Any, shared: bool, retries: int, options: dict[str, Any],
                 run: str, page: Optional[Page], journal: Optional[bytes], grouper: Grouper,
                 outcomes: Outcomes, step: Callable[[int], None], folder: bytes,
                 sync: bool = True) -> None:
        import dask.config
        from distributed import as_completed

        self.client = client
        self.shared = shared
        self.retries = retries
        self.options = options
        self.run = run
        self.page = page
        self.sync = sync
        self.journal = journal
        self.grouper = grouper
        self.outcomes = outcomes
        self.step = step
        self.running = as_completed()
        self.queued: dict[str, Group] = {}
        self.groups = 0
        self.reclaimed: set[bytes] = {folder}  # the output folder was searched already
        self.placer = None if shared else Placer(folder, page, self.reclaimed, sync)
        # A group the set lets go stops on its worker at once, however long its document.
        # Workers that cannot take the plugin (without this package, say) are told so by
        # each group that fails there; a stop then waits for their document under way.
        try:
            client.register_worker_plugin(stopper(), name="jqr18t-stop")
        except Exception:  # noqa: B902 - whatever the workers raised
            pass
        # A group whose documents were lost with a worker is sent again as often as Dask runs
        # a task again whose worker died.
        self.resends = int(dask.config.get("distributed.scheduler.allowed-failures", 3))

    def new_group(self, documents: list[Document], journal: Optional[str] = None) -> Group:
        self.groups += 1
        work = sum(Grouper.work(d) for d in documents)
        return Group(self.groups, documents, journal or str(self.groups), work=work)

    def queue(self, group: Group) -> None:
        """Sends a group to the cluster; its documents that cannot be read here fail here."""
        first, last = group.documents[0].index, group.documents[-1].index
        key = f"jqr18t-{self.run}-{group.number}.{group.sent}-{first}-{last}"
        if self.shared:
            items = [Item(d.index, d.input, d.output, d.source, d.target)
                     for d in group.documents]
            future = self.client.submit(convert_shared, items, self.options, self.run,
                                        self.page, self.journal, group.journal, self.sync,
                                        key=key, retries=self.retries, pure=False)
        else:
            if group.data is None:
                carried = self._read(group)
                if not carried:
                    return
                group.data = self._scatter(carried)
            future = self.client.submit(convert_carried, group.data, self.options, self.run,
                                        key=key, retries=self.retries, pure=False)
        self.queued[future.key] = group
        self.running.add(future)

    def _read(self, group: Group) -> list[tuple[int, str, str, bytes]]:
        carried, kept = [], []
        for document in group.documents:
            try:
                data = read_input(document.source, document.input)
            except ConversionError as error:
                self.outcomes.record(document, error.code, str(error))
                self.step(1)
                continue
            carried.append((document.index, document.input, document.output, data))
            kept.append(document)
        group.documents = kept
        return carried

    def _scatter(self, carried: list[Any]) -> Any:
        """The group sent straight to a worker: the scheduler carries its name, never its
        bytes. A worker lost meanwhile is one the scheduler has not struck off yet: another
        is tried."""
        for attempt in range(self.resends):
            try:
                with _short_connects():
                    return self.client.scatter([carried], direct=True, hash=False)[0]
            except OSError:
                time.sleep(0.1 * (attempt + 1))
        with _short_connects():
            return self.client.scatter([carried], direct=True, hash=False)[0]

    def finish(self, future: Any) -> list[Group]:
        """The outcome of one task; the groups to send again."""
        group = self.queued.pop(future.key)
        try:
            with _short_connects():
                outcome = self.client.gather(future, direct=not self.shared)
        except Exception as error:  # the task's own failure, after its retries, or a cancel
            return self._failed(group, future, error)
        finally:
            future.release()
        if group.data is not None:
            group.data.release()
        results, seconds = outcome
        self.grouper.learn(group.work, len(group.documents), seconds)
        if self.shared:
            by_index = {d.index: d for d in group.documents}
            for index, code, message in results:
                self.outcomes.record(by_index[index], code, message)
            self.step(len(group.documents))
        else:
            assert self.placer is not None
            self.placer.submit(group.documents, results)
        self.take_placed()
        return []

    def _failed(self, group: Group, future: Any, error: Exception) -> list[Group]:
        from distributed.scheduler import KilledWorker

        if future.status == "error" and isinstance(error, KilledWorker):
            # One of them kills the worker that converts it, or the workers it was queued on
            # died of another's: each on its own, and twice, finds which.
            self._release(group)
            group.deaths += error.allowed_failures + 1
            if len(group.documents) > 1:
                return [self.new_group([d], group.journal) for d in group.documents]
            if group.deaths <= error.allowed_failures + 1:
                group.sent += 1
                return [group]
        if future.status != "error" and not self.shared and group.sent <= self.resends:
            group.sent += 1
            self._release(group)
            return [group]  # its bytes were lost with their worker
        for document in group.documents:
            if future.status == "error":
                self.outcomes.record(document, Code.ABORTED,
                                     _cluster_failure(document, error, group.deaths))
            else:
                self.outcomes.record(document, Code.ABORTED, f"the conversion of "
                                     f"{quoted(document.input)} was cancelled on the cluster")
        self._release(group)
        self.step(len(group.documents))
        return []

    @staticmethod
    def _release(group: Group) -> None:
        if group.data is not None:
            group.data.release()
            group.data = None

    def take_placed(self, wait: bool = False) -> None:
        if self.placer is None:
            return
        for documents, placed in self.placer.take_done(wait):
            for document in documents:
                code, message = placed[document.index]
                self.outcomes.record(document, code, message)
            self.step(len(documents))

    def stop(self) -> None:
        """Ends the set early: nothing more is placed here, and what runs is let go."""
        if self.placer is not None:
            self.placer.stop()
        futures = list(self.running.futures)
        if futures:
            self.client.cancel(futures)

    def close(self) -> None:
        if self.placer is not None:
            self.placer.close()
        for group in self.queued.values():
            self._release(group)


class Bar:
    """Documents done (of all, where that is known), and the rate; drawn only on a terminal."""

    def __init__(self, total: Optional[int], stream: Any = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.shown = self.stream is not None and self.stream.isatty()
        self.total = total
        self.done = 0
        self.start = time.monotonic()
        self.drawn = 0.0

    def step(self, documents: int = 1) -> None:
        self.done += documents
        now = time.monotonic()
        if not self.shown or (now - self.drawn < 0.1 and self.done != self.total):
            return
        self.drawn = now
        rate = self.done / max(now - self.start, 1e-6)
        if self.total is None:
            line = f"\rjqr18t {self.done} documents  {rate:.1f}/s\x1b[K"
        else:
            width = 30
            filled = round(width * self.done / max(self.total, 1))
            line = (f"\rjqr18t [{'#' * filled}{'.' * (width - filled)}] "
                    f"{self.done}/{self.total} documents  {rate:.1f}/s\x1b[K")
        self.stream.write(line)
        self.stream.flush()

    def finish(self) -> None:
        if self.shown and self.done:
            self.stream.write("\n")


def run_set(work: Set, documents: Iterator[Document], workers: int, guard: Guard) -> None:
    """Sends the documents group by group, a few groups per worker at a time, until every one
    has its outcome."""
    grouper = work.grouper

    def send_next() -> bool:
        # With groups under way, documents not there yet (a list whose writer is slow) are
        # not waited for: the outcomes are taken meanwhile.
        if not grouper.ready() and not work.running.is_empty():
            return False
        group = grouper.group(documents)
        if not group:
            return False
        work.queue(work.new_group(group))
        return True

    with guard.raising():
        while len(work.queued) < workers * _GROUPS_PER_WORKER and send_next():
            pass
        while not work.running.is_empty() or work.queued:
            future = next(work.running)
            again = work.finish(future)
            for group in again:
                work.queue(group)
            while len(work.queued) < workers * _GROUPS_PER_WORKER and send_next():
                pass
        work.take_placed(wait=True)

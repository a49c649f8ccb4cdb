"""Document sets converted on a Dask cluster.

    from jqr18t.distributed import convert_all

    if __name__ == "__main__":
        summary = convert_all("incoming/*.int", "converted")   # a local cluster of processes
        summary = convert_all(paths, "converted", client="tcp://scheduler:8786")

Each document becomes OUTPUT_DIR/NAME.dif, as `jqr18t batch -o` names it. With a shared file
system the workers read the inputs and write the outputs themselves; without one
(``shared_filesystem=False``) each document is scattered to the workers as it is queued, and
this process writes the outputs. Either way an output appears only when its document was
converted (written in a private folder and renamed into place), a task on a worker that is lost
is run again elsewhere, and what a killed worker or a killed run left is removed by the next
run (``skip_existing=True`` resumes such a run).

A local cluster's workers are new processes that import the program's main module first: the
call must be under ``if __name__ == "__main__":``.
"""
from __future__ import annotations

import errno
import glob
import multiprocessing
import os
import pickle
import subprocess
import sys
import time
import uuid
from collections import Counter, OrderedDict
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator, Optional, Sequence, Union

from .. import _private
from .._convert import (PathArg, check_options, convert_bytes_for_task, convert_for_task,
                        default_output, place_bytes, read_input)
from .._pages import KINDS, write_page
from ..errors import CONVERTED, Code, Context, ConversionError, describe

__all__ = ["Failure", "OutputDirectoryError", "Summary", "convert_all"]

USAGE_ERROR = 64
_IN_FLIGHT_PER_WORKER = 4  # documents queued per worker: enough to keep it busy, few in memory
_DIRECT_CONNECT_SECONDS = 3  # for a document sent to, or fetched from, a worker directly
_STARTUP_SECONDS = 25      # for the probe of a new process, and again for the workers to start


@dataclass(frozen=True)
class Failure:
    """A document that was not converted: its input, its result code and what went wrong."""

    input: str
    code: int
    message: str


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


@dataclass
class Summary:
    """The outcome of a set: documents counted by result code, the failed ones, and those
    skipped because their output existed."""

    total: int = 0
    counts: Counter = field(default_factory=Counter)  # result code -> documents
    failures: list[Failure] = field(default_factory=list)  # in the order of the inputs
    skipped: int = 0

    @property
    def converted(self) -> int:
        return self.counts[Code.OK]

    @property
    def with_warnings(self) -> int:
        return self.counts[Code.CONVERTED_WARNINGS]

    @property
    def failed(self) -> int:
        return len(self.failures)

    @property
    def exit_code(self) -> int:
        """As `jqr18t batch` exits: the first failure's code, else 12 for warnings, else 0."""
        if self.failures:
            return self.failures[0].code
        return Code.CONVERTED_WARNINGS if self.with_warnings else Code.OK

    def __str__(self) -> str:
        line = (f"{_count(self.total, 'document')}: {self.converted} converted, "
                f"{self.with_warnings} with warnings, {self.failed} failed")
        if self.skipped:
            line += f", {self.skipped} skipped (output already there)"
        lines = [line] + [f"  {f.input}: {f.message} ({f.code})" for f in self.failures]
        return "\n".join(lines)


@dataclass(frozen=True)
class _Document:
    index: int
    input: str     # as the caller named it
    output: str    # as the caller named its folder
    source: bytes  # absolute, for workers in other directories
    target: bytes  # absolute


# ---- The tasks, run on the workers -----------------------------------------------------------

# The folders each set has reclaimed in this worker process: searched once, not per document.
# A worker started again in place of a killed one is a new process, and reclaims them anew.
# Only the latest sets are remembered, so that a worker serving set after set stays small.
_reclaimed: OrderedDict[str, set[bytes]] = OrderedDict()
_SETS_REMEMBERED = 64


def _reclaimed_for(run: str) -> set[bytes]:
    if run not in _reclaimed:
        _reclaimed[run] = set()
        while len(_reclaimed) > _SETS_REMEMBERED:
            _reclaimed.popitem(last=False)
    return _reclaimed[run]


def _convert_shared(source: bytes, target: bytes, options: dict[str, Any], shown: str,
                    shown_output: str, run: str, page: Optional[str] = None) -> tuple[int, str]:
    try:
        checked = check_options(**options)
        outcome = convert_for_task(source, target, checked, shown, shown_output,
                                   _reclaimed_for(run))
    except ValueError as error:  # an input the convert command refuses too
        return USAGE_ERROR, str(error)
    return _with_page(outcome, target, page)


def _with_page(outcome: tuple[int, str], target: bytes, page: Optional[str]) -> tuple[int, str]:
    """The page of a converted document beside it; a page that fails fails its document (its
    output stays in place)."""
    if page is None or outcome[0] not in CONVERTED:
        return outcome
    written = write_page(target, page)
    return outcome if written[0] == 0 else written


def _convert_carried(data: bytes, options: dict[str, Any], shown: str, shown_output: str,
                     run: str) -> tuple[int, str, Optional[bytes]]:
    return convert_bytes_for_task(data, check_options(**options), shown, shown_output,
                                  _reclaimed_for(run))


# ---- Planning --------------------------------------------------------------------------------

def _input_paths(inputs: Union[PathArg, Iterable[PathArg]]) -> list[str]:
    if isinstance(inputs, (str, bytes, os.PathLike)):
        pattern = os.fsdecode(inputs)
        if glob.has_magic(pattern):
            return sorted(glob.glob(pattern))
        return [pattern]
    return [os.fsdecode(p) for p in inputs]


def _plan(inputs: Union[PathArg, Iterable[PathArg]], output_dir: PathArg) -> list[_Document]:
    """The documents with their outputs; two inputs of one name would overwrite each other."""
    folder = os.fsencode(output_dir)
    documents, seen = [], set()
    for index, name in enumerate(_input_paths(inputs)):
        source = os.fsencode(name)
        target = os.path.join(folder, os.path.basename(default_output(source)))
        if target in seen:
            raise ValueError(f"two inputs would both be converted to {os.fsdecode(target)!r}; "
                             "convert them in separate sets")
        seen.add(target)
        documents.append(_Document(index, name, os.fsdecode(target), os.path.abspath(source),
                                   os.path.abspath(target)))
    return documents


def _check_set_options(options: dict[str, Any]) -> None:
    for refused, why in (("list_file", "one exception list cannot be shared by many workers; "
                          "use mark=True, or option='/PE=PATH' on a shared file system"),
                         ("progress", "progress is shown as a bar on a terminal")):
        if refused in options:
            raise TypeError(f"convert_all takes no {refused}: {why}")
    check_options(**options)


class OutputDirectoryError(OSError):
    """The output folder cannot be made (its parent is missing, say)."""


def _make_output_dir(folder: bytes) -> None:
    """The output folder, made when missing (its parent must exist, as for `jqr18t batch`)."""
    try:
        os.mkdir(folder)
    except FileExistsError:
        if not os.path.isdir(folder):
            raise OutputDirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR),
                                       os.fsdecode(folder)) from None
    except OSError as error:
        raise OutputDirectoryError(error.errno, error.strerror, os.fsdecode(folder)) from error


def _exists(path: bytes) -> bool:
    try:
        os.lstat(path)
    except FileNotFoundError:
        return False
    return True


# ---- Starting a local cluster ----------------------------------------------------------------

_GUARD = 'put the call under `if __name__ == "__main__":`'

_PROBE = """
import pickle, sys
from multiprocessing import process, spawn
data = pickle.load(sys.stdin.buffer)
process.current_process()._inheriting = True
spawn.prepare(data)
"""


def _refuse_while_starting_up() -> None:
    """A process spawned by multiprocessing runs the program's main module before it does
    anything else; a set started from there would start workers that run it again, for ever."""
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise RuntimeError(
            "convert_all was called while a new process was starting up: a local cluster's "
            "workers run the program's main module again before they start, and would each "
            f"start a cluster of their own; {_GUARD}")


def _probe_new_process() -> None:
    """Starts one process as a local cluster starts its workers, and fails at once with its
    error when it cannot import the program's main module: the cluster's nannies would
    start such workers again and again."""
    import dask.config
    from multiprocessing import spawn

    if dask.config.get("distributed.worker.multiprocessing-method", "spawn") != "spawn":
        return
    data = spawn.get_preparation_data("jqr18t-probe")
    data.pop("authkey", None)  # not to be handed on, and not needed to import a module
    main = data.get("init_main_from_name") or data.get("init_main_from_path")
    if main is None or main == "__main__" or str(main).endswith(".__main__"):
        return  # nothing of the program's is imported again
    try:
        probe = subprocess.run([spawn.get_executable(), "-c", _PROBE], input=pickle.dumps(data),
                               capture_output=True, timeout=_STARTUP_SECONDS, check=False)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"the local cluster's workers cannot start: importing {main!r} in a "
                           f"new process takes more than {_STARTUP_SECONDS} s") from None
    if probe.returncode != 0:
        raise RuntimeError(f"the local cluster's workers cannot start: a new process fails "
                           f"when it imports {main!r}:\n"
                           + _essence(probe.stderr.decode(errors="replace"), str(main)))


def _essence(traceback: str, main: str) -> str:
    """The lines of a traceback that concern the program's own file, and its last line."""
    lines = traceback.strip().splitlines()
    kept = []
    for number, line in enumerate(lines[:-1]):
        if line.startswith("  File ") and main in line:
            kept += lines[number:number + 2]
    return "\n".join((kept or lines[-20:-1]) + lines[-1:])


def _local_cluster(workers: Optional[int]) -> Any:
    from distributed import LocalCluster

    _probe_new_process()
    # Processes, one thread each: the filter's work is in the library, and a worker that
    # crashes takes only its own documents with it.
    # Everything it serves listens on the loopback only, the scheduler's web routes too.
    try:
        return LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                            processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                            death_timeout=_STARTUP_SECONDS)
    except Exception as error:
        if isinstance(error, TimeoutError) and not str(error):
            raise RuntimeError(f"the local cluster's workers did not start within "
                               f"{_STARTUP_SECONDS} s (their errors are logged above)") from error
        raise RuntimeError(f"the local cluster's workers cannot start: {error}") from error


@contextmanager
def _client_for(client: Any, workers: Optional[int]) -> Iterator[Any]:
    from distributed import Client

    if client is not None and not isinstance(client, str):
        yield client
        return
    if isinstance(client, str):
        with Client(client) as connected:
            yield connected
        return
    with _local_cluster(workers) as cluster, Client(cluster) as local:
        yield local


class _Bar:
    """Documents done of all, and the rate; drawn only on a terminal."""

    def __init__(self, total: int, stream: Any = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.shown = self.stream is not None and self.stream.isatty()
        self.total = total
        self.done = 0
        self.start = time.monotonic()

    def step(self) -> None:
        self.done += 1
        if not self.shown:
            return
        rate = self.done / max(time.monotonic() - self.start, 1e-6)
        width = 30
        filled = round(width * self.done / max(self.total, 1))
        self.stream.write(f"\rjqr18t [{'#' * filled}{'.' * (width - filled)}] "
                          f"{self.done}/{self.total} documents  {rate:.1f}/s\x1b[K")
        self.stream.flush()

    def finish(self) -> None:
        if self.shown and self.done:
            self.stream.write("\n")


# ---- Running ---------------------------------------------------------------------------------

@dataclass
class _Queued:
    """A document on the cluster: its task, and for a carried one the scattered bytes."""

    document: _Document
    future: Any
    data: Any = None
    sent: int = 1  # how often it was sent; a document's bytes die with the worker holding them


class _Set:
    """One set on a cluster: documents queued a few per worker, outcomes as they come."""

    def __init__(self, client: Any, shared: bool, retries: int, options: dict[str, Any],
                 run: str, page: Optional[str]) -> None:
        import dask.config
        from distributed import as_completed

        self.client = client
        self.shared = shared
        self.retries = retries
        self.options = options
        self.run = run
        self.page = page  # the kind of page written beside each output, if any
        self.running = as_completed()
        self.queued: dict[str, _Queued] = {}
        self.outcomes: dict[int, tuple[int, str]] = {}
        self.reclaimed: set[bytes] = set()  # the output folders this process searched already
        # A document whose bytes were lost with a worker is sent again as often as Dask runs a
        # task again whose worker died.
        self.resends = int(dask.config.get("distributed.scheduler.allowed-failures", 3))

    def queue(self, document: _Document, sent: int = 1) -> bool:
        """Sends one document to the cluster; False when it failed here already."""
        key = f"jqr18t-{self.run}-{sent}-{document.index}"
        if self.shared:
            future = self.client.submit(_convert_shared, document.source, document.target,
                                        self.options, document.input, document.output,
                                        self.run, self.page, key=key, retries=self.retries,
                                        pure=False)
            queued = _Queued(document, future)
        else:
            try:
                data = read_input(document.source, document.input)
            except ConversionError as error:
                self.outcomes[document.index] = (error.code, str(error))
                return False
            scattered = self._scatter(data)
            future = self.client.submit(_convert_carried, scattered, self.options,
                                        document.input, document.output, self.run, key=key,
                                        retries=self.retries, pure=False)
            queued = _Queued(document, future, scattered, sent)
        self.queued[future.key] = queued
        self.running.add(future)
        return True

    def _scatter(self, data: bytes) -> Any:
        """The document sent straight to a worker: the scheduler carries its name, never its
        bytes. A worker lost meanwhile is one the scheduler has not struck off yet: another
        is tried."""
        for attempt in range(self.resends):
            try:
                with self._short_connects():
                    return self.client.scatter(data, direct=True, hash=False)
            except OSError:
                time.sleep(0.1 * (attempt + 1))
        with self._short_connects():
            return self.client.scatter(data, direct=True, hash=False)

    @staticmethod
    def _short_connects() -> Any:
        """Connections straight to workers give up soon: one to a worker that died a moment
        ago is refused, and Dask would try it again for the whole connect timeout before it
        asks the scheduler where else the bytes are."""
        import dask.config
        return dask.config.set({"distributed.comm.timeouts.connect": _DIRECT_CONNECT_SECONDS})

    def finish(self, future: Any) -> Optional[_Queued]:
        """The outcome of one task, a carried output written into place; the document as it
        was queued when it has to be sent again."""
        queued = self.queued.pop(future.key)
        document = queued.document
        # A result held by a worker that is lost after the task finished is computed again
        # elsewhere: the gather waits for that instead of reporting the document as lost.
        try:
            with self._short_connects():
                outcome = self.client.gather(future, direct=not self.shared)
        except Exception as error:  # the task's own failure, after its retries, or a cancel
            if future.status == "error":
                self.outcomes[document.index] = (
                    Code.ABORTED, f"the conversion of {document.input!r} failed on the "
                                  f"cluster: {error!r}")
                return None
            if not self.shared and queued.sent <= self.resends:
                return queued  # its bytes were lost with their worker
            self.outcomes[document.index] = (
                Code.ABORTED, f"the conversion of {document.input!r} was cancelled on the "
                              "cluster")
            return None
        finally:
            future.release()
            if queued.data is not None:
                queued.data.release()
        if self.shared:
            self.outcomes[document.index] = outcome
            return None
        code, message, data = outcome
        if data is not None:
            placed, failure = place_bytes(data, document.target, document.input,
                                          document.output, self.reclaimed)
            if placed != Code.OK:
                code, message = placed, failure
            else:
                code, message = _with_page((code, message), document.target, self.page)
        self.outcomes[document.index] = (code, message)
        return None


def _run(client: Any, documents: list[_Document], shared: bool, retries: int,
         options: dict[str, Any], run: str, output_folder: bytes,
         page: Optional[str] = None) -> dict[int, tuple[int, str]]:
    work = _Set(client, shared, retries, options, run, page)
    work.reclaimed.add(output_folder)
    waiting = iter(documents)
    bar = _Bar(len(documents))

    def start_next() -> None:
        for document in waiting:
            if work.queue(document):
                return
            bar.step()

    workers = max(len(client.scheduler_info().get("workers", {})), 1)
    for _ in range(workers * _IN_FLIGHT_PER_WORKER):
        start_next()
    for future in work.running:
        again = work.finish(future)
        if again is not None and work.queue(again.document, again.sent + 1):
            continue
        bar.step()
        start_next()
    bar.finish()
    return work.outcomes


def convert_all(inputs: Union[PathArg, Iterable[PathArg]], output_dir: PathArg, *,
                client: Any = None, shared_filesystem: bool = True, retries: int = 2,
                workers: Optional[int] = None, skip_existing: bool = False, pdf: bool = False,
                html: bool = False, **options: Any) -> Summary:
    """Converts a set of documents on a Dask cluster into output_dir.

    ``inputs`` is an iterable of paths or one glob pattern. ``client`` is a distributed.Client,
    a scheduler address ("tcp://host:8786"), or None for a LocalCluster of ``workers`` processes
    on this machine (default: one per core). ``shared_filesystem=False`` carries the documents
    to the workers and the outputs back as bytes. ``retries`` is how often a task that failed
    on the cluster is tried again. ``skip_existing=True`` leaves out every document whose
    output exists already (whatever kind of file it is), to resume a run that was killed.
    ``options`` are those of jqr18t.convert: mark, option and version_text. ``pdf=True`` or
    ``html=True`` (one of them) writes the page of every converted document beside its output,
    NAME.pdf or NAME.html, as `jqr18t show --pdf` or `--html` writes it (the program, found
    through JQR18T_PROGRAM, the build tree or the PATH, makes it: on the workers with a shared
    file system, here otherwise); a page that cannot be written fails its document.

    output_dir is made when missing (not its parents), and only when there is a document to
    convert. Private folders that earlier runs left there, and under the workers' TMPDIR, are
    removed. Returns a Summary; a document that fails does not stop the others. Raises
    RuntimeError when called while a new process is starting up (the call belongs under
    ``if __name__ == "__main__":``), or when a local cluster's workers cannot start.
    """
    _refuse_while_starting_up()
    _check_set_options(options)
    if pdf and html:
        raise ValueError("convert_all writes one page per document: pdf=True or html=True")
    page = KINDS[0] if pdf else KINDS[1] if html else None
    if not isinstance(retries, int) or retries < 0:
        raise ValueError("retries must be a whole number, 0 or more")
    if not isinstance(skip_existing, bool):
        raise TypeError(f"skip_existing must be a bool, not {type(skip_existing).__name__}")
    documents = _plan(inputs, output_dir)
    summary = Summary(total=len(documents))
    if not documents:
        return summary
    folder = os.path.abspath(os.fsencode(output_dir))
    pending = [d for d in documents if not (skip_existing and _exists(d.target))]
    summary.skipped = len(documents) - len(pending)
    outcomes: dict[int, tuple[int, str]] = {}
    queue = _present(pending, outcomes)
    if not queue:
        # Resumed after a kill with every output in place: what the killed run left goes still.
        if os.path.isdir(folder):
            _private.reclaim_and_announce(folder)
        _summarise(summary, pending, outcomes)
        return summary
    _make_output_dir(folder)
    _private.reclaim_and_announce(folder)
    run = uuid.uuid4().hex[:12]
    with _client_for(client, workers) as connected:
        try:
            outcomes.update(_run(connected, queue, shared_filesystem, retries, options, run,
                                 folder, page))
        finally:
            # What a worker that was lost midway left in the output folder, and under TMPDIR
            # where it is this machine's (a local cluster's workers share it); the private
            # folders of live runs are locked, and kept. Elsewhere the next task on that
            # machine reclaims it: asking every worker now could wait long for one that died a
            # moment ago.
            _private.reclaim(folder)
            _private.reclaim(_private.temporary_root())
    _summarise(summary, pending, outcomes)
    return summary


def _present(documents: list[_Document], outcomes: dict[int, tuple[int, str]]) -> list[_Document]:
    """The documents to convert; an input that is not there fails here, as it would on a
    worker, without the cluster."""
    queue = []
    for document in documents:
        try:
            os.stat(document.source)
        except OSError as error:
            context = Context(document.input, document.output, reason=error.errno or 0)
            outcomes[document.index] = (Code.CANNOT_OPEN, describe(Code.CANNOT_OPEN, context))
            continue
        queue.append(document)
    return queue


def _summarise(summary: Summary, documents: Sequence[_Document],
               outcomes: dict[int, tuple[int, str]]) -> None:
    for document in documents:
        code, message = outcomes[document.index]
        summary.counts[code] += 1
        if code not in (Code.OK, Code.CONVERTED_WARNINGS):
            summary.failures.append(Failure(document.input, code, message))

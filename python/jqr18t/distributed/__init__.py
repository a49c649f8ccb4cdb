"""Document sets converted on a Dask cluster.

    from jqr18t.distributed import convert_all
    summary = convert_all("incoming/*.int", "converted")       # a local cluster of processes
    summary = convert_all(paths, "converted", client="tcp://scheduler:8786")

Each document becomes OUTPUT_DIR/NAME.dif, as `jqr18t batch -o` names it. With a shared file
system the workers read the inputs and write the outputs themselves; without one
(``shared_filesystem=False``) the documents travel through Dask as bytes and this process writes
the outputs. Either way an output appears only when its document was converted (a private name,
renamed into place), and a task on a worker that is lost is run again elsewhere.
"""
from __future__ import annotations

import glob
import os
import shutil
import sys
import tempfile
import time
import uuid
from collections import Counter
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence, Union

from .._convert import (PathArg, check_options, convert_bytes_for_task, convert_for_task,
                        default_output, write_into_place)
from .._pages import KINDS, write_page
from ..errors import CONVERTED, Code, Context, describe

__all__ = ["Failure", "Summary", "convert_all"]

USAGE_ERROR = 64
_IN_FLIGHT_PER_WORKER = 4  # documents queued per worker: enough to keep it busy, few in memory


@dataclass(frozen=True)
class Failure:
    """A document that was not converted: its input, its result code and what went wrong."""

    input: str
    code: int
    message: str


@dataclass
class Summary:
    """The outcome of a set: documents counted by result code, and the failed ones."""

    total: int = 0
    counts: Counter = field(default_factory=Counter)  # result code -> documents
    failures: list[Failure] = field(default_factory=list)  # in the order of the inputs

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
        lines = [f"{self.total} documents: {self.converted} converted, {self.with_warnings} "
                 f"with warnings, {self.failed} failed"]
        lines += [f"  {f.input}: {f.message} ({f.code})" for f in self.failures]
        return "\n".join(lines)


@dataclass(frozen=True)
class _Document:
    index: int
    input: str     # as the caller named it
    output: str    # as the caller named its folder
    source: bytes  # absolute, for workers in other directories
    target: bytes  # absolute


# ---- The tasks, run on the workers -----------------------------------------------------------

def _work_root(private_prefix: str) -> str:
    """The run's own folder for private directories on this machine."""
    root = os.path.join(tempfile.gettempdir(), private_prefix.lstrip(".").rstrip("-"))
    os.makedirs(root, mode=0o700, exist_ok=True)
    return root


def _remove_work_root(private_prefix: str) -> None:
    shutil.rmtree(os.path.join(tempfile.gettempdir(), private_prefix.lstrip(".").rstrip("-")),
                  ignore_errors=True)


def _convert_shared(source: bytes, target: bytes, options: dict[str, Any], shown: str,
                    shown_output: str, private_prefix: str,
                    page: Optional[str] = None) -> tuple[int, str]:
    try:
        checked = check_options(**options)
        outcome = convert_for_task(source, target, checked, shown, shown_output, private_prefix,
                                   _work_root(private_prefix))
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
                     private_prefix: str) -> tuple[int, str, Optional[bytes]]:
    return convert_bytes_for_task(data, check_options(**options), shown, shown_output,
                                  _work_root(private_prefix))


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


# ---- Running ---------------------------------------------------------------------------------

@contextmanager
def _client_for(client: Any, workers: Optional[int]) -> Iterator[Any]:
    from distributed import Client, LocalCluster

    if client is not None and not isinstance(client, str):
        yield client
        return
    if isinstance(client, str):
        with Client(client) as connected:
            yield connected
        return
    # Processes, one thread each: the filter's work is in the library, and a worker that
    # crashes takes only its own documents with it.
    # Everything it serves listens on the loopback only, the scheduler's web routes too.
    with LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                      processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0") as cluster, \
            Client(cluster) as local:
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


def _submitter(client: Any, documents: list[_Document], shared: bool, retries: int,
               options: dict[str, Any], private_prefix: str,
               page: Optional[str]) -> Callable[[_Document], Any]:
    def submit(document: _Document) -> Any:
        key = f"jqr18t-{private_prefix}-{document.index}"
        if shared:
            return client.submit(_convert_shared, document.source, document.target, options,
                                 document.input, document.output, private_prefix, page,
                                 key=key, retries=retries, pure=False)
        with open(document.source, "rb") as file:
            data = file.read()
        return client.submit(_convert_carried, data, options, document.input, document.output,
                             private_prefix, key=key, retries=retries, pure=False)
    return submit


def _read_failure(document: _Document, error: OSError) -> tuple[int, str]:
    context = Context(document.input, document.output, reason=error.errno or 0)
    return Code.CANNOT_OPEN, describe(Code.CANNOT_OPEN, context)


def _finish(document: _Document, future: Any, shared: bool, prefix: str,
            page: Optional[str]) -> tuple[int, str]:
    """The outcome of one task; a converted carried document written into place."""
    # A result held by a worker that is lost after the task finished is computed again
    # elsewhere: result() waits for that instead of reporting the document as lost.
    try:
        outcome = future.result()
    except Exception as error:  # the task's own failure, after its retries, or a cancel
        if future.status == "error":
            return Code.ABORTED, (f"the conversion of {document.input!r} failed on the "
                                  f"cluster: {error!r}")
        return Code.ABORTED, f"the conversion of {document.input!r} was cancelled on the cluster"
    if shared:
        return outcome
    code, message, data = outcome
    if data is not None:
        try:
            write_into_place(document.target, data, prefix)
        except OSError as error:
            return Code.WRITE_ERROR, describe(
                Code.WRITE_ERROR, Context(document.input, document.output,
                                          reason=error.errno or 0))
        return _with_page((code, message), document.target, page)
    return code, message


def _run(client: Any, documents: list[_Document], shared: bool, retries: int,
         options: dict[str, Any], prefix: str,
         page: Optional[str] = None) -> dict[int, tuple[int, str]]:
    from distributed import as_completed

    submit = _submitter(client, documents, shared, retries, options, prefix, page)
    outcomes: dict[int, tuple[int, str]] = {}
    waiting = iter(documents)
    running = as_completed()
    owners: dict[str, _Document] = {}
    bar = _Bar(len(documents))

    def start_next() -> None:
        for document in waiting:
            try:
                future = submit(document)
            except OSError as error:
                outcomes[document.index] = _read_failure(document, error)
                bar.step()
                continue
            owners[future.key] = document
            running.add(future)
            return

    workers = max(len(client.scheduler_info().get("workers", {})), 1)
    for _ in range(workers * _IN_FLIGHT_PER_WORKER):
        start_next()
    for future in running:
        document = owners.pop(future.key)
        outcomes[document.index] = _finish(document, future, shared, prefix, page)
        future.release()
        bar.step()
        start_next()
    bar.finish()
    return outcomes


def _remove_leftovers(output_dir: bytes, prefix: str) -> None:
    """Private files of conversions that a lost worker ended midway."""
    for name in os.listdir(output_dir):
        if name.startswith(os.fsencode(prefix)):
            try:
                os.unlink(os.path.join(output_dir, name))
            except FileNotFoundError:
                pass


def convert_all(inputs: Union[PathArg, Iterable[PathArg]], output_dir: PathArg, *,
                client: Any = None, shared_filesystem: bool = True, retries: int = 2,
                workers: Optional[int] = None, pdf: bool = False, html: bool = False,
                **options: Any) -> Summary:
    """Converts a set of documents on a Dask cluster into output_dir.

    ``inputs`` is an iterable of paths or one glob pattern. ``client`` is a distributed.Client,
    a scheduler address ("tcp://host:8786"), or None for a LocalCluster of ``workers`` processes
    on this machine (default: one per core). ``shared_filesystem=False`` carries the documents
    to the workers and the outputs back as bytes. ``retries`` is how often a task that failed
    on the cluster is tried again. ``options`` are those of jqr18t.convert: mark, option and
    version_text. ``pdf=True`` or ``html=True`` (one of them) writes the page of every converted
    document beside its output, NAME.pdf or NAME.html, as `jqr18t show --pdf` or `--html` writes
    it (the program, found through JQR18T_PROGRAM, the build tree or the PATH, makes it: on the
    workers with a shared file system, here otherwise); a page that cannot be written fails its
    document. Returns a Summary; a document that fails does not stop the others.
    """
    _check_set_options(options)
    if pdf and html:
        raise ValueError("convert_all writes one page per document: pdf=True or html=True")
    page = KINDS[0] if pdf else KINDS[1] if html else None
    if not isinstance(retries, int) or retries < 0:
        raise ValueError("retries must be a whole number, 0 or more")
    documents = _plan(inputs, output_dir)
    folder = os.fsencode(output_dir)
    os.makedirs(folder, exist_ok=True)
    prefix = f".jqr18t-{uuid.uuid4().hex[:12]}-"
    summary = Summary(total=len(documents))
    if documents:
        with _client_for(client, workers) as connected:
            try:
                outcomes = _run(connected, documents, shared_filesystem, retries, options,
                                prefix, page)
            finally:
                _remove_leftovers(folder, prefix)
                # The private directories of conversions that a lost worker ended midway.
                connected.run(_remove_work_root, prefix)
        _summarise(summary, documents, outcomes)
    return summary


def _summarise(summary: Summary, documents: Sequence[_Document],
               outcomes: dict[int, tuple[int, str]]) -> None:
    for document in documents:
        code, message = outcomes[document.index]
        summary.counts[code] += 1
        if code not in (Code.OK, Code.CONVERTED_WARNINGS):
            summary.failures.append(Failure(document.input, code, message))

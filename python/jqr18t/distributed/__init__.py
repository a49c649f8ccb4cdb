"""Document sets converted on a Dask cluster.

    from jqr18t.distributed import convert_all

    if __name__ == "__main__":
        summary = convert_all("incoming/*.int", "converted")   # a local cluster of processes
        summary = convert_all(paths, "converted", client="tcp://scheduler:8786")

Each document becomes OUTPUT_DIR/NAME.dif, as `jqr18t batch -o` names it. Documents travel in
groups of about a fifth of a second of work each. With a shared file system the workers read
the inputs and put the outputs in place themselves; without one (``shared_filesystem=False``)
each group is scattered to a worker as it is queued, and this process puts the outputs in
place. Either way an output appears only when its document was converted (written in a private
folder and renamed into place), a group on a worker that is lost is run again elsewhere (its
documents already in place are not converted again), and what a killed worker or a killed run
left is removed by the next run (``skip_existing=True`` resumes such a run).

A local cluster's workers are new processes that import the program's main module first: the
call must be under ``if __name__ == "__main__":``.
"""
from __future__ import annotations

import errno
import os
import uuid
import warnings
from dataclasses import dataclass, field
from collections import Counter
from typing import Any, Callable, Iterable, Iterator, Optional, Union

from .. import _interrupts, _kit, _private
from .._convert import PathArg, check_options
from .._pages import KINDS, PAPERS, Page
from ..errors import Code, ExitStatus
from ._cluster import CONNECT_SECONDS, ClusterError, client_for, refuse_while_starting_up, \
    worker_count
from ._documents import (USAGE_ERROR, Document, EmptyName, Grouper, Planner, Refused,
                         identities, input_names, is_pattern, known_count, present, quoted,
                         read_list)
from ._set import Bar, Outcomes, Set, run_set

__all__ = ["ClusterError", "Failure", "NoDocumentsWarning", "OutputDirectoryError", "Summary",
           "convert_all", "read_list"]

GROUP_SECONDS = 0.2  # the work a group of documents is made of, on one worker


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
        """As `jqr18t batch` exits: 66 for a set of no document, the first failure's code,
        else 12 for warnings, else 0."""
        if self.total == 0:
            return ExitStatus.NO_INPUT
        if self.failures:
            return self.failures[0].code
        return Code.CONVERTED_WARNINGS if self.with_warnings else Code.OK

    def __str__(self) -> str:
        line = (f"{_count(self.total, 'document')}: {self.converted} converted, "
                f"{self.with_warnings} with warnings, {self.failed} failed")
        if self.skipped:
            line += f", {self.skipped} skipped (output already there)"
        # Each on one line, its name escaped as `jqr18t batch` writes it.
        lines = [line] + [f"  {_kit.message_name(os.fsencode(f.input))}: {f.message} ({f.code})"
                          for f in self.failures]
        return "\n".join(lines)


class OutputDirectoryError(OSError):
    """The output folder cannot be made (its parent is missing, say)."""


class NoDocumentsWarning(UserWarning):
    """A set that names no document: a pattern that matches no file, or an empty list."""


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


def _check_set_options(options: dict[str, Any]) -> None:
    for refused, why in (("list_file", "one exception list cannot be shared by many workers; "
                          "use mark=True, or option='/PE=PATH' on a shared file system"),
                         ("progress", "progress is shown as a bar on a terminal")):
        if refused in options:
            raise TypeError(f"convert_all takes no {refused}: {why}")
    check_options(**options)


def _check_arguments(retries: object, workers: object, skip_existing: object, sync: object,
                     group_seconds: object, connect_timeout: object) -> None:
    if not isinstance(retries, int) or retries < 0:
        raise ValueError("retries must be a whole number, 0 or more")
    if workers is not None and (not isinstance(workers, int) or isinstance(workers, bool)
                                or workers < 1):
        raise ValueError(f"workers must be a whole number, 1 or more, not {workers!r}")
    for name, value in (("skip_existing", skip_existing), ("sync", sync)):
        if not isinstance(value, bool):
            raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    for name, value in (("group_seconds", group_seconds), ("connect_timeout", connect_timeout)):
        if not isinstance(value, (int, float)) or isinstance(value, bool) or not value > 0:
            raise ValueError(f"{name} must be a number of seconds above 0, not {value!r}")


class _Planned:
    """The documents of a set as they are needed: refusals and skips counted on the way."""

    def __init__(self, inputs: Any, output_dir: PathArg, skip_existing: bool,
                 outcomes: Outcomes, page_kind: Optional[str] = None) -> None:
        self.planner = Planner(output_dir)
        self.skip_existing = skip_existing
        self.page_kind = page_kind
        self.outcomes = outcomes
        self.step = lambda documents: None
        self.skipped = 0
        self.first: Optional[Document] = None
        self.exhausted = False  # every name was taken
        self.known: Optional[int] = None  # how many names there are, when known up front
        self.checked = False
        self.inputs: frozenset[tuple[int, int]] = frozenset()
        # A source that can tell whether a name is there yet (a list on a pipe, say).
        self.source_ready: Optional[Callable[[], bool]] = getattr(inputs, "ready", None)
        if known_count(inputs) is None and not is_pattern(inputs):
            self.names: Iterator[str] = iter(input_names(inputs))
            return
        # Names known up front are checked for two of one output before anything runs.
        names = list(input_names(inputs))
        check = Planner(output_dir)
        for name in names:
            collision = check.collision(check.document(name))
            if collision is not None:
                raise ValueError(collision)
        self.names, self.known, self.checked = iter(names), len(names), True
        # Nothing a document writes through a link may reach another one's input.
        self.inputs = identities(os.fsencode(name) for name in names
                                 if not isinstance(name, EmptyName))

    @property
    def total(self) -> int:
        return self.planner.count

    def __iter__(self) -> Iterator[Document]:
        if self.first is not None:
            first, self.first = self.first, None
            yield first
        for name in self.names:
            document = self.planner.document(str(name))
            if isinstance(name, EmptyName):
                self.outcomes.record(document, USAGE_ERROR, name.message)
                self.step(1)
                continue
            collision = None if self.checked else self.planner.collision(document)
            ready: Union[Document, Refused, None]
            if collision is not None:
                ready = Refused(document.index, document.input, USAGE_ERROR, collision)
            else:
                ready = present(document, self.skip_existing, self.page_kind, self.inputs)
            if ready is None:
                self.skipped += 1
            elif isinstance(ready, Refused):
                self.outcomes.record(document, ready.code, ready.message)
                self.step(1)
            else:
                yield ready
        self.exhausted = True

    def all_done(self) -> bool:
        """Whether every document came to its outcome (none of them cancelled)."""
        counts = self.outcomes.counts
        taken = self.exhausted or self.known == self.total
        return (taken and self.first is None and not counts[Code.ABORTED]
                and sum(counts.values()) + self.skipped == self.total)

    def ready(self) -> bool:
        """Whether the next name can be had without waiting for it."""
        if self.first is not None:
            return True
        return self.source_ready() if self.source_ready is not None else True

    def peek(self) -> Optional[Document]:
        """The first document to convert, kept for the iteration; None when there is none."""
        self.first = next(iter(self), None)
        return self.first


def convert_all(inputs: Union[PathArg, Iterable[PathArg]], output_dir: PathArg, *,
                client: Any = None, shared_filesystem: bool = True, retries: int = 2,
                workers: Optional[int] = None, skip_existing: bool = False, pdf: bool = False,
                html: bool = False, paper: str = "document", group_seconds: float = GROUP_SECONDS,
                connect_timeout: float = CONNECT_SECONDS, sync: bool = True,
                **options: Any) -> Summary:
    """Converts a set of documents on a Dask cluster into output_dir.

    ``inputs`` is one glob pattern (or path), or an iterable of paths, read as the set needs
    them (a generator reading a list file holds only what is under way). ``client`` is a
    distributed.Client, a scheduler address ("tcp://host:8786"), or None for a LocalCluster
    of ``workers`` processes on this machine (default: one per core). A scheduler that does not
    answer within ``connect_timeout`` seconds raises ClusterError. ``shared_filesystem=False``
    carries the documents to the workers and the outputs back as bytes. Documents go in
    groups of about ``group_seconds`` of work. ``retries`` is how often a task that failed on
    the cluster is tried again. ``skip_existing=True`` leaves out every document whose output
    exists already (whatever kind of file it is), to resume a run that was killed. ``options``
    are those of jqr18t.convert: mark, option and version_text. ``pdf=True`` or ``html=True``
    (one of them) writes the page of every converted document beside its output, NAME.pdf or
    NAME.html, as `jqr18t show --pdf` or `--html` writes it (the program, found through
    JQR18T_PROGRAM, the build tree or the PATH, makes it: on the workers with a shared file
    system, here otherwise), on the sheets ``paper`` names: "document" (each page its own size
    with a quarter-inch band), "a4", "letter" or "legal"; a page that cannot be written fails
    its document, with the page's code and message, and its output stays in place.
    ``sync=False`` does not wait for the outputs to reach the disk before they take their
    names, as `jqr18t batch --no-sync`: faster, but after a system crash an output may be
    empty or cut short.

    output_dir is made when missing (not its parents), and only once there is a document to
    convert and a cluster to convert it on. Private folders that earlier runs left there, and
    under the workers' TMPDIR, are removed. Returns a Summary; a document that fails does not
    stop the others; a document whose output is its input, or another document's output, is
    refused on its own (64), and a set whose names are all known up front refuses the second
    case before anything runs (ValueError). A set of no document warns (NoDocumentsWarning).
    Raises RuntimeError when called while a new process is starting up (the call belongs
    under ``if __name__ == "__main__":``), and ClusterError (a RuntimeError) when the cluster
    cannot be had. Ctrl-C raises KeyboardInterrupt once the set has cleaned up after itself;
    one that came once every document was done (as a local cluster stops, say) carries the
    set's Summary as its ``summary``, which `python3 -m jqr18t.distributed` exits with, as
    `jqr18t batch` does.
    """
    refuse_while_starting_up()
    _check_set_options(options)
    if pdf and html:
        raise ValueError("convert_all writes one page per document: pdf=True or html=True")
    _check_arguments(retries, workers, skip_existing, sync, group_seconds, connect_timeout)
    if paper not in PAPERS:
        raise ValueError(f"paper takes {', '.join(PAPERS)}, not {paper!r} (a set's workers "
                         "may each have a paper of their own)")
    page = Page(KINDS[0], paper) if pdf else Page(KINDS[1], paper) if html else None
    outcomes = Outcomes()
    planned = _Planned(inputs, output_dir, skip_existing, outcomes,
                       page.kind if page is not None else None)
    bar = Bar(planned.known)
    planned.step = bar.step
    folder = os.path.abspath(os.fsencode(output_dir))
    try:
        with _interrupts.guarded() as guard:
            if planned.peek() is not None:
                _convert_set(planned, folder, _Settings(client, workers, connect_timeout,
                                                        shared_filesystem, retries, options,
                                                        page, group_seconds, sync),
                             guard, outcomes, bar)
            elif os.path.isdir(folder):
                # Resumed after a kill with every output in place: what the killed run left
                # goes still.
                _private.reclaim_and_announce(folder)
    except KeyboardInterrupt as interrupt:
        if planned.all_done():
            setattr(interrupt, "summary", _summary(planned, outcomes))
        raise
    if planned.total == 0:
        what = (f"the pattern {quoted(inputs)} matches no file" if is_pattern(inputs)
                else "the list of inputs is empty")
        warnings.warn(NoDocumentsWarning(f"no documents to convert: {what}"), stacklevel=2)
    return _summary(planned, outcomes)


@dataclass(frozen=True)
class _Settings:
    client: Any
    workers: Optional[int]
    connect_timeout: float
    shared: bool
    retries: int
    options: dict[str, Any]
    page: Optional[Page]
    group_seconds: float
    sync: bool


def _convert_set(planned: _Planned, folder: bytes, settings: _Settings,
                 guard: _interrupts.Guard, outcomes: Outcomes, bar: Bar) -> None:
    run = uuid.uuid4().hex[:12]
    made = False
    try:
        with client_for(settings.client, settings.workers, settings.connect_timeout,
                        guard) as connected:
            made = not os.path.isdir(folder)
            _make_output_dir(folder)
            _private.reclaim_and_announce(folder)
            workers = worker_count(connected)
            journal = _journal(folder) if settings.shared else None
            grouper = Grouper(settings.group_seconds, workers, planned.known)
            grouper.source_ready = planned.ready
            work = Set(connected, settings.shared, settings.retries, settings.options, run,
                       settings.page, journal.path if journal is not None else None, grouper,
                       outcomes, bar.step, folder, settings.sync)
            try:
                run_set(work, iter(planned), workers, guard)
            except BaseException:
                work.stop()
                raise
            finally:
                work.close()
                if journal is not None:
                    journal.remove()  # a group still running places nothing more
                bar.finish()
    finally:
        # What a worker that was lost midway left in the output folder, and under TMPDIR where
        # it is this machine's (a local cluster's workers share it, and are gone by now); the
        # private folders of live runs are locked, and kept. Elsewhere the next task on that
        # machine reclaims it: asking every worker now could wait long for one that died a
        # moment ago.
        _private.reclaim(folder)
        _private.reclaim(_private.temporary_root())
        if made and not outcomes.counts:  # a set that ended before any document: no folder
            try:
                os.rmdir(folder)
            except OSError:
                pass


def _journal(folder: bytes) -> Optional[_private.PrivateFolder]:
    """Where the groups record their outputs in place: a private folder of this process's in
    the output folder, which the workers see too. None in a folder one may not write, whose
    outputs are written over in place."""
    try:
        return _private.make(folder, reclaim=False)
    except OSError:
        return None


def _summary(planned: _Planned, outcomes: Outcomes) -> Summary:
    summary = Summary(total=planned.total, counts=outcomes.counts, skipped=planned.skipped)
    for index in sorted(outcomes.failures):
        document, code, message = outcomes.failures[index]
        summary.failures.append(Failure(document.input, code, message))
    return summary

"""What the workers run: a group of documents converted on one conversion object. With a
shared file system the worker reads the inputs and puts the outputs in place itself, a group
at a time; without one it converts bytes it was sent into bytes it sends back."""
from __future__ import annotations

import os
import stat
import threading
import time
from collections import OrderedDict
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Iterator, Optional, Union

from .. import _kit, _private
from .._convert import (Converter, _not_regular, _Run, _temporary_folder, _write_private_copy,
                        check_options, convert_for_task, run_for_task)
from .._pages import Page, write_page
from ..errors import CONVERTED, Code, Context, ConversionError, describe
from ._documents import quoted
from ._placing import Journal, Staged, Target, place_group, start_write_back_of

USAGE_ERROR = 64

Outcome = tuple[int, int, str]  # a document's index, its result code and its message


@dataclass(frozen=True)
class Item:
    """A document as a task gets it."""

    index: int
    input: str     # as the caller named it
    output: str
    source: bytes  # absolute
    target: bytes


# The folders each set has reclaimed in this worker process: searched once, not per group.
# A worker started again in place of a killed one is a new process, and reclaims them anew.
# Only the latest sets are remembered, so that a worker serving set after set stays small.
_reclaimed: OrderedDict[str, set[bytes]] = OrderedDict()
_SETS_REMEMBERED = 64
_own = threading.local()  # each worker thread's conversion object, kept from group to group


def _reclaimed_for(run: str) -> set[bytes]:
    if run not in _reclaimed:
        _reclaimed[run] = set()
        while len(_reclaimed) > _SETS_REMEMBERED:
            _reclaimed.popitem(last=False)
    return _reclaimed[run]


def _converter() -> Converter:
    converter = getattr(_own, "converter", None)
    if converter is None:
        converter = _own.converter = Converter()
    return converter


class _Task:
    """A group under way on this worker: the conversion object it converts on, and whether the
    set has let it go (cancelled it, or the worker is closing)."""

    def __init__(self, converter: Converter) -> None:
        self.converter = converter
        self.stopped = False
        self.key: Optional[str] = None  # None: not on a worker


_tasks: dict[str, _Task] = {}
_tasks_lock = threading.Lock()


def _started(converter: Converter) -> _Task:
    """The group's task, stopped at once (its conversion under way ended at its next read) when
    the set lets it go: a set that stops, or a cluster that closes, does not wait for a long
    document to end, nor has its worker killed."""
    task = _Task(converter)
    task.key = _current_key()
    if task.key is not None:
        with _tasks_lock:
            _tasks[task.key] = task
    return task


def _ended(task: _Task) -> None:
    if task.key is None:
        return
    with _tasks_lock:
        del _tasks[task.key]
        # A stop that came between two documents must not end the next group's first.
        task.converter._cancelled = False


@contextmanager
def _stoppable(converter: Converter) -> Iterator[_Task]:
    task = _started(converter)
    try:
        yield task
    finally:
        _ended(task)


def _current_key() -> Optional[str]:
    try:
        from distributed import get_worker

        return str(get_worker().get_current_task())
    except (ImportError, ValueError, AttributeError):
        return None  # not on a worker


def _stop(keys: Optional[list[str]] = None) -> None:
    with _tasks_lock:
        for key in list(_tasks) if keys is None else keys:
            task = _tasks.get(key)
            if task is not None and not task.stopped:
                task.stopped = True
                task.converter.cancel()


def stopper() -> Any:
    """A worker plugin that stops the group of a task the set let go, and every group of a
    worker that closes."""
    from distributed import WorkerPlugin

    class Stopper(WorkerPlugin):
        name = "jqr18t-stop"

        def transition(self, key: str, start: str, finish: str, **kwargs: Any) -> None:
            if start == "executing" and finish in ("released", "cancelled", "forgotten"):
                _stop([str(key)])

        def teardown(self, worker: Any) -> None:
            _stop()

    return Stopper()


def _private_folder(parent: bytes, reclaimed: set[bytes]) -> _private.PrivateFolder:
    if parent not in reclaimed:
        _private.reclaim(parent)
        reclaimed.add(parent)
    return _private.make(parent, reclaim=False)


def _refusal(item: Item, target: Target) -> Optional[tuple[int, str]]:
    """Why the document cannot be converted here: an input that is not a regular file, or
    an output that is the input (by a link at either end, or a hard link)."""
    try:
        info = os.stat(item.source)
    except OSError as error:
        return Code.CANNOT_OPEN, describe(Code.CANNOT_OPEN, Context(
            item.input, item.output, reason=error.errno or 0))
    if not stat.S_ISREG(info.st_mode):
        return Code.CANNOT_OPEN, _not_regular(item.source, item.input)
    wrong = _kit.wrong_kind_of_input(item.source, f"'{_kit.message_name(os.fsencode(item.input))}'")
    if wrong:  # the notation, or a Navy DIF document: refused as convert refuses them
        return USAGE_ERROR, wrong
    existing = target.existing
    if existing is not None and stat.S_ISLNK(existing.st_mode):
        try:
            existing = os.stat(item.target)
        except OSError:
            existing = None
    if existing is not None and (existing.st_dev, existing.st_ino) == (info.st_dev, info.st_ino):
        return USAGE_ERROR, (f"the output {quoted(item.output)} is the input file; name another "
                             "output")
    return None


def _convert_into(converter: Converter, item: Item, options: Any, folder: _private.PrivateFolder,
                  number: int, target: Target) -> Union[Staged, tuple[int, str]]:
    """One document converted into the group's folder, its output left there under a private
    name; the result code and message when it failed."""
    # The filter puts its spill files beside the file it reads: the link keeps them here.
    link = folder.file(b"%d.int" % number)
    written = folder.file(b"%d.dif" % number)
    try:
        os.symlink(item.source, link)
    except OSError as error:
        return Code.CANNOT_OPEN, (f"cannot link the input in the private folder "
                                  f"{quoted(folder.path)}: {error.strerror}")
    try:
        code, message = run_for_task(converter, _Run(link, written, options, item.input,
                                                     item.output, inside=folder,
                                                     listed=os.path.basename(item.target)))
    finally:
        os.unlink(link)
    if code not in CONVERTED:
        return code, message
    start_write_back_of(written)
    return Staged(item.index, written, item.target, target.existing, code, item.input,
                  item.output)


def _with_page(outcome: tuple[int, str], target: bytes, page: Optional[Page]) -> tuple[int, str]:
    """The page of a converted document beside it; a page that fails fails its document (its
    output stays in place)."""
    if page is None or outcome[0] not in CONVERTED:
        return outcome
    written = write_page(target, page.kind, page.paper)
    return outcome if written[0] == 0 else written


def convert_shared(items: list[Item], options: dict[str, Any], run: str, page: Optional[Page],
                   journal: Optional[bytes], group: str,
                   sync: bool = True) -> tuple[list[Outcome], float]:
    """A group converted into place on a shared file system: each document's outcome, and
    the seconds the group took. `sync`: the outputs reach the disk before they take their
    names."""
    started = time.monotonic()
    try:
        checked = check_options(**options)
    except ValueError as error:  # options the convert command refuses too
        return [(item.index, USAGE_ERROR, str(error)) for item in items], 0.0
    done = Journal(journal, group)
    reclaimed = _reclaimed_for(run)
    converter = _converter()
    outcomes: dict[int, tuple[int, str]] = {}
    paged: set[int] = set()
    staged: list[Staged] = []
    folder: Optional[_private.PrivateFolder] = None
    beside = True  # outputs can be renamed from a folder beside them
    task = _started(converter)
    try:
        for number, item in enumerate(items):
            if done.given_up or task.stopped:
                outcomes[item.index] = (Code.ABORTED, describe(Code.ABORTED, Context(
                    item.input, item.output, cancelled=True)))
                continue
            before = done.in_place(item.index, item.target)
            if before is not None:
                outcomes[item.index] = _outcome_of(before[0], item)
                if before[1]:
                    paged.add(item.index)
                continue
            target = Target(item.target)
            refused = _refusal(item, target)
            if refused is not None:
                outcomes[item.index] = refused
                continue
            if beside and folder is None and target.plain:
                try:
                    folder = _private_folder(os.path.dirname(item.target), reclaimed)
                except OSError:
                    beside = False  # a folder one may not write: each output the long way
            if folder is None or not target.plain:
                outcomes[item.index] = convert_for_task(item.source, item.target, checked,
                                                        item.input, item.output, reclaimed)
                if outcomes[item.index][0] in CONVERTED:
                    done.delivered(item.index, outcomes[item.index][0])
                continue
            converted = _convert_into(converter, item, checked, folder, number, target)
            if isinstance(converted, Staged):
                staged.append(converted)
            else:
                outcomes[item.index] = converted
        if staged:
            outcomes.update(place_group(staged, os.path.dirname(staged[0].target), done,
                                        sync))
    finally:
        _ended(task)
        if folder is not None:
            folder.remove()
    for item in items if page is not None else ():
        code = outcomes[item.index][0]
        if code in CONVERTED and item.index not in paged:
            outcomes[item.index] = _with_page(outcomes[item.index], item.target, page)
            if outcomes[item.index][0] == code:
                done.page_written(item.index)
    return [(item.index, *outcomes[item.index]) for item in items], time.monotonic() - started


def _outcome_of(code: int, item: Item) -> tuple[int, str]:
    if code == Code.OK:
        return Code.OK, ""
    return code, describe(code, Context(item.input, item.output))


Carried = tuple[int, str, str, bytes]  # index, input and output as named, the document
CarriedOutcome = tuple[int, int, str, Optional[bytes]]


def convert_carried(items: list[Carried], options: dict[str, Any],
                    run: str) -> tuple[list[CarriedOutcome], float]:
    """A group of documents sent as bytes, converted in a private folder under TMPDIR: each
    one's outcome with its converted bytes, and the seconds the group took."""
    started = time.monotonic()
    try:
        checked = check_options(**options)
    except ValueError as error:
        return [(index, USAGE_ERROR, str(error), None) for index, _, _, _ in items], 0.0
    converter = _converter()
    outcomes: list[CarriedOutcome] = []
    try:
        folder = _temporary_folder(_reclaimed_for(run))
    except ConversionError as error:
        return [(index, error.code, str(error), None) for index, _, _, _ in items], 0.0
    with folder, _stoppable(converter) as task:
        for number, (index, shown, shown_output, data) in enumerate(items):
            if task.stopped:
                outcomes.append((index, Code.ABORTED, describe(Code.ABORTED, Context(
                    shown, shown_output, cancelled=True)), None))
                continue
            source = folder.file(b"%d.int" % number)
            target = folder.file(b"%d.dif" % number)
            try:
                _write_private_copy(source, data, folder.path)
            except ConversionError as error:
                outcomes.append((index, error.code, str(error), None))
                continue
            wrong = _kit.wrong_kind_of_copy(source, f"'{_kit.message_name(os.fsencode(shown))}'")
            if wrong:  # the notation, or a Navy DIF document: refused as convert refuses them
                os.unlink(source)
                outcomes.append((index, USAGE_ERROR, wrong, None))
                continue
            code, message = run_for_task(converter, _Run(
                source, target, checked, shown, shown_output, inside=folder,
                listed=os.path.basename(os.fsencode(shown_output))))
            converted = None
            if code in CONVERTED:
                with open(target, "rb") as file:
                    converted = file.read()
            for path in (source, target):
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
            outcomes.append((index, code, message, converted))
    return outcomes, time.monotonic() - started

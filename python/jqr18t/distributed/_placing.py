"""A group of converted documents put in place at once, as `jqr18t batch` commits its groups:
each written under a private name in a private folder beside the outputs, its write-back
started at once; then every one synced (many at once, so that the file system commits them
together) and given the mode (and owner) of the file it replaces, and renamed over it; then
the folder synced once. An output that is not a plain file in the output folder (a link, a
device, a FIFO, a file in a folder one may not write) goes the way `jqr18t.convert` puts any
output instead.

A journal records, for a group, which of its documents are in place, so that a group run again
after its worker was lost converts none of them twice."""
from __future__ import annotations

import ctypes
import ctypes.util
import errno
import os
import stat
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Optional, Union

from .. import _kit
from ..errors import Code, Context, describe

_SYNC_FILE_RANGE_WRITE = 2
_SYNC_THREADS = 8


def _sync_file_range() -> Any:
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
        routine = libc.sync_file_range
    except (OSError, AttributeError):
        return None
    routine.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    routine.restype = ctypes.c_int
    return routine


_start_write_back = _sync_file_range()


def start_write_back(fd: int) -> None:
    """Starts writing the open file back to its disk while other work goes on; the sync that
    follows then mostly finds it done."""
    if _start_write_back is not None:
        _start_write_back(fd, 0, 0, _SYNC_FILE_RANGE_WRITE)


def start_write_back_of(path: bytes) -> None:
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return  # the sync will tell
    try:
        start_write_back(fd)
    finally:
        os.close(fd)


class Target:
    """What lies at an output's path now: nothing, a regular file (a rename from beside it
    replaces it), or anything else."""

    def __init__(self, path: bytes) -> None:
        try:
            self.existing: Optional[os.stat_result] = os.lstat(path)
            self.plain = stat.S_ISREG(self.existing.st_mode)
        except FileNotFoundError:
            self.existing, self.plain = None, True
        except OSError:
            self.existing, self.plain = None, False


@dataclass
class Staged:
    """A converted document under its private name, on its way to its target."""

    index: int
    written: bytes
    target: bytes
    existing: Optional[os.stat_result]  # the file it replaces
    code: int       # 0, or 12 when input was dropped
    input: str      # as the caller named it, for messages
    output: str


def stage_bytes(folder: bytes, name: bytes, data: bytes) -> bytes:
    """The bytes written under a private name in the folder, their write-back started."""
    written = os.path.join(folder, name)
    fd = os.open(written, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)  # the umask's mode
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        start_write_back(fd)
    except BaseException:
        os.unlink(written)  # a write that failed (a full disk) leaves no part of the file
        raise
    finally:
        os.close(fd)
    return written


class Journal:
    """The outputs of one group that are in place, in a file of the set's journal (itself a
    private folder of the process that runs the set, in the output folder). Before a group's
    outputs are renamed into place, the file and size each one will have are recorded; a run
    of the group after its worker was lost takes an output whose target is that very file as
    in place. The set removes its journal when it ends or gives up: a group whose journal is
    gone places nothing more."""

    def __init__(self, root: Optional[bytes], group: str) -> None:
        self.root = root
        self.placed: dict[int, tuple[int, Optional[tuple[int, int, int]], bool]] = {}
        self.file = os.path.join(root, group.encode()) if root is not None else b""
        if root is not None:
            self._read()

    def _read(self) -> None:
        """What earlier runs of the group recorded (a line cut short by a kill is left out)."""
        try:
            with open(self.file, "rb") as record:
                lines = record.read().split(b"\n")[:-1]
        except OSError:
            return
        for line in lines:
            kind, index, *rest = line.split()
            if kind == b"r":
                code, device, inode, size = map(int, rest)
                self.placed[int(index)] = (code, (device, inode, size), False)
            elif kind == b"d":
                self.placed[int(index)] = (int(rest[0]), None, False)
            elif kind == b"p" and int(index) in self.placed:
                code, file, _ = self.placed[int(index)]
                self.placed[int(index)] = (code, file, True)

    @property
    def given_up(self) -> bool:
        return self.root is not None and not os.path.isdir(self.root)

    def _append(self, lines: list[bytes]) -> bool:
        if self.root is None:
            return True
        try:
            fd = os.open(self.file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        except FileNotFoundError:
            return False  # the set has given up
        except OSError:
            return True  # a journal that cannot be written costs only a second conversion
        try:
            os.write(fd, b"".join(lines))
        except OSError:
            pass
        finally:
            os.close(fd)
        return True

    def before_renames(self, staged: list[tuple[Staged, os.stat_result]]) -> bool:
        """Records the outputs about to be renamed into place; False when the set has given
        up."""
        return self._append([b"r %d %d %d %d %d\n" % (item.index, item.code, info.st_dev,
                                                       info.st_ino, info.st_size)
                             for item, info in staged])

    def delivered(self, index: int, code: int) -> None:
        """An output delivered otherwise than by a rename (through a link elsewhere, to a
        stream), recorded once it is there."""
        self._append([b"d %d %d\n" % (index, code)])

    def page_written(self, index: int) -> None:
        self._append([b"p %d\n" % index])

    def in_place(self, index: int, target: bytes) -> Optional[tuple[int, bool]]:
        """For a document a former run of the group put in place: its result code and whether
        its page was written too; None when it has still to be converted."""
        entry = self.placed.get(index)
        if entry is None:
            return None
        code, file, paged = entry
        if file is not None:
            try:
                info = os.lstat(target)
            except OSError:
                return None
            if (info.st_dev, info.st_ino, info.st_size) != file:
                return None  # the worker was lost before it renamed this one
        return code, paged


_syncs: Optional[ThreadPoolExecutor] = None
_syncs_made = threading.Lock()


def _syncing() -> ThreadPoolExecutor:
    """Threads that sync a group's files at once: the file system then writes the journal
    of many in one commit, where one sync after the other would wait for a commit each."""
    global _syncs
    with _syncs_made:
        if _syncs is None:
            _syncs = ThreadPoolExecutor(_SYNC_THREADS, thread_name_prefix="jqr18t-sync")
        return _syncs


def _ready(staged: Staged, sync: bool) -> Union[os.stat_result, int]:
    """The written file readied to replace its target as every output replaces a file (its
    mode and owner, and the disk): the file as it is then, or the errno of what failed."""
    try:
        fd = os.open(staged.written, os.O_RDONLY)
    except OSError as error:
        return error.errno or errno.EIO
    try:
        failed = _kit.ready_to_replace(fd, staged.target, sync)
        return failed or os.fstat(fd)
    except OSError as error:
        return error.errno or errno.EIO
    finally:
        os.close(fd)


def _failure(staged: Staged, code: int, reason: int) -> tuple[int, str]:
    return code, describe(code, Context(staged.input, staged.output, reason=reason))


def place_group(staged: list[Staged], folder: bytes, journal: Optional[Journal] = None,
                sync: bool = True) -> dict[int, tuple[int, str]]:
    """Puts the staged outputs (in a private folder inside `folder`) over their targets in
    `folder`: the outcome of each by its index, (code, message)."""
    outcomes: dict[int, tuple[int, str]] = {}
    renamed = []
    ready = []
    # One share of the group for each thread, not a task for each file: handing files to
    # threads one by one would cost more than the syncs.
    shares = [staged[i::_SYNC_THREADS] for i in range(min(_SYNC_THREADS, len(staged)))]
    readied_shares = _syncing().map(lambda share: [_ready(item, sync) for item in share], shares)
    readied_of = {item.index: readied for share, results in zip(shares, readied_shares)
                  for item, readied in zip(share, results)}
    for item in staged:
        readied = readied_of[item.index]
        if isinstance(readied, int):
            outcomes[item.index] = _failure(item, Code.WRITE_ERROR, readied)
        else:
            ready.append((item, readied))
    if journal is not None and not journal.before_renames(ready):
        for item, _ in ready:
            outcomes[item.index] = (Code.ABORTED, describe(Code.ABORTED, Context(
                item.input, item.output, cancelled=True)))
        return outcomes
    for item, _ in ready:
        try:
            os.rename(item.written, item.target)
        except OSError as error:
            outcomes[item.index] = _failure(item, Code.WRITE_ERROR, error.errno or errno.EIO)
            continue
        renamed.append(item)
        outcomes[item.index] = (item.code, "" if item.code == Code.OK else describe(
            item.code, Context(item.input, item.output)))
    if renamed and sync:
        reason = _sync_folder(folder)
        for item in renamed if reason else ():
            outcomes[item.index] = (Code.WRITE_ERROR, describe(Code.WRITE_ERROR, Context(
                item.input, item.output, reason=reason, placed=True)))
    return outcomes


def _sync_folder(folder: bytes) -> int:
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        return error.errno or errno.EIO
    try:
        os.fsync(fd)
        return 0
    except OSError as error:
        return error.errno or errno.EIO
    finally:
        os.close(fd)

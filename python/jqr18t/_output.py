"""How an output reaches the path it was given, as the shell's `>` and cp treat that path.

- replace: a regular file, or none yet. Written under a private name in a private folder beside
  it (beside the final target of a symbolic link, which stays a link) and renamed over it, so
  that it appears whole or not at all. Another hard link to the old file keeps the old bytes.
- overwrite: a regular file one may write in a folder one may not. Written privately under
  TMPDIR, then copied over the file in place. Not atomic: a failed copy leaves it cut short.
- stream: a character or block device, a FIFO or a socket. Opened for writing (a socket
  connected to) and written straight through; never renamed over, never synced.
"""
from __future__ import annotations

import errno
import os
import stat
from dataclasses import dataclass
from enum import Enum
from contextlib import nullcontext
from typing import ContextManager, Optional

from . import _interrupts, _private

_CHUNK = 1 << 20


class Delivery(Enum):
    REPLACE = "replace"
    OVERWRITE = "overwrite"
    STREAM = "stream"


class OutputFailure(Exception):
    """An output that cannot be created (`creating`) or written; `error` is the errno."""

    def __init__(self, error: int, creating: bool) -> None:
        super().__init__(error, os.strerror(error) if error else "")
        self.error = error
        self.creating = creating


def final_target(path: bytes) -> bytes:
    """The file a write to `path` reaches: the end of its chain of links (which need not
    exist), absolute."""
    if not os.path.islink(path):
        return os.path.abspath(path)
    final = os.path.realpath(path)
    if os.path.islink(final):  # a loop of links
        raise OutputFailure(errno.ELOOP, creating=True)
    return final


@dataclass
class Output:
    """One output on its way to its destination.

    open() readies it: the private folder its bytes are written in (beside the target for a
    replace, under TMPDIR otherwise) and, for a stream or an overwrite, the target itself,
    opened for writing. deliver() puts the written file in place; close() drops whatever is
    left. Failures raise OutputFailure.
    """

    path: bytes                        # as the caller named it
    target: bytes = b""                # the file written: the final target of any links
    delivery: Delivery = Delivery.REPLACE
    folder: Optional[_private.PrivateFolder] = None
    target_fd: int = -1                # the stream, or the file overwritten in place

    def open(self, reclaimed: Optional[set[bytes]] = None, staged: bool = True) -> None:
        """`reclaimed`: folders already reclaimed by this process, not to be searched again;
        None to reclaim in every folder where a private folder is made. `staged`: a stream or
        an overwrite gets a private folder under TMPDIR too, to write its bytes in before they
        go out (bytes held in memory need none)."""
        self.target = final_target(self.path)
        try:
            info: Optional[os.stat_result] = os.stat(self.target)
        except FileNotFoundError:
            info = None
        except OSError as error:
            raise OutputFailure(error.errno or 0, creating=True) from error
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise OutputFailure(errno.EISDIR, creating=True)
        if info is not None and not stat.S_ISREG(info.st_mode):
            self.delivery = Delivery.STREAM
            if stat.S_ISSOCK(info.st_mode):
                self._connect_target()
            else:
                self._open_target(os.O_WRONLY | os.O_NOCTTY)
            if staged:
                self.folder = _temporary_folder(reclaimed)
            return
        parent = os.path.dirname(self.target)
        try:
            self.folder = _folder_in(parent, _private.IN_OUTPUT_FOLDER, reclaimed)
        except OSError as error:
            if info is None or error.errno not in (errno.EACCES, errno.EPERM):
                raise OutputFailure(error.errno or 0, creating=True) from error
            self.delivery = Delivery.OVERWRITE
            self._open_target(os.O_WRONLY | os.O_NOCTTY | os.O_NOFOLLOW, error)
            if staged:
                self.folder = _temporary_folder(reclaimed)

    def _open_target(self, flags: int, first: Optional[OSError] = None) -> None:
        # A FIFO waits here for its reader, as the shell's `>` does.
        try:
            with _interrupts.current().raising():
                self.target_fd = os.open(self.target, flags)
        except OSError as error:
            reason = first if first is not None else error
            raise OutputFailure(reason.errno or 0, creating=True) from error

    def _connect_target(self) -> None:
        """A socket is not opened but connected to: its listener reads what is written."""
        import socket

        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            with _interrupts.current().raising():
                connection.connect(self.target)
        except OSError as error:
            connection.close()
            raise OutputFailure(error.errno or errno.ENAMETOOLONG, creating=True) from error
        self.target_fd = connection.detach()

    @property
    def folder_path(self) -> bytes:
        assert self.folder is not None
        return self.folder.path

    def private_file(self, name: bytes) -> bytes:
        assert self.folder is not None
        return self.folder.file(name)

    def deliver(self, written: bytes, sync: bool = True) -> None:
        """Puts the file `written` (inside the private folder) at the target."""
        try:
            if self.delivery is Delivery.REPLACE:
                _replace(written, self.target, sync)
            else:
                with open(written, "rb") as source:
                    self._copy_out(source.fileno(), sync)
        except OSError as error:
            raise OutputFailure(error.errno or 0, creating=False) from error

    def deliver_bytes(self, data: bytes, name: bytes = b"out.dif") -> None:
        """Puts `data` at the target; a replace writes it into the private folder first."""
        if self.delivery is Delivery.REPLACE:
            written = self.private_file(name)
            try:
                with open(written, "xb") as file:
                    file.write(data)
            except OSError as error:
                raise OutputFailure(error.errno or 0, creating=False) from error
            self.deliver(written)
            return
        try:
            if self.delivery is Delivery.OVERWRITE:
                os.ftruncate(self.target_fd, 0)
            with self._waiting():
                _write_all(self.target_fd, memoryview(data))
            if self.delivery is Delivery.OVERWRITE:
                os.fsync(self.target_fd)
        except OSError as error:
            raise OutputFailure(error.errno or 0, creating=False) from error

    def _copy_out(self, source: int, sync: bool) -> None:
        if self.delivery is Delivery.OVERWRITE:
            os.ftruncate(self.target_fd, 0)
        with self._waiting():
            while chunk := os.read(source, _CHUNK):
                _write_all(self.target_fd, memoryview(chunk))
        if self.delivery is Delivery.OVERWRITE and sync:
            os.fsync(self.target_fd)  # a device or a pipe is never synced

    def _waiting(self) -> ContextManager[None]:
        """A stream's reader may take its time: an interrupt while it does raises at once."""
        if self.delivery is Delivery.STREAM:
            return _interrupts.current().raising()
        return nullcontext()

    def close(self) -> None:
        if self.target_fd >= 0:
            os.close(self.target_fd)
            self.target_fd = -1
        if self.folder is not None:
            self.folder.remove()
            self.folder = None

    def __enter__(self) -> "Output":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _write_all(fd: int, data: memoryview) -> None:
    while data:
        data = data[os.write(fd, data):]


def _folder_in(parent: bytes, prefix: bytes,
               reclaimed: Optional[set[bytes]]) -> _private.PrivateFolder:
    if reclaimed is None:
        _private.reclaim_and_announce(parent)
    elif parent not in reclaimed:
        _private.reclaim(parent)
        reclaimed.add(parent)
    return _private.make(parent, prefix)


def _temporary_folder(reclaimed: Optional[set[bytes]]) -> _private.PrivateFolder:
    return _folder_in(_private.temporary_root(), _private.UNDER_TMPDIR, reclaimed)


def temporary_folder(reclaimed: Optional[set[bytes]] = None) -> _private.PrivateFolder:
    """A private folder under TMPDIR, after reclaiming what dead runs left there."""
    return _temporary_folder(reclaimed)


def _replace(written: bytes, target: bytes, sync: bool) -> None:
    """The written file takes the permissions and owner of the file it replaces (or those of
    any new file), reaches the disk, and is renamed over the target."""
    fd = os.open(written, os.O_RDONLY)
    try:
        try:
            existing: Optional[os.stat_result] = os.stat(target)
        except FileNotFoundError:
            existing = None
        take_mode(fd, existing)
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(written, target)


def take_mode(fd: int, existing: Optional[os.stat_result], mask: Optional[int] = None) -> None:
    """The open file takes the permissions and owner of the file it is to replace, or those
    of any new file (under the umask, `mask` when it is known) when there is none."""
    own = os.fstat(fd)
    if existing is None:
        if mask is None:
            mask = os.umask(0)
            os.umask(mask)
        wanted = 0o666 & ~mask
    else:
        _take_owner(fd, own, existing)
        wanted = stat.S_IMODE(existing.st_mode)
    if stat.S_IMODE(own.st_mode) != wanted:  # a change of mode costs a journal write
        os.fchmod(fd, wanted)


def _take_owner(fd: int, own: os.stat_result, existing: os.stat_result) -> None:
    if (own.st_uid, own.st_gid) == (existing.st_uid, existing.st_gid):
        return
    try:
        os.fchown(fd, existing.st_uid, existing.st_gid)
    except PermissionError:  # only root gives a file away; the group, where one may
        try:
            os.fchown(fd, -1, existing.st_gid)
        except PermissionError:
            pass

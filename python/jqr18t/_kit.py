"""The kit's routines as Python calls: texts read back from its buffers, its objects owned by
Python objects. Every rule lives in the kit; nothing here decides anything."""
from __future__ import annotations

import ctypes
import errno
import logging
import os
from typing import Callable, Optional

from . import _library

REPLACE, OVERWRITE, STREAM = 0, 1, 2
NO_RECLAIM = 0x1
STAGED = 0x2
_CANCELLED = 13  # a signal ended a wait: the handlers run, then the call may be made again

_log = logging.getLogger("jqr18t")


def raw_text(call: Callable[[Optional[ctypes.Array], int], int]) -> bytes:
    """A text the kit writes into a buffer: asked again with room enough when it was cut."""
    size = 512
    while True:
        buffer = ctypes.create_string_buffer(size)
        length = call(buffer, size)
        if length < size:
            return buffer.raw[:length]
        size = length + 1


def text(call: Callable[[Optional[ctypes.Array], int], int]) -> str:
    return os.fsdecode(raw_text(call))


def _announce(folder: bytes, removed: int) -> None:
    notice = text(lambda b, n: _library.kit().jqrk_reclaim_notice(folder, removed, b, n))
    _log.warning("%s", notice)


# Kept for the life of the process: the kit calls it whenever a reclaim removed something.
_LISTENER = _library.ReclaimListener(_announce)
_listening = False


def kit() -> ctypes.CDLL:
    global _listening
    loaded = _library.kit()
    if not _listening:
        loaded.jqrk_set_reclaim_listener(_LISTENER)
        _listening = True
    return loaded


def describe(code: int, context: _library.ResultContext) -> str:
    return text(lambda b, n: kit().jqrk_describe_result(code, ctypes.byref(context), b, n))


def exit_status(code: int) -> int:
    return int(kit().jqrk_exit_status(code))


def escape_window(path: bytes, offset: int) -> str:
    return text(lambda b, n: kit().jqrk_escape_window(path, offset, b, n))


def message_name(name: bytes) -> str:
    """The name as a message shows it, escaped as the program escapes it."""
    return text(lambda b, n: kit().jqrk_message_name(name, b, n))


def default_output(input: bytes) -> bytes:
    return raw_text(lambda b, n: kit().jqrk_default_output(input, b, n))


def listed_name(output: bytes) -> bytes:
    return raw_text(lambda b, n: kit().jqrk_listed_name(output, b, n))


def option_list(option: bytes) -> Optional[bytes]:
    """The exception list an option text names, or None."""
    named = [False]

    def call(buffer: Optional[ctypes.Array], size: int) -> int:
        length = ctypes.c_size_t(0)
        named[0] = bool(kit().jqrk_option_list(option, buffer, size, ctypes.byref(length)))
        return length.value

    path = raw_text(call)
    return path if named[0] else None


def refused_option(option: bytes) -> str:
    """Why the option text may not go to the filter from this door, or ""."""
    return text(lambda b, n: kit().jqrk_refused_option(option, b, n))


def wrong_kind_of_input(path: bytes, shown: str) -> str:
    """Why the file at path is not to be converted (notation, a Navy DIF document), or ""."""
    return text(lambda b, n: kit().jqrk_wrong_kind_of_input(path, os.fsencode(shown), b, n))


def wrong_kind_of_copy(copy: bytes, shown: str) -> str:
    """The same by the first bytes of the private copy of a document told of as shown."""
    return text(lambda b, n: kit().jqrk_wrong_kind_of_copy(copy, os.fsencode(shown), b, n))


def same_file(a: bytes, b: bytes) -> bool:
    return bool(kit().jqrk_same_file(a, b))


def diagnose_open(path: bytes) -> int:
    return int(kit().jqrk_diagnose_open(path))


def diagnose_create(path: bytes) -> int:
    return int(kit().jqrk_diagnose_create(path))


def diagnose_write(folder: bytes) -> int:
    return int(kit().jqrk_diagnose_write(folder))


def temporary_root() -> bytes:
    root = text(lambda b, n: kit().jqrk_temporary_root(b, n))
    if not root:
        raise FileNotFoundError(errno.ENOENT, "the current folder cannot be found (TMPDIR)")
    return os.fsencode(root)


def reclaim(folder: bytes) -> int:
    """The private folders of dead runs in `folder` removed, without a word; how many."""
    return int(kit().jqrk_reclaim(folder))


def reclaim_notice(folder: bytes, removed: int) -> str:
    return text(lambda b, n: kit().jqrk_reclaim_notice(folder, removed, b, n))


class Folder:
    """A private folder of this process's, locked and marked; remove() takes it away."""

    _handle: Optional[int] = None

    def __init__(self, parent: Optional[bytes], reclaim: bool = True) -> None:
        error = ctypes.c_int(0)
        flags = 0 if reclaim else NO_RECLAIM
        handle = kit().jqrk_folder_make(parent, flags, ctypes.byref(error))
        if not handle:
            where = parent if parent is not None else temporary_root()
            raise OSError(error.value, os.strerror(error.value), os.fsdecode(where))
        self._handle: Optional[int] = handle
        self.path: bytes = kit().jqrk_folder_path(handle)

    def file(self, name: bytes) -> bytes:
        return os.path.join(self.path, name)

    def remove(self) -> None:
        if self._handle is not None:
            kit().jqrk_folder_remove(self._handle)
            self._handle = None

    def __enter__(self) -> "Folder":
        return self

    def __exit__(self, *exc: object) -> None:
        self.remove()

    def __del__(self) -> None:
        self.remove()


class Output:
    """One output on its way to its path, as the program puts it there; see jqr18t_kit.h."""

    _handle: Optional[int] = None

    def __init__(self, path: bytes) -> None:
        handle = kit().jqrk_output_new(path)
        if not handle:
            raise MemoryError("the jqr18t kit cannot make an output")
        self._handle: Optional[int] = handle
        self.path = path

    @property
    def delivery(self) -> int:
        return int(kit().jqrk_output_delivery(self._handle))

    def folder_parent(self) -> bytes:
        return os.fsencode(text(lambda b, n: kit().jqrk_output_folder_parent(self._handle, b, n)))

    def open(self, flags: int) -> int:
        """0, or the result code of a failure (1, or 13 when a signal ended a wait)."""
        return int(kit().jqrk_output_open(self._handle, flags))

    @property
    def fd(self) -> int:
        return int(kit().jqrk_output_fd(self._handle))

    @property
    def folder(self) -> bytes:
        return bytes(kit().jqrk_output_folder(self._handle))

    @property
    def private_path(self) -> bytes:
        return bytes(kit().jqrk_output_private_path(self._handle))

    def commit(self, sync: bool = True) -> int:
        """0, or the result code of a failure (4, or 13 when a signal ended a wait)."""
        return int(kit().jqrk_output_commit(self._handle, 1 if sync else 0))

    @property
    def error(self) -> int:
        return int(kit().jqrk_output_error(self._handle))

    def message(self, shown: bytes) -> str:
        return text(lambda b, n: kit().jqrk_output_message(self._handle, shown, b, n))

    def close(self) -> None:
        if self._handle is not None:
            kit().jqrk_output_free(self._handle)
            self._handle = None

    def __enter__(self) -> "Output":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def ready_to_replace(fd: int, target: bytes, sync: bool) -> int:
    """The open file readied to be renamed over `target` as every output replaces a file (its
    mode and owner, and the disk when `sync`); 0, or the errno of what failed."""
    return int(kit().jqrk_ready_to_replace(fd, target, 1 if sync else 0))


def interrupted(code: int) -> bool:
    """A call ended by a signal: the caller lets its handlers run (a KeyboardInterrupt is raised
    from there) and, when none raised, makes the call again."""
    return code == _CANCELLED

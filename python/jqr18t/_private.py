"""Private folders: where a run keeps every file it writes before the file is complete.

A folder is locked by its owner (flock on the folder itself) for as long as it lives, and holds
a marker that says jqr18t made it. The kernel drops the lock when its owner dies, so the next
run can tell the leftovers of a run that was killed from the folder of a live one, and remove
them. The command-line program keeps the same folders by the same rule, so either one reclaims
what the other left.
"""
from __future__ import annotations

import errno
import fcntl
import logging
import os
import secrets
import stat
import string
import tempfile

IN_OUTPUT_FOLDER = b".jqr18t-"  # beside the outputs it holds, so that they are renamed out
UNDER_TMPDIR = b"jqr18t-"
MARKER = b".jqr18t-owner"
MARKER_LINE = b"jqr18t private folder"

_NAME_CHARACTERS = string.ascii_letters + string.digits
_MKDTEMP_CHARACTERS = frozenset((_NAME_CHARACTERS + "_").encode())
_log = logging.getLogger("jqr18t")


class PrivateFolder:
    """A private folder of this process's, locked and marked; remove() takes it away."""

    def __init__(self, path: bytes, lock: int) -> None:
        self.path = path
        self._lock = lock  # the open folder, holding the lock

    def file(self, name: bytes) -> bytes:
        return os.path.join(self.path, name)

    def remove(self) -> None:
        """Removes the folder with everything in it; the marker goes last, so that a run
        killed midway leaves a folder the next run still knows as jqr18t's."""
        if self._lock < 0:
            return
        try:
            _remove_entries(self._lock, keep_marker=False)
            os.rmdir(self.path)
        except OSError:
            pass  # left for the next run to reclaim
        finally:
            os.close(self._lock)
            self._lock = -1

    def __enter__(self) -> "PrivateFolder":
        return self

    def __exit__(self, *exc: object) -> None:
        self.remove()


def make(parent: bytes, prefix: bytes) -> PrivateFolder:
    """A new private folder in `parent`, named prefix and six characters; OSError if the
    folder cannot be made there. Locked before it is marked: a folder that is marked and not
    locked belongs to nobody. A reclaim may take the folder while it is still empty and
    unlocked; another is made then."""
    for _ in range(100):
        name = prefix + "".join(secrets.choice(_NAME_CHARACTERS) for _ in range(6)).encode()
        path = os.path.join(parent, name)
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            continue
        try:
            return PrivateFolder(path, _lock_and_mark(path))
        except FileNotFoundError:
            continue
    raise FileExistsError(errno.EEXIST, "no free private folder name", os.fsdecode(parent))


def _lock_and_mark(path: bytes) -> int:
    lock = -1
    try:
        lock = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        fcntl.flock(lock, fcntl.LOCK_EX)
        _write_marker(lock)
    except BaseException:
        if lock >= 0:
            try:
                _remove_entries(lock, keep_marker=False)
            except OSError:
                pass
            os.close(lock)
        try:
            os.rmdir(path)
        except OSError:
            pass
        raise
    return lock


def _write_marker(folder: int) -> None:
    fd = os.open(MARKER, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600,
                 dir_fd=folder)
    try:
        text = MARKER_LINE + b"\npid %d\n" % os.getpid()
        if os.write(fd, text) != len(text):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    finally:
        os.close(fd)


def reclaim(folder: bytes) -> int:
    """Removes the private folders in `folder` that a run of jqr18t made and whose owner is
    gone; the number removed. A folder that cannot be removed is left and not counted."""
    try:
        parent = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return 0
    removed = 0
    try:
        for name in map(os.fsencode, os.listdir(parent)):
            if _looks_private(parent, name) and _reclaim_one(parent, name):
                removed += 1
    except OSError:
        pass
    finally:
        os.close(parent)
    return removed


def announce(folder: bytes, removed: int) -> None:
    """Says, once for the folder, how many leftovers a reclaim removed there."""
    if removed == 1:
        _log.warning("removed 1 private folder left by a run that did not finish in %r",
                     os.fsdecode(folder))
    elif removed > 1:
        _log.warning("removed %d private folders left by runs that did not finish in %r",
                     removed, os.fsdecode(folder))


def reclaim_and_announce(folder: bytes) -> int:
    removed = reclaim(folder)
    announce(folder, removed)
    return removed


def _looks_private(parent: int, name: bytes) -> bool:
    if not name.startswith((IN_OUTPUT_FOLDER, UNDER_TMPDIR)):
        return False
    try:
        return stat.S_ISDIR(os.stat(name, dir_fd=parent, follow_symlinks=False).st_mode)
    except OSError:
        return False


def _reclaim_one(parent: int, name: bytes) -> bool:
    """Takes the folder's lock if its owner is gone, and removes it when it is jqr18t's."""
    try:
        folder = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=parent)
    except OSError:
        return False
    try:
        fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:  # its owner lives
        os.close(folder)
        return False
    try:
        if _marker_of(folder) != _WHOLE and not _died_young(folder, name):
            return False
        _remove_entries(folder, keep_marker=False)
        os.rmdir(name, dir_fd=parent)
        return True
    except OSError:
        return False
    finally:
        os.close(folder)  # and with it the lock


_NONE, _WHOLE, _CUT_SHORT = range(3)


def _marker_of(folder: int) -> int:
    """A folder is jqr18t's when its marker is a regular file that starts with the marker
    line: a name alone proves nothing. A marker that holds less than its line was being
    written when its owner died."""
    try:
        fd = os.open(MARKER, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
    except OSError:
        return _NONE
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return _NONE
        head = os.read(fd, 64)
    except OSError:
        return _NONE
    finally:
        os.close(fd)
    if head.split(b"\n", 1)[0] == MARKER_LINE:
        return _WHOLE
    return _CUT_SHORT if MARKER_LINE.startswith(head) else _NONE


def _made_by_mkdtemp(name: bytes) -> bool:
    """The names private folders get (six characters after the prefix, eight from tempfile's
    mkdtemp), which no folder of a person's is likely to bear."""
    prefix = IN_OUTPUT_FOLDER if name.startswith(IN_OUTPUT_FOLDER) else UNDER_TMPDIR
    tail = name[len(prefix):]
    return 6 <= len(tail) <= 8 and all(c in _MKDTEMP_CHARACTERS for c in tail)


def _died_young(folder: int, name: bytes) -> bool:
    """A run killed while the kernel made its folder or its marker, or while it removed its
    folder, leaves a folder that holds nothing, or nothing but a marker cut short. Either is
    taken when its name is one private folders get: a marker is written only under the lock,
    so one cut short with the lock free is a dead owner's; and a live owner whose folder
    vanishes before it is marked makes another."""
    if not _made_by_mkdtemp(name):
        return False
    names = os.listdir(folder)
    return not names or (names == [os.fsdecode(MARKER)] and _marker_of(folder) == _CUT_SHORT)


def _remove_entries(folder: int, keep_marker: bool) -> None:
    """Removes everything inside the open folder, descending without following links; the
    marker last (or not at all), once the rest is gone. OSError when something cannot be
    removed, the marker kept then, so that a later run may try again."""
    for name in map(os.fsencode, os.listdir(folder)):
        if name == MARKER:
            continue
        if stat.S_ISDIR(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode):
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=folder)
            try:
                _remove_entries(inner, keep_marker=False)
            finally:
                os.close(inner)
            os.rmdir(name, dir_fd=folder)
        else:
            os.unlink(name, dir_fd=folder)
    if not keep_marker:
        try:
            os.unlink(MARKER, dir_fd=folder)
        except FileNotFoundError:
            pass


def temporary_root() -> bytes:
    """The folder for private folders that lie in no output's folder: TMPDIR, or the system's
    default."""
    return os.fsencode(tempfile.gettempdir())


def make_temporary() -> PrivateFolder:
    """A private folder under TMPDIR, after reclaiming what dead runs left there."""
    root = temporary_root()
    reclaim_and_announce(root)
    return make(root, UNDER_TMPDIR)

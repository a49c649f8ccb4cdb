"""Private folders: where a run keeps every file it writes before the file is complete.

A folder is locked by its owner for as long as it lives and holds a marker that says jqr18t made
it, so that the next run can tell the leftovers of a run that was killed from the folder of a
live one, and remove them. The rule is the kit's, the one the command-line program keeps, so
either one reclaims what the other left.
"""
from __future__ import annotations

from typing import Optional

from . import _kit

PrivateFolder = _kit.Folder


def make(parent: Optional[bytes] = None, reclaim: bool = True) -> PrivateFolder:
    """A new private folder in `parent`, or under TMPDIR when it is None; OSError if none can be
    made there. What dead runs left there is reclaimed first (and logged), unless `reclaim` is
    False."""
    return _kit.Folder(parent, reclaim)


def reclaim(folder: bytes) -> int:
    """Removes the private folders in `folder` that a run of jqr18t made and whose owner is
    gone; the number removed. A folder that cannot be removed is left and not counted."""
    return _kit.reclaim(folder)


def announce(folder: bytes, removed: int) -> None:
    """Says, once for the folder, how many leftovers a reclaim removed there."""
    if removed > 0:
        _kit._log.warning("%s", _kit.reclaim_notice(folder, removed))


def reclaim_and_announce(folder: bytes) -> int:
    removed = reclaim(folder)
    announce(folder, removed)
    return removed


def temporary_root() -> bytes:
    """The folder for private folders that lie in no output's folder: TMPDIR made absolute,
    whatever its length, or /tmp."""
    return _kit.temporary_root()


def make_temporary() -> PrivateFolder:
    """A private folder under TMPDIR, after reclaiming what dead runs left there."""
    return make(None)

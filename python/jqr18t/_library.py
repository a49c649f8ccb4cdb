"""Finding and loading libjqr18t.so, and the C declarations of its conversion objects."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path

LIBRARY_VARIABLE = "JQR18T_LIBRARY"
_SONAME = "libjqr18t.so.0"

KEEP_INTERMEDIATE = 0x1

ProgressFunction = ctypes.CFUNCTYPE(ctypes.c_int16, ctypes.c_void_p, ctypes.c_int16)


class Request(ctypes.Structure):
    """struct JqrtRequest of jqr18t.h."""

    _fields_ = [
        ("intermediate_path", ctypes.c_char_p),
        ("output_path", ctypes.c_char_p),
        ("version_text", ctypes.c_char_p),
        ("extra_options", ctypes.c_char_p),
        ("progress", ProgressFunction),
        ("progress_data", ctypes.c_void_p),
        ("flags", ctypes.c_uint),
        ("listed_output_path", ctypes.c_char_p),
    ]


class LibraryNotFoundError(ImportError):
    """No loadable libjqr18t.so was found; the message lists every place tried."""


def _build_tree_candidates() -> list[Path]:
    # A source checkout keeps the package in python/ and the CMake build in build/ beside it;
    # an installed package has no such tree around it.
    root = Path(__file__).resolve().parent.parent.parent
    if not (root / "include" / "jqr18t.h").is_file():
        return []
    return [root / "build" / "libjqr18t.so"]


def _candidates() -> list[tuple[str, str]]:
    """(what, name for dlopen) in the order they are tried."""
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return [(f"{LIBRARY_VARIABLE}={named}", named)]
    found = [(f"the build tree: {p}", str(p)) for p in _build_tree_candidates() if p.exists()]
    found.append((f"the installed library: {_SONAME}", _SONAME))
    # cmake --install's default prefix, before ldconfig has put it in the loader's cache.
    local = Path("/usr/local/lib") / _SONAME
    if local.exists():
        found.append((f"the installed library: {local}", str(local)))
    system = ctypes.util.find_library("jqr18t")
    if system and system != _SONAME:
        found.append((f"the installed library: {system}", system))
    return found


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    library.jqrt_create.restype = ctypes.c_void_p
    library.jqrt_create.argtypes = []
    library.jqrt_convert.restype = ctypes.c_int16
    library.jqrt_convert.argtypes = [ctypes.c_void_p, ctypes.POINTER(Request)]
    library.jqrt_cancel.restype = None
    library.jqrt_cancel.argtypes = [ctypes.c_void_p]
    library.jqrt_free.restype = None
    library.jqrt_free.argtypes = [ctypes.c_void_p]
    library.jqrt_input_offset.restype = ctypes.c_uint64
    library.jqrt_input_offset.argtypes = [ctypes.c_void_p]
    return library


def load() -> ctypes.CDLL:
    """The library with its routines declared.

    An explicit JQR18T_LIBRARY is the only place tried when it is set: a caller who names a
    library must not silently get another one.
    """
    tried: list[str] = []
    for what, name in _candidates():
        try:
            return _declare(ctypes.CDLL(name))
        except (OSError, AttributeError) as error:
            tried.append(f"  {what}: {error}")
    raise LibraryNotFoundError(
        "cannot load the jqr18t library; tried:\n" + "\n".join(tried) + "\n"
        f"Install it (cmake --install build), or set {LIBRARY_VARIABLE} to the path of "
        "libjqr18t.so."
    )


_loaded: ctypes.CDLL | None = None


def library() -> ctypes.CDLL:
    """The library, loaded on first use so that importing the package never fails."""
    global _loaded
    if _loaded is None:
        _loaded = load()
    return _loaded

"""Finding and loading libjqr18t.so and libjqr18t_kit.so, and the C declarations of both.

The library converts; the kit, which the jqr18t program is built on too, holds the rules around
a conversion that every door shares: where an output goes, the private folders, the line of each
result, the window around a malformed escape.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import Optional

LIBRARY_VARIABLE = "JQR18T_LIBRARY"
_SONAME = "libjqr18t.so.0"
_KIT_SONAME = "libjqr18t_kit.so.0"
# In a source tree the README's first command builds both libraries into build/.
_BUILD_COMMAND = "scripts/demo.sh"

KEEP_INTERMEDIATE = 0x1

ProgressFunction = ctypes.CFUNCTYPE(ctypes.c_int16, ctypes.c_void_p, ctypes.c_int16)
ReclaimListener = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int)


def _started_in() -> Optional[str]:
    try:
        return os.getcwd()
    except OSError:
        return None


def _resolve_once() -> None:
    """A relative JQR18T_LIBRARY names a file from the folder the program started in, whatever
    folder it has moved to by the time the library is first loaded: it is made absolute as the
    package is imported, so the processes the program starts (Dask's workers, commands run in
    other folders) inherit the same file."""
    named = os.environ.get(LIBRARY_VARIABLE)
    started = _started_in()
    if named and "/" in named and not os.path.isabs(named) and started is not None:
        os.environ[LIBRARY_VARIABLE] = os.path.join(started, named)


_resolve_once()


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


class ResultContext(ctypes.Structure):
    """struct JqrkResultContext of jqr18t_kit.h."""

    _fields_ = [
        ("input", ctypes.c_char_p),
        ("output", ctypes.c_char_p),
        ("list", ctypes.c_char_p),
        ("error", ctypes.c_int),
        ("cancelled", ctypes.c_int),
        ("delivery", ctypes.c_int),
        ("escape_known", ctypes.c_int),
        ("escape_offset", ctypes.c_uint64),
        ("escape_window", ctypes.c_char_p),
        ("lost_folder", ctypes.c_int),
        ("placed", ctypes.c_int),
    ]


class LibraryNotFoundError(ImportError):
    """No loadable libjqr18t.so (or its kit) was found; the message lists every place tried."""


def _source_tree() -> Optional[Path]:
    # A source checkout keeps the package in python/ and the CMake build in build/ beside it;
    # an installed package has no such tree around it.
    root = Path(__file__).resolve().parent.parent.parent
    return root if (root / "include" / "jqr18t.h").is_file() else None


def named_library() -> Optional[str]:
    """JQR18T_LIBRARY: absolute since the package was imported, or a bare name for the loader
    to find."""
    return os.environ.get(LIBRARY_VARIABLE) or None


def _candidates(soname: str, build_name: str) -> list[tuple[str, str]]:
    """(what, name for dlopen) in the order they are tried."""
    tree = _source_tree()
    found = []
    if tree is not None:
        built = tree / "build" / build_name
        found.append((f"the build tree: {built}", str(built)))
    found.append((f"the installed library: {soname}", soname))
    # cmake --install's default prefix, before ldconfig has put it in the loader's cache.
    local = Path("/usr/local/lib") / soname
    if local.exists():
        found.append((f"the installed library: {local}", str(local)))
    return found


def _library_candidates() -> list[tuple[str, str]]:
    named = named_library()
    if named:
        return [(f"{LIBRARY_VARIABLE}={named}", named)]
    found = _candidates(_SONAME, "libjqr18t.so")
    system = ctypes.util.find_library("jqr18t")
    if system and system != _SONAME:
        found.append((f"the installed library: {system}", system))
    return found


def _kit_candidates(library: str) -> list[tuple[str, str]]:
    """The kit beside the library that was loaded, else where the library is looked for."""
    found = []
    if "/" in library:
        beside = Path(library).parent / "libjqr18t_kit.so"
        found.append((f"beside the library: {beside}", str(beside)))
    return found + _candidates(_KIT_SONAME, "libjqr18t_kit.so")


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    library.jqrt_create.restype = ctypes.c_void_p
    library.jqrt_create.argtypes = []
    library.jqrt_convert.restype = ctypes.c_int16
    library.jqrt_convert.argtypes = [ctypes.c_void_p, ctypes.POINTER(Request)]
    library.jqrt_cancel.restype = None
    library.jqrt_cancel.argtypes = [ctypes.c_void_p]
    library.jqrt_stop.restype = None
    library.jqrt_stop.argtypes = [ctypes.c_void_p]
    library.jqrt_free.restype = None
    library.jqrt_free.argtypes = [ctypes.c_void_p]
    library.jqrt_input_offset.restype = ctypes.c_uint64
    library.jqrt_input_offset.argtypes = [ctypes.c_void_p]
    return library


_TEXT = [ctypes.c_char_p, ctypes.c_size_t]  # the buffer a text is written into, and its size
_KIT_ROUTINES = {
    "jqrk_message_name": (ctypes.c_size_t, [ctypes.c_char_p] + _TEXT),
    "jqrk_describe_result": (ctypes.c_size_t, [ctypes.c_int, ctypes.POINTER(ResultContext)] + _TEXT),
    "jqrk_exit_status": (ctypes.c_int, [ctypes.c_int]),
    "jqrk_escape_window": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_uint64] + _TEXT),
    "jqrk_default_output": (ctypes.c_size_t, [ctypes.c_char_p] + _TEXT),
    "jqrk_listed_name": (ctypes.c_size_t, [ctypes.c_char_p] + _TEXT),
    "jqrk_option_list": (ctypes.c_int, [ctypes.c_char_p] + _TEXT +
                         [ctypes.POINTER(ctypes.c_size_t)]),
    "jqrk_refused_option": (ctypes.c_size_t, [ctypes.c_char_p] + _TEXT),
    "jqrk_wrong_kind_of_input": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_char_p] + _TEXT),
    "jqrk_wrong_kind_of_copy": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_char_p] + _TEXT),
    "jqrk_same_file": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
    "jqrk_diagnose_open": (ctypes.c_int, [ctypes.c_char_p]),
    "jqrk_diagnose_create": (ctypes.c_int, [ctypes.c_char_p]),
    "jqrk_diagnose_write": (ctypes.c_int, [ctypes.c_char_p]),
    "jqrk_temporary_root": (ctypes.c_size_t, _TEXT),
    "jqrk_reclaim": (ctypes.c_int, [ctypes.c_char_p]),
    "jqrk_reclaim_notice": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_int] + _TEXT),
    "jqrk_set_reclaim_listener": (None, [ReclaimListener]),
    "jqrk_folder_make": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_uint,
                                           ctypes.POINTER(ctypes.c_int)]),
    "jqrk_folder_path": (ctypes.c_char_p, [ctypes.c_void_p]),
    "jqrk_folder_remove": (None, [ctypes.c_void_p]),
    "jqrk_output_new": (ctypes.c_void_p, [ctypes.c_char_p]),
    "jqrk_output_delivery": (ctypes.c_int, [ctypes.c_void_p]),
    "jqrk_output_folder_parent": (ctypes.c_size_t, [ctypes.c_void_p] + _TEXT),
    "jqrk_output_open": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint]),
    "jqrk_output_fd": (ctypes.c_int, [ctypes.c_void_p]),
    "jqrk_output_folder": (ctypes.c_char_p, [ctypes.c_void_p]),
    "jqrk_output_private_path": (ctypes.c_char_p, [ctypes.c_void_p]),
    "jqrk_output_commit": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "jqrk_output_error": (ctypes.c_int, [ctypes.c_void_p]),
    "jqrk_output_message": (ctypes.c_size_t, [ctypes.c_void_p, ctypes.c_char_p] + _TEXT),
    "jqrk_output_free": (None, [ctypes.c_void_p]),
    "jqrk_ready_to_replace": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
    "jqrk_leave_signals_to_host": (None, []),
}


def _declare_kit(kit: ctypes.CDLL) -> ctypes.CDLL:
    for name, (restype, argtypes) in _KIT_ROUTINES.items():
        routine = getattr(kit, name)
        routine.restype = restype
        routine.argtypes = argtypes
    return kit


def _not_found(what: str, tried: list[str]) -> LibraryNotFoundError:
    hint = (f"In this source tree, {_BUILD_COMMAND} builds it into build/"
            if _source_tree() is not None else
            "Install it (cmake --install build in the source tree)")
    # One line, as every failure of the program's is told.
    return LibraryNotFoundError(
        f"cannot load the jqr18t {what}; tried: " + "; ".join(tried) + ". "
        f"{hint}, or set {LIBRARY_VARIABLE} to the path of libjqr18t.so.")


def _load(candidates: list[tuple[str, str]], declare, what: str) -> tuple[ctypes.CDLL, str]:
    tried: list[str] = []
    for place, name in candidates:
        try:
            return declare(ctypes.CDLL(name)), name
        except (OSError, AttributeError) as error:
            tried.append(f"{place}: {error}")
    raise _not_found(what, tried)


def load() -> ctypes.CDLL:
    """The library with its routines declared.

    An explicit JQR18T_LIBRARY is the only place tried when it is set: a caller who names a
    library must not silently get another one.
    """
    return _load(_library_candidates(), _declare, "library")[0]


_loaded: Optional[ctypes.CDLL] = None
_loaded_name = ""
_kit: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The library, loaded on first use so that importing the package never fails."""
    global _loaded, _loaded_name
    if _loaded is None:
        _loaded, _loaded_name = _load(_library_candidates(), _declare, "library")
    return _loaded


def kit() -> ctypes.CDLL:
    """The kit, loaded on first use from beside the library (which is loaded first)."""
    global _kit
    if _kit is None:
        library()
        loaded, _ = _load(_kit_candidates(_loaded_name), _declare_kit, "kit")
        # The package's own handlers see every signal: a wait in the kit ends at one, and the
        # package acts on it.
        loaded.jqrk_leave_signals_to_host()
        _kit = loaded
    return _kit

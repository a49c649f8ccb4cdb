"""One conversion through a conversion object of the library: the input handed over through a
link in a private folder, the output put at its destination only when the document was
converted (renamed into place from a private folder beside it, or written through to a device,
a pipe or a file that cannot be replaced), as `jqr18t convert` does."""
from __future__ import annotations

import ctypes
import os
import stat
import sys
import threading
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Union

from . import _interrupts, _kit, _library, _private
from .errors import CONVERTED, Code, Context, ConversionError, DroppedInputWarning, ExitStatus, \
    describe, error_for

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Progress = Callable[[int], Optional[bool]]

_LINKED_INPUT = b"JQR99INT.TMP"
_PRIVATE_OUTPUT = b"out.dif"
_LINKED_LIST = b"EXCEPT.LST"
_DEFAULT_LIST = b"EXCEPT.LST"
_CANCEL = -1


@dataclass(frozen=True)
class Result:
    """A converted document: where it is, and the result code (0, or 12 when input was dropped)."""

    output: Path
    code: int

    @property
    def dropped_input(self) -> bool:
        """True when the filter dropped some input (result 12); the output is complete otherwise."""
        return self.code == Code.CONVERTED_WARNINGS


@dataclass
class _Options:
    """The checked options of one run, as bytes for the library."""

    extra: bytes = b""             # the option text, before a list path is settled
    list_path: Optional[bytes] = None  # the exception list the run writes, as the caller named it
    version_text: bytes = b""
    progress: Optional[Progress] = None


def _path_bytes(value: object, what: str) -> bytes:
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} must be a str, bytes or os.PathLike, not {type(value).__name__}")
    path = os.fsencode(value)
    if not path:
        raise ValueError(f"{what} is empty")
    if b"\0" in path:
        raise ValueError(f"{what} contains a NUL byte")
    return path


def _text_bytes(value: object, what: str) -> bytes:
    if not isinstance(value, (str, bytes)):
        raise TypeError(f"{what} must be a str or bytes, not {type(value).__name__}")
    text = os.fsencode(value)
    if b"\0" in text:
        raise ValueError(f"{what} contains a NUL byte")
    return text


def check_options(mark: bool = False, list_file: Optional[PathArg] = None,
                  option: Optional[Union[str, bytes]] = None,
                  version_text: Optional[Union[str, bytes]] = None,
                  progress: Optional[Progress] = None) -> _Options:
    """The options of convert() checked and encoded; TypeError or ValueError for a bad one."""
    if not isinstance(mark, bool):
        raise TypeError(f"mark must be a bool, not {type(mark).__name__}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, not {type(progress).__name__}")
    if sum((mark, list_file is not None, option is not None)) > 1:
        raise ValueError("give at most one of mark, list_file and option")
    checked = _Options(progress=progress)
    if version_text is not None:
        checked.version_text = _text_bytes(version_text, "version_text")
    if mark:
        checked.extra = b"/PC"
    elif list_file is not None:
        checked.list_path = _path_bytes(list_file, "list_file")
    elif option is not None:
        checked.extra = _text_bytes(option, "option")
        refused = _kit.refused_option(checked.extra)
        if refused:
            raise ValueError(refused)
        # An empty path is the filter's to refuse.
        checked.list_path = _kit.option_list(checked.extra) or None
    return checked


def default_output(src: bytes) -> bytes:
    """src with the extension of its last component replaced by .dif, as `jqr18t convert` does."""
    return _kit.default_output(src)


def check_paths(src: PathArg, dst: Optional[PathArg]) -> tuple[bytes, bytes]:
    source = _path_bytes(src, "src")
    target = default_output(source) if dst is None else _path_bytes(dst, "dst")
    if os.path.isdir(source):
        raise ValueError(f"src {os.fsdecode(source)!r} is a directory; name a file")
    if _kit.same_file(source, target):
        raise ValueError(f"the output {os.fsdecode(target)!r} is the input file; name another "
                         "output")
    wrong = _kit.wrong_kind_of_input(source, "")
    if wrong:
        raise ValueError(wrong)
    return source, target


def _not_regular(path: bytes, shown: str) -> str:
    """The message for an input that is not a regular file (a pipe, a device, /dev/zero),
    which the filter cannot read; empty for any other."""
    try:
        info = os.stat(path)
    except OSError:
        return ""  # the filter says what is wrong
    if stat.S_ISREG(info.st_mode):
        return ""
    return (describe(Code.CANNOT_OPEN, Context(shown, "")) + ": not a regular file (read the "
            "document yourself and convert it with convert_bytes)")


def read_input(path: bytes, shown: str) -> bytes:
    """The whole of the intermediate file at path, for a conversion elsewhere; ConversionError
    for one that cannot be read, or is not a regular file (whose reading might never end)."""
    try:
        with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb") as file:
            if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                raise ConversionError(Code.CANNOT_OPEN, _not_regular(path, shown) or
                                      describe(Code.CANNOT_OPEN, Context(shown, "")), shown)
            return file.read()
    except OSError as error:
        context = Context(shown, "", reason=error.errno or 0)
        raise ConversionError(Code.CANNOT_OPEN, describe(Code.CANNOT_OPEN, context),
                              shown) from error


@dataclass
class _Run:
    """One conversion in progress: its files, and what the callback saw."""

    source: bytes
    target: bytes
    options: _Options
    shown_input: str
    shown_output: str
    # A run whose input and output lie in this private folder already (a document held in
    # memory); None: the output is put at `target` as the shell's `>` would write it.
    inside: Optional[_private.PrivateFolder] = None
    # The folders this process has reclaimed already, not to be searched again for each
    # document of a set; None: reclaimed before every private folder is made.
    reclaimed: Optional[set[bytes]] = None
    # The name the exception list gives the output; empty: the name of `target`.
    listed: bytes = b""
    work: bytes = b""               # the private folder the filter runs in
    private: bytes = b""            # the file the filter writes
    delivery: str = "replace"       # how the output reaches its path
    list_shown: str = ""
    lost_folder: bool = False       # a relative list path, and the current folder is gone
    reason: int = 0                 # an errno found on the way
    message: str = ""               # a failure of the binding's own, told in its own words
    raised: Optional[BaseException] = None
    stopped: bool = False           # the callback asked to cancel
    cancel_requested: Callable[[], bool] = lambda: False  # the converter's cancel()
    interrupted: bool = False       # Ctrl-C (or SIGTERM) came during the run
    offset: Optional[int] = None    # where a malformed escape's ESC stands in the input
    window: str = ""                # and the bytes around it, for the message

    def context(self, cancelled: bool) -> Context:
        return Context(self.shown_input, self.shown_output, self.list_shown, self.reason,
                       cancelled, delivery=self.delivery, offset=self.offset,
                       window=self.window, lost_folder=self.lost_folder)


class Converter:
    """A conversion object of the library: converts documents one after another.

    Each thread that converts at the same time as others needs its own converter (the module's
    convert() makes one per call). The exception list path and the version text an option sets
    stay in force for the later conversions of the same converter, as they do in the library.
    cancel() may be called from any thread.
    """

    def __init__(self) -> None:
        self._library = _library.library()
        handle = self._library.jqrt_create()
        if not handle:
            raise MemoryError("the jqr18t library cannot create a conversion object")
        self._handle: Optional[int] = handle
        self._cancelled = False
        self._lock = threading.Lock()  # held for the length of a conversion
        # Held while the handle is freed, and by cancel() while it uses it from another thread;
        # reentrant, for a cancel from a signal handler that lands in cancel() itself.
        self._handle_lock = threading.RLock()

    def close(self) -> None:
        """Releases the conversion object; the converter cannot be used afterwards."""
        with self._lock, self._handle_lock:
            if self._handle is not None:
                self._library.jqrt_free(self._handle)
                self._handle = None

    def __enter__(self) -> "Converter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self._library.jqrt_free(self._handle)

    def cancel(self) -> None:
        """Ends the running conversion at once as cancelled (or the next one, when none is
        running).

        The run stops at its next read, however large its input, cleans up, and raises
        ConversionCancelled, leaving no output and keeping its input, whatever the filter was
        heading for.
        """
        self._cancelled = True
        with self._handle_lock:
            if self._handle is not None:
                self._library.jqrt_stop(self._handle)

    def convert(self, src: PathArg, dst: Optional[PathArg] = None, *, mark: bool = False,
                list_file: Optional[PathArg] = None, option: Optional[Union[str, bytes]] = None,
                version_text: Optional[Union[str, bytes]] = None,
                progress: Optional[Progress] = None) -> Result:
        """Converts the file src into dst; see jqr18t.convert."""
        options = check_options(mark, list_file, option, version_text, progress)
        source, target = check_paths(src, dst)
        run = _Run(source, target, options, os.fsdecode(source), os.fsdecode(target))
        with _interrupts.guarded():
            return self._convert(run)

    def convert_bytes(self, data: Union[bytes, bytearray, memoryview], *, mark: bool = False,
                      list_file: Optional[PathArg] = None,
                      option: Optional[Union[str, bytes]] = None,
                      version_text: Optional[Union[str, bytes]] = None,
                      progress: Optional[Progress] = None) -> bytes:
        """Converts a document held in memory; see jqr18t.convert_bytes."""
        try:  # any object of bytes: bytes, bytearray, memoryview, array.array, mmap
            data = memoryview(data).cast("B")
        except TypeError:
            raise TypeError(f"data must be bytes-like, not {type(data).__name__}") from None
        options = check_options(mark, list_file, option, version_text, progress)
        # Guarded from before the folder is made until it is gone: Ctrl-C at any moment
        # leaves nothing, and is raised once the folder is removed.
        with _interrupts.guarded(), _temporary_folder() as folder:
            source = folder.file(b"in.int")
            target = folder.file(_PRIVATE_OUTPUT)
            _write_private_copy(source, data, folder.path)
            wrong = _kit.wrong_kind_of_copy(source, "the document in memory")
            if wrong:
                raise ValueError(wrong)
            self._convert(_Run(source, target, options, "the document in memory",
                               "the converted document", inside=folder))
            with open(target, "rb") as file:
                return file.read()

    def _convert(self, run: _Run, warn: bool = True) -> Result:
        if not self._lock.acquire(blocking=False):
            raise ConversionError(Code.BUSY, describe(Code.BUSY, run.context(False)),
                                  run.shown_input, run.shown_output)
        try:
            if self._handle is None:
                raise ValueError("the converter is closed")
            run.cancel_requested = lambda: self._cancelled
            # A cancel that came before the run began is one too: nothing is started.
            code = Code.ABORTED if self._cancelled else \
                _convert_in_private(self._library, self._handle, run)
            cancelled = self._cancelled or run.stopped
            self._cancelled = False
        finally:
            self._lock.release()
        return _outcome(code, run, cancelled, warn)


def _inside(module: str) -> bool:
    return module == __package__ or module.startswith(f"{__package__}.")


_COPY_CHUNK = 16 << 20  # between two pieces, an interrupt that came is raised


def _write_private_copy(path: bytes, data: Union[bytes, bytearray, memoryview],
                        folder: bytes) -> None:
    guard = _interrupts.current()
    view = memoryview(data)
    try:
        with open(path, "wb") as file:
            for start in range(0, len(view), _COPY_CHUNK):
                file.write(view[start:start + _COPY_CHUNK])
                guard.check()
    except OSError as error:
        raise ConversionError(
            Code.WRITE_ERROR,
            f"cannot copy the document into the private folder '{os.fsdecode(folder)}': "
            f"{error.strerror} (point TMPDIR elsewhere)") from error


def _caller_depth() -> int:
    """The stack level of the first caller outside this package, for a warning to name it."""
    frame = sys._getframe(1)
    depth = 1
    while frame.f_back is not None and _inside(frame.f_globals.get("__name__", "")):
        frame = frame.f_back
        depth += 1
    return depth


def _outcome(code: int, run: _Run, cancelled: bool, warn: bool = True) -> Result:
    if run.interrupted:
        raise KeyboardInterrupt
    if run.raised is not None:
        raise run.raised
    if code in CONVERTED:
        if code == Code.CONVERTED_WARNINGS and warn:
            warnings.warn(DroppedInputWarning(describe(code, run.context(False))),
                          stacklevel=_caller_depth())
        return Result(Path(os.fsdecode(run.target)), code)
    error = error_for(code, run.context(cancelled and code == Code.ABORTED))
    if run.message:
        error = type(error)(code, run.message, error.input, error.output)
    raise error


_DELIVERIES = {_kit.REPLACE: "replace", _kit.OVERWRITE: "overwrite", _kit.STREAM: "stream"}


class _OutputFailure(Exception):
    """An output that could not be readied or put in place: the result code and its line."""

    def __init__(self, code: int, message: str, reason: int) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.reason = reason


def open_output(target: bytes, reclaimed: Optional[set[bytes]], staged: bool,
                shown: bytes) -> _kit.Output:
    """The output readied by the kit, as the program readies it; _OutputFailure when it cannot
    be. `reclaimed`: the folders this process has reclaimed already, searched once each; None
    to reclaim wherever a private folder is made (and log what was removed). A signal that
    ends a wait (for a FIFO's reader) lets its handler run: Ctrl-C raises KeyboardInterrupt,
    any other signal has the output tried again. `shown` names the output in a message."""
    while True:
        output = _kit.Output(target)
        flags = _kit.STAGED if staged else 0
        if reclaimed is not None:
            parent = output.folder_parent()
            if parent and parent not in reclaimed:
                _kit.reclaim(parent)
                reclaimed.add(parent)
            flags |= _kit.NO_RECLAIM
        # Waiting for a FIFO's reader, Ctrl-C raises at once.
        with _interrupts.current().raising():
            code = output.open(flags)
        if code == 0:
            return output
        message, reason = output.message(shown), output.error
        output.close()
        if not _kit.interrupted(code):
            raise _OutputFailure(code, message, reason)


def _commit(output: _kit.Output, shown: bytes) -> None:
    # A stream's reader may take its time: Ctrl-C while it does raises at once.
    with _interrupts.current().raising():
        code = output.commit()
    if code != 0:
        raise _OutputFailure(Code.WRITE_ERROR, output.message(shown), output.error)


def _convert_in_private(library: ctypes.CDLL, handle: int, run: _Run) -> int:
    """The run from its private folder to the output in place; the result code."""
    if run.inside is not None:
        run.work = run.inside.path
        run.private = run.target
        return _filter(library, handle, run, run.source)
    run.message = _not_regular(run.source, run.shown_input)
    if run.message:
        return Code.CANNOT_OPEN
    try:
        output = open_output(run.target, run.reclaimed, True, os.fsencode(run.shown_output))
    except _OutputFailure as failure:
        run.message = failure.message
        run.reason = failure.reason
        return failure.code
    try:
        return _convert_to(output, library, handle, run)
    finally:
        output.close()


def _convert_to(output: _kit.Output, library: ctypes.CDLL, handle: int, run: _Run) -> int:
    run.delivery = _DELIVERIES[output.delivery]
    run.work = output.folder
    # The filter creates its spill files beside the file it reads: a link in the private
    # folder keeps them out of the input's folder, which need not be writable.
    intermediate = os.path.join(run.work, _LINKED_INPUT)
    try:
        os.symlink(os.path.abspath(run.source), intermediate)
    except OSError as error:
        run.message = (f"cannot link the input in the private directory "
                       f"'{os.fsdecode(run.work)}': {error.strerror}")
        return Code.CANNOT_OPEN
    run.private = output.private_path
    code = _filter(library, handle, run, intermediate)
    if code in CONVERTED:
        try:
            _commit(output, os.fsencode(run.shown_output))
        except _OutputFailure as failure:
            run.message = failure.message
            run.reason = failure.reason
            return failure.code
    return code


def _filter(library: ctypes.CDLL, handle: int, run: _Run, intermediate: bytes) -> int:
    def interrupted() -> None:
        run.interrupted = True
        library.jqrt_stop(handle)

    # Ctrl-C on the main thread stops the run at once: Python's own handler would raise inside
    # the progress callback, where ctypes can only print the exception and drop it.
    with _interrupts.current().cancelling(interrupted):
        code = _run_filter(library, handle, run, intermediate, lambda: library.jqrt_stop(handle))
    if run.interrupted or run.stopped or run.raised is not None or run.cancel_requested():
        return Code.ABORTED  # a cancel asked for is a cancel, whatever the filter came to
    if code == Code.CANNOT_OPEN and not run.reason:
        run.reason = _kit.diagnose_open(run.source)
    # The filter tells only that a write failed: a full disk is named.
    failed_write = code == Code.WRITE_ERROR or (code == Code.ABORTED and not run.stopped)
    if failed_write and not run.reason and run.raised is None:
        run.reason = _kit.diagnose_write(run.work)
    return code


def _temporary_folder(reclaimed: Optional[set[bytes]] = None) -> _private.PrivateFolder:
    """A private folder under TMPDIR; ConversionError when none can be made there."""
    try:
        if reclaimed is None:
            return _private.make(None)
        root = _private.temporary_root()
        if root not in reclaimed:
            _private.reclaim(root)
            reclaimed.add(root)
        return _private.make(None, reclaim=False)
    except OSError as error:
        raise ConversionError(Code.CANNOT_CREATE, _no_temporary_folder(error)) from error


def _no_temporary_folder(error: OSError) -> str:
    where = error.filename if error.filename else "TMPDIR"
    return f"cannot create a private directory in '{where}': {error.strerror}"


def _extra_option(run: _Run) -> bytes:
    """The option text, its list path made safe to hand over; the list named for messages."""
    options = run.options
    extra = options.extra
    path = options.list_path
    if path is None:
        return extra
    directory = path.endswith(b"/")
    run.list_shown = os.fsdecode(path + _DEFAULT_LIST if directory else path)
    try:
        path = os.path.abspath(path) + (b"/" if directory else b"")
    except OSError as error:  # the current folder is gone
        run.lost_folder = True
        run.reason = error.errno or 0
        return b""
    # The filter reads a path ending in a backslash as a directory too: a link stands for such
    # a file.
    if path.endswith(b"\\"):
        link = os.path.join(run.work, _LINKED_LIST)
        os.symlink(path, link)
        path = link
    return b"/PE=" + path


def _run_filter(library: ctypes.CDLL, handle: int, run: _Run, intermediate: bytes,
                stop: Callable[[], None]) -> int:
    extra = _extra_option(run)
    if run.lost_folder:
        return Code.LIST_CANNOT_OPEN
    callback = _library.ProgressFunction(_progress_trampoline(run, stop))
    request = _library.Request(
        intermediate_path=intermediate,
        output_path=run.private,
        version_text=run.options.version_text,
        extra_options=extra,
        progress=callback,
        progress_data=None,
        flags=_library.KEEP_INTERMEDIATE,
        # The list names the output by its own name, not the private one, as jqr18t convert does.
        listed_output_path=run.listed or _kit.listed_name(run.target),
    )
    # ctypes releases the GIL for the length of the call; the callback takes it back.
    code = library.jqrt_convert(handle, ctypes.byref(request))
    if code == Code.MALFORMED_ESCAPE:
        # Read through the link the filter read, which it leaves in place after such a run.
        run.offset = library.jqrt_input_offset(handle)
        run.window = _kit.escape_window(intermediate, run.offset)
    if code == Code.LIST_CANNOT_OPEN and run.list_shown:
        run.reason = _kit.diagnose_create(os.fsencode(run.list_shown))
    return code


def _progress_trampoline(run: _Run, stop: Callable[[], None]) -> Callable[[Optional[int], int],
                                                                            int]:
    """The library's callback: the caller's progress, and a stop at once for False, for an
    exception, and for a cancel() that came just before the run began.

    Any exception (KeyboardInterrupt among them) is kept and raised once the run has cleaned up;
    an exception must never pass back into the library.
    """
    progress = run.options.progress

    def report(_data: Optional[int], percent: int) -> int:
        if run.raised is not None or run.stopped or run.cancel_requested():
            stop()
            return _CANCEL
        try:
            if progress is not None and progress(percent) is False:
                run.stopped = True
                stop()
                return _CANCEL
        except BaseException as error:  # noqa: B902 - re-raised after the run
            run.raised = error
            stop()
            return _CANCEL
        return 0

    return report


def convert_for_task(source: bytes, target: bytes, options: _Options, shown_input: str,
                     shown_output: str, reclaimed: Optional[set[bytes]] = None,
                     inside: Optional[_private.PrivateFolder] = None) -> tuple[int, str]:
    """One document of a set: the result code and its message, nothing raised or warned.

    `reclaimed` holds the folders this process has reclaimed for the set already.
    """
    run = _Run(source, target, options, shown_input, shown_output, inside, reclaimed)
    with Converter() as converter:
        return run_for_task(converter, run)


def run_for_task(converter: Converter, run: _Run) -> tuple[int, str]:
    """A run of a set's document on `converter`: the result code and its message, nothing
    raised or warned."""
    try:
        result = converter._convert(run, warn=False)
    except ConversionError as error:
        return error.code, str(error)
    if result.code == Code.OK:
        return Code.OK, ""
    return result.code, describe(result.code, run.context(False))


def place_bytes(data: bytes, target: bytes, shown_input: str, shown_output: str,
                reclaimed: Optional[set[bytes]] = None) -> tuple[int, str]:
    """A converted document held in memory put at `target` as convert() puts its output: the
    result code (0 when it is in place) and the message of a failure."""
    try:
        output = open_output(target, reclaimed, False, os.fsencode(shown_output))
    except _OutputFailure as failure:
        return failure.code, failure.message
    try:
        view = memoryview(data)
        try:
            with _interrupts.current().raising():
                while view:
                    view = view[os.write(output.fd, view):]
        except OSError as error:
            context = Context(shown_input, shown_output, reason=error.errno or 0,
                              delivery=_DELIVERIES[output.delivery])
            return Code.WRITE_ERROR, describe(Code.WRITE_ERROR, context)
        _commit(output, os.fsencode(shown_output))
        return Code.OK, ""
    except _OutputFailure as failure:
        return failure.code, failure.message
    finally:
        output.close()


def convert_bytes_for_task(data: bytes, options: _Options, shown_input: str, shown_output: str,
                           reclaimed: Optional[set[bytes]] = None
                           ) -> tuple[int, str, Optional[bytes]]:
    """A document carried as bytes: the result code, its message and the converted bytes."""
    try:
        folder = _temporary_folder(reclaimed)
    except ConversionError as error:
        return error.code, str(error), None
    with folder:
        source = folder.file(b"in.int")
        target = folder.file(_PRIVATE_OUTPUT)
        try:
            _write_private_copy(source, data, folder.path)
        except ConversionError as error:
            return error.code, str(error), None
        shown = ("standard input" if shown_input == "-" else
                 f"'{_kit.message_name(os.fsencode(shown_input))}'")
        wrong = _kit.wrong_kind_of_copy(source, shown)
        if wrong:  # the notation, or a Navy DIF document: refused as convert refuses them
            return ExitStatus.USAGE, wrong, None
        code, message = convert_for_task(source, target, options, shown_input, shown_output,
                                         reclaimed, folder)
        if code not in CONVERTED:
            return code, message, None
        with open(target, "rb") as file:
            return code, message, file.read()

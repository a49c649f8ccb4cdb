"""One conversion through a conversion object of the library: the input handed over through a
link in a private directory, the output written under a private name beside its destination and
renamed into place only when the document was converted, as `jqr18t convert` does."""
from __future__ import annotations

import ctypes
import errno
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, Optional, Union

from . import _library
from ._notation import escape_window
from .errors import CONVERTED, Code, Context, ConversionError, DroppedInputWarning, describe, \
    error_for

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Progress = Callable[[int], Optional[bool]]

_LINKED_INPUT = b"JQR99INT.TMP"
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
        checked.list_path = _raw_list_path(checked.extra)
    return checked


def _raw_list_path(option: bytes) -> Optional[bytes]:
    """The list an option text beginning with /PE names (the filter reads options in any case)."""
    head = option[:4].upper()
    if head == b"/PE=":
        return option[4:] or None  # an empty path is the filter's to refuse
    return _DEFAULT_LIST if head.startswith(b"/PE") else None


def default_output(src: bytes) -> bytes:
    """src with the extension of its last component replaced by .dif, as `jqr18t convert` does."""
    head, slash, name = src.rpartition(b"/")
    dot = name.rfind(b".")
    if dot > 0:  # a leading dot names a hidden file; it starts no extension
        name = name[:dot]
    return head + slash + name + b".dif"


def _same_file(a: bytes, b: bytes) -> bool:
    if os.path.abspath(a) == os.path.abspath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_paths(src: PathArg, dst: Optional[PathArg]) -> tuple[bytes, bytes]:
    source = _path_bytes(src, "src")
    target = default_output(source) if dst is None else _path_bytes(dst, "dst")
    if os.path.isdir(source):
        raise ValueError(f"src {os.fsdecode(source)!r} is a directory; name a file")
    if _same_file(source, target):
        raise ValueError(f"the output {os.fsdecode(target)!r} is the input file; name another "
                         "output")
    return source, target


def _diagnose_create(path: bytes) -> int:
    """Why path cannot be created, as far as can be told without creating it; 0 if not known."""
    try:
        info = os.stat(path)
    except OSError:
        parent = os.path.dirname(path) or b"."
        try:
            if not stat.S_ISDIR(os.stat(parent).st_mode):
                return errno.ENOTDIR
        except OSError as error:
            return error.errno or 0
        return 0 if os.access(parent, os.W_OK) else errno.EACCES
    if stat.S_ISDIR(info.st_mode):
        return errno.EISDIR
    return 0 if os.access(path, os.W_OK) else errno.EACCES


def _diagnose_open(path: bytes) -> int:
    try:
        with open(path, "rb"):
            return 0
    except OSError as error:
        return error.errno or 0


def _new_file_mode(destination: bytes) -> int:
    """A replaced file keeps its permissions; a new one gets those of any new file."""
    try:
        return stat.S_IMODE(os.stat(destination).st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


@dataclass
class _Run:
    """One conversion in progress: its files, and what the callback saw."""

    source: bytes
    target: bytes
    options: _Options
    shown_input: str
    shown_output: str
    private_prefix: str = ".jqr18t-"
    work_root: Optional[str] = None  # where the private directory goes; None: the temporary one
    work: bytes = b""
    private: bytes = b""            # the output under its private name, until renamed
    list_shown: str = ""
    reason: int = 0                 # an errno found on the way
    raised: Optional[BaseException] = None
    stopped: bool = False           # the callback asked to cancel
    interrupted: bool = False       # Ctrl-C came during the run
    offset: Optional[int] = None    # where a malformed escape's ESC stands in the input
    window: str = ""                # and the bytes around it, for the message

    def context(self, cancelled: bool) -> Context:
        return Context(self.shown_input, self.shown_output, self.list_shown, self.reason,
                       cancelled, self.offset, self.window)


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

    def close(self) -> None:
        """Releases the conversion object; the converter cannot be used afterwards."""
        with self._lock:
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
        """Ends the running conversion as cancelled (or the next one, when none is running).

        The conversion still cleans up: it raises ConversionCancelled and leaves no output.
        """
        self._cancelled = True
        if self._handle is not None:
            self._library.jqrt_cancel(self._handle)

    def convert(self, src: PathArg, dst: Optional[PathArg] = None, *, mark: bool = False,
                list_file: Optional[PathArg] = None, option: Optional[Union[str, bytes]] = None,
                version_text: Optional[Union[str, bytes]] = None,
                progress: Optional[Progress] = None) -> Result:
        """Converts the file src into dst; see jqr18t.convert."""
        options = check_options(mark, list_file, option, version_text, progress)
        source, target = check_paths(src, dst)
        run = _Run(source, target, options, os.fsdecode(source), os.fsdecode(target))
        return self._convert(run)

    def convert_bytes(self, data: Union[bytes, bytearray, memoryview], *, mark: bool = False,
                      list_file: Optional[PathArg] = None,
                      option: Optional[Union[str, bytes]] = None,
                      version_text: Optional[Union[str, bytes]] = None,
                      progress: Optional[Progress] = None) -> bytes:
        """Converts a document held in memory; see jqr18t.convert_bytes."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data must be bytes-like, not {type(data).__name__}")
        options = check_options(mark, list_file, option, version_text, progress)
        folder = tempfile.mkdtemp(prefix="jqr18t-")
        try:
            source = os.path.join(os.fsencode(folder), b"in.int")
            target = os.path.join(os.fsencode(folder), b"out.dif")
            _write_private_copy(source, data, folder)
            self._convert(_Run(source, target, options, "the document in memory",
                               "the converted document"))
            with open(target, "rb") as file:
                return file.read()
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def _convert(self, run: _Run, warn: bool = True) -> Result:
        if not self._lock.acquire(blocking=False):
            raise ConversionError(Code.BUSY, describe(Code.BUSY, run.context(False)),
                                  run.shown_input, run.shown_output)
        try:
            if self._handle is None:
                raise ValueError("the converter is closed")
            with _interrupt_cancels(self, run):
                code = _convert_in_private(self._library, self._handle, run)
            cancelled = self._cancelled or run.stopped
            self._cancelled = False
        finally:
            self._lock.release()
        return _outcome(code, run, cancelled, warn)


def _inside(module: str) -> bool:
    return module == __package__ or module.startswith(f"{__package__}.")


def _write_private_copy(path: bytes, data: Union[bytes, bytearray, memoryview],
                        folder: str) -> None:
    try:
        with open(path, "wb") as file:
            file.write(data)
    except OSError as error:
        raise ConversionError(
            Code.WRITE_ERROR,
            f"cannot copy the document into the private folder {folder!r}: {error.strerror} "
            "(point TMPDIR elsewhere)") from error


def _caller_depth() -> int:
    """The stack level of the first caller outside this package, for a warning to name it."""
    frame = sys._getframe(1)
    depth = 1
    while frame.f_back is not None and _inside(frame.f_globals.get("__name__", "")):
        frame = frame.f_back
        depth += 1
    return depth


@contextmanager
def _interrupt_cancels(converter: Converter, run: _Run) -> Iterator[None]:
    """Ctrl-C during a conversion on the main thread cancels it, then raises KeyboardInterrupt.

    Python's own handler would raise inside the progress callback, where ctypes can only
    print the exception and drop it; a handler the program set itself is left alone.
    """
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield
        return

    def on_interrupt(_signal: int, _frame: object) -> None:
        run.interrupted = True
        converter.cancel()

    previous = signal.signal(signal.SIGINT, on_interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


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
    raise error_for(code, run.context(cancelled and code == Code.ABORTED))


def _convert_in_private(library: ctypes.CDLL, handle: int, run: _Run) -> int:
    """The run from its private directory to the output in place; the result code."""
    try:
        run.work = os.fsencode(tempfile.mkdtemp(prefix="jqr18t-", dir=run.work_root))
        # The filter creates its spill files beside the file it reads: a link in the private
        # directory keeps them out of the input's folder, which need not be writable.
        intermediate = os.path.join(run.work, _LINKED_INPUT)
        os.symlink(os.path.abspath(run.source), intermediate)
        code = _reserve_output(run)
        if code == Code.OK:
            code = _run_filter(library, handle, run, intermediate)
        if code in CONVERTED and run.interrupted:
            code = Code.ABORTED  # who pressed Ctrl-C gets nothing, warnings or not
        elif code in CONVERTED:
            code = _deliver(run, code)
        elif code == Code.CANNOT_OPEN and not run.reason:
            run.reason = _diagnose_open(run.source)
        return code
    finally:
        if run.private:
            _remove(run.private)
        if run.work:
            shutil.rmtree(run.work, ignore_errors=True)


def _remove(path: bytes) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _reserve_output(run: _Run) -> int:
    """The private name beside the destination, created so that no other file can take it."""
    if os.path.isdir(run.target):
        run.reason = errno.EISDIR
        return Code.CANNOT_CREATE
    folder = os.path.dirname(os.path.abspath(run.target))
    try:
        fd, private = tempfile.mkstemp(prefix=os.fsencode(run.private_prefix), dir=folder)
    except OSError as error:
        run.reason = error.errno or 0
        return Code.CANNOT_CREATE
    os.close(fd)
    run.private = private
    return Code.OK


def _extra_option(run: _Run) -> bytes:
    """The option text, its list path made safe to hand over; the list named for messages."""
    options = run.options
    extra = options.extra
    path = options.list_path
    if path is None:
        return extra
    directory = path.endswith(b"/")
    run.list_shown = os.fsdecode(path + _DEFAULT_LIST if directory else path)
    # The filter reads a path ending in a backslash as a directory too: a link stands for such
    # a file.
    if path.endswith(b"\\"):
        link = os.path.join(run.work, _LINKED_LIST)
        os.symlink(os.path.abspath(path), link)
        path = link
    return b"/PE=" + path


def _run_filter(library: ctypes.CDLL, handle: int, run: _Run, intermediate: bytes) -> int:
    extra = _extra_option(run)
    callback = _library.ProgressFunction(_progress_trampoline(run))
    request = _library.Request(
        intermediate_path=intermediate,
        output_path=run.private,
        version_text=run.options.version_text,
        extra_options=extra,
        progress=callback,
        progress_data=None,
        flags=_library.KEEP_INTERMEDIATE,
        # The list names the output by its own name, not the private one, as jqr18t convert does.
        listed_output_path=os.path.basename(run.target),
    )
    # ctypes releases the GIL for the length of the call; the callback takes it back.
    code = library.jqrt_convert(handle, ctypes.byref(request))
    if code == Code.MALFORMED_ESCAPE:
        # Read through the link the filter read, which it leaves in place after such a run.
        run.offset = library.jqrt_input_offset(handle)
        run.window = escape_window(intermediate, run.offset)
    if code == Code.LIST_CANNOT_OPEN and run.list_shown:
        run.reason = _diagnose_create(os.fsencode(run.list_shown))
    return code


def _progress_trampoline(run: _Run) -> Callable[[Optional[int], int], int]:
    """The library's callback: the caller's progress, and a cancel for False or an exception.

    Any exception (KeyboardInterrupt among them) is kept and raised once the run has cleaned up;
    an exception must never pass back into the library.
    """
    progress = run.options.progress

    def report(_data: Optional[int], percent: int) -> int:
        if run.raised is not None or run.stopped:
            return _CANCEL
        try:
            if progress is not None and progress(percent) is False:
                run.stopped = True
                return _CANCEL
        except BaseException as error:  # noqa: B902 - re-raised after the run
            run.raised = error
            return _CANCEL
        return 0

    return report


def _deliver(run: _Run, code: int) -> int:
    """Renames the converted output into place once it has reached the disk."""
    try:
        os.chmod(run.private, _new_file_mode(run.target))
        fd = os.open(run.private, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(run.private, run.target)
    except OSError as error:
        run.reason = error.errno or 0
        return Code.WRITE_ERROR
    run.private = b""
    return code


def convert_for_task(source: bytes, target: bytes, options: _Options, shown_input: str,
                     shown_output: str, private_prefix: str,
                     work_root: Optional[str] = None) -> tuple[int, str]:
    """One document of a set: the result code and its message, nothing raised or warned.

    The output's private name starts with `private_prefix`, and the private directory lies in
    `work_root`, so that whoever runs the set can find what a conversion ended midway (by a
    lost worker) left behind.
    """
    run = _Run(source, target, options, shown_input, shown_output, private_prefix, work_root)
    try:
        with Converter() as converter:
            result = converter._convert(run, warn=False)
    except ConversionError as error:
        return error.code, str(error)
    if result.code == Code.OK:
        return Code.OK, ""
    return result.code, describe(result.code, run.context(False))


def write_into_place(target: bytes, data: bytes, private_prefix: str) -> None:
    """Writes data under a private name beside target, then renames it into place."""
    fd, private = tempfile.mkstemp(prefix=os.fsencode(private_prefix),
                                   dir=os.path.dirname(os.path.abspath(target)))
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
            file.flush()
            os.fchmod(file.fileno(), _new_file_mode(target))
            os.fsync(file.fileno())
        os.rename(private, target)
    except BaseException:
        _remove(private)
        raise


def convert_bytes_for_task(data: bytes, options: _Options, shown_input: str, shown_output: str,
                           work_root: Optional[str] = None) -> tuple[int, str, Optional[bytes]]:
    """A document carried as bytes: the result code, its message and the converted bytes."""
    folder = tempfile.mkdtemp(prefix="jqr18t-", dir=work_root)
    try:
        source = os.path.join(os.fsencode(folder), b"in.int")
        target = os.path.join(os.fsencode(folder), b"out.dif")
        try:
            _write_private_copy(source, data, folder)
        except ConversionError as error:
            return error.code, str(error), None
        code, message = convert_for_task(source, target, options, shown_input, shown_output,
                                         ".jqr18t-", work_root)
        if code not in CONVERTED:
            return code, message, None
        with open(target, "rb") as file:
            return code, message, file.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

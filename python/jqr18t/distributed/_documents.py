"""The documents of a set, read as they are needed: their names from a pattern, a sequence, any
iterable or a list file; the output each one gets; the checks made before a document goes to
the cluster; and the groups they travel in."""
from __future__ import annotations

import errno
import glob
import os
import select
import stat
from collections import deque
from dataclasses import dataclass
from typing import IO, Callable, Iterable, Iterator, Optional, Union

from .. import _interrupts, _kit
from .._convert import PathArg, default_output
from .._pages import page_path
from ..errors import Code, Context, describe

USAGE_ERROR = 64


@dataclass(frozen=True)
class Document:
    index: int
    input: str     # as the caller named it
    output: str    # as the caller named its folder
    source: bytes  # absolute, for workers in other directories
    target: bytes  # absolute
    size: int = 0


@dataclass(frozen=True)
class Refused:
    """A document left out before the cluster sees it: its result code and why."""

    index: int
    input: str
    code: int
    message: str


def quoted(name: Union[str, bytes]) -> str:
    """A file name as a message shows it, quoted as the program quotes it: on one line, and
    told apart from any other name."""
    return "'" + _kit.message_name(os.fsencode(name)) + "'"


def is_pattern(inputs: object) -> bool:
    return isinstance(inputs, (str, bytes, os.PathLike)) and glob.has_magic(os.fsdecode(inputs))


def input_names(inputs: Union[PathArg, Iterable[PathArg]]) -> Iterable[str]:
    """The names of the inputs: one path, the files a glob pattern matches (sorted), or the
    items of an iterable, taken one at a time as they are needed."""
    if isinstance(inputs, (str, bytes, os.PathLike)):
        name = os.fsdecode(inputs)
        return sorted(glob.glob(name)) if glob.has_magic(name) else [name]
    return (name if isinstance(name, EmptyName) else os.fsdecode(name) for name in inputs)


def known_count(inputs: object) -> Optional[int]:
    """How many names the inputs hold, when that is known without reading them."""
    return len(inputs) if hasattr(inputs, "__len__") else None  # type: ignore[arg-type]


@dataclass(frozen=True)
class EmptyName:
    """An empty entry of a list file, refused in its place: a list names files."""

    list: str
    number: int

    def __str__(self) -> str:
        return f"{self.list}:{self.number}"

    @property
    def message(self) -> str:
        return "invalid zero-length file name"


def read_list(stream: IO[bytes], separator: bytes, shown: str) -> "ListNames":
    """The names in a list file, one a line (separator b"\\n") or NUL-separated, read as they
    are needed; an empty entry as an EmptyName."""
    return ListNames(stream, separator, shown)


_LIST_CHUNK = 1 << 16
_LIST_WAIT_SECONDS = 0.2  # between two looks at a stop while a list's writer is silent


class ListNames:
    """The names of a list as its writer gives them: each name as soon as its line is there, so
    that a list on a pipe whose writer is slow (a `find` over a large tree) is converted as it
    comes; ready() tells, without waiting, whether a name can be had at once. While it waits for
    its writer, a stop (Ctrl-C, SIGTERM) ends the wait."""

    def __init__(self, stream: IO[bytes], separator: bytes, shown: str) -> None:
        self.stream = stream
        self.separator = separator
        self.shown = shown
        self.pending = b""
        self.names: deque[bytes] = deque()
        self.number = 0
        self.ended = False
        self.poll: Optional[select.poll] = None
        try:
            self.fd: Optional[int] = stream.fileno()
        except (AttributeError, OSError, ValueError):
            self.fd = None  # a stream of Python's own: what it has at hand is read
        else:
            self.poll = select.poll()
            self.poll.register(self.fd, select.POLLIN)

    def __iter__(self) -> "ListNames":
        return self

    def __next__(self) -> Union[str, EmptyName]:
        while not self.names:
            if self.ended:
                raise StopIteration
            self._wait()
            self._read()
        self.number += 1
        return _listed(self.names.popleft(), self.shown, self.number)

    def ready(self) -> bool:
        if not self.names and not self.ended and self._readable(0):
            self._read()
        return bool(self.names) or self.ended

    def _readable(self, seconds: float) -> bool:
        if self.poll is None:
            return True
        return bool(self.poll.poll(seconds * 1000))  # an end or an error is read too

    def _wait(self) -> None:
        with _interrupts.current().raising():
            while not self._readable(_LIST_WAIT_SECONDS):
                pass

    def _read(self) -> None:
        with _interrupts.current().raising():
            chunk = os.read(self.fd, _LIST_CHUNK) if self.fd is not None else \
                getattr(self.stream, "read1", self.stream.read)(_LIST_CHUNK)
        if not chunk:
            self.ended = True
            if self.pending:
                self.names.append(self.pending)
                self.pending = b""
            return
        *names, self.pending = (self.pending + chunk).split(self.separator)
        self.names.extend(names)


def _listed(name: bytes, shown: str, number: int) -> Union[str, EmptyName]:
    return os.fsdecode(name) if name else EmptyName(shown, number)


def _same_file(source: os.stat_result, target: bytes) -> bool:
    try:
        info = os.stat(target)
    except OSError:
        return False
    return (info.st_dev, info.st_ino) == (source.st_dev, source.st_ino)


class Planner:
    """Turns names into documents, one at a time: each gets OUTPUT_DIR/NAME.dif, and a
    document is refused on its own when its output is its input or another document's output
    (a set whose names are all known up front refuses such a pair before anything runs)."""

    def __init__(self, output_dir: PathArg) -> None:
        self.folder = os.fsencode(output_dir)
        self.absolute_folder = os.path.abspath(self.folder)
        self.seen: set[bytes] = set()
        self.count = 0

    def document(self, name: str) -> Document:
        source = os.fsencode(name)
        target = os.path.join(self.folder, os.path.basename(default_output(source)))
        document = Document(self.count, name, os.fsdecode(target), os.path.abspath(source),
                            os.path.join(self.absolute_folder, os.path.basename(target)))
        self.count += 1
        return document

    def collision(self, document: Document) -> Optional[str]:
        """The message for a second input of the same output name, else None."""
        if document.target in self.seen:
            return (f"two inputs would both be converted to {quoted(document.output)}; "
                    "convert them in separate sets")
        self.seen.add(document.target)
        return None


def present(document: Document, skip_existing: bool, page_kind: Optional[str] = None,
            inputs: frozenset[tuple[int, int]] = frozenset()) -> Union[Document, Refused, None]:
    """The document ready to go, its refusal, or None when it is skipped: an input that is not
    there fails here, as it would on a worker; an output or a page (of `page_kind`) that is the
    input (by its name, a link at either end, or a hard link), or another document's of the
    files in `inputs` (device and inode), is refused as `jqr18t convert` and `jqr18t batch`
    refuse it."""
    if skip_existing and _exists(document.target):
        return None
    try:
        info = os.stat(document.source)
    except OSError as error:
        context = Context(document.input, document.output, reason=error.errno or 0)
        return Refused(document.index, document.input, Code.CANNOT_OPEN,
                       describe(Code.CANNOT_OPEN, context))
    if document.source == document.target or _same_file(info, document.target):
        return Refused(document.index, document.input, USAGE_ERROR,
                       f"the output {quoted(document.output)} is the input file; name another "
                       "output")
    page = page_path(document.target, page_kind) if page_kind is not None else None
    if page is not None and (document.source == page or _same_file(info, page)):
        shown = os.fsdecode(page_path(os.fsencode(document.output), page_kind or ""))
        return Refused(document.index, document.input, USAGE_ERROR,
                       f"the page {quoted(shown)} is the input file; name another output "
                       "directory")
    for written, shown in ((document.target, document.output),
                           (page, os.fsdecode(page_path(os.fsencode(document.output),
                                                        page_kind or "")))):
        if written is not None and _identity(written) in inputs - {_of(info)}:
            return Refused(document.index, document.input, USAGE_ERROR,
                           f"the {'output' if written == document.target else 'page'} "
                           f"{quoted(shown)} is the input file of another document; name another "
                           "output")
    if stat.S_ISDIR(info.st_mode):
        context = Context(document.input, document.output, reason=errno.EISDIR)
        return Refused(document.index, document.input, Code.CANNOT_OPEN,
                       describe(Code.CANNOT_OPEN, context))
    return Document(document.index, document.input, document.output, document.source,
                    document.target, info.st_size if stat.S_ISREG(info.st_mode) else 0)


def _of(info: os.stat_result) -> tuple[int, int]:
    return info.st_dev, info.st_ino


def _identity(path: bytes) -> Optional[tuple[int, int]]:
    """The file `path` leads to, by device and inode; None when there is none."""
    try:
        return _of(os.stat(path))
    except OSError:
        return None


def identities(sources: Iterable[bytes]) -> frozenset[tuple[int, int]]:
    """The files of the inputs that are there, for `present`."""
    return frozenset(i for i in map(_identity, sources) if i is not None)


def _exists(path: bytes) -> bool:
    try:
        os.lstat(path)
    except FileNotFoundError:
        return False
    return True


# ---- Groups ----------------------------------------------------------------------------------

# The work of a document, in bytes: what it takes to convert it beyond its size (the private
# files, the link, the rename) is about that of this many bytes of input.
_DOCUMENT_BYTES = 24 << 10
_FIRST_SECONDS_PER_BYTE = 10e-9  # until the first groups have told the real rate
_GROUP_BYTES = 32 << 20          # a group's documents are held in memory when carried
_GROUP_DOCUMENTS = 4096


class Grouper:
    """Documents put together into groups of about `seconds` of work each, by the rate the
    groups converted so far show; while none has, small groups, so that every worker starts
    at once. A set of known size is cut finer towards its end, so that no worker is left
    converting a large group while the others wait."""

    def __init__(self, seconds: float, workers: int, total: Optional[int]) -> None:
        self.seconds = seconds
        self.workers = max(workers, 1)
        self.total = total
        self.queued = 0
        self.measured_work = 0
        self.measured_documents = 0
        self.measured_seconds = 0.0
        self.waiting: Optional[Document] = None
        # Whether the next document can be had without waiting (a list on a slow pipe may
        # hold none yet): a group is sent with what is there rather than wait for more.
        self.source_ready: Callable[[], bool] = lambda: True

    @staticmethod
    def work(document: Document) -> int:
        return document.size + _DOCUMENT_BYTES

    def learn(self, work: int, documents: int, seconds: float) -> None:
        """What a group converted, and in how long on its worker."""
        self.measured_work += work
        self.measured_documents += documents
        self.measured_seconds += seconds

    def _budget(self) -> float:
        """The work the next group may hold."""
        if self.measured_work and self.measured_seconds > 0:
            budget = self.seconds * self.measured_work / self.measured_seconds
        else:
            budget = self.seconds / 4 / _FIRST_SECONDS_PER_BYTE
        if self.total is not None:
            left = max(self.total - self.queued, 1)
            # No group larger than a share of what is left, so that the last groups end
            # together; but none so small that sending it costs much of its time.
            share = left * self._mean_work() / (self.workers * 3)
            budget = max(min(budget, share), budget / 8)
        return max(min(budget, _GROUP_BYTES), _DOCUMENT_BYTES)

    def _mean_work(self) -> float:
        if self.measured_work and self.measured_documents:
            return self.measured_work / self.measured_documents
        return float(_DOCUMENT_BYTES * 2)

    def ready(self) -> bool:
        """Whether group() can start a group without waiting for the inputs."""
        return self.waiting is not None or self.source_ready()

    def group(self, documents: Iterator[Document]) -> list[Document]:
        """The next group of documents (empty when there are none left): as many as the
        budget takes of those there are; it waits only for the first."""
        budget = self._budget()
        group: list[Document] = []
        work = 0
        while len(group) < _GROUP_DOCUMENTS:
            if group and not self.ready():
                break
            document = self.waiting or next(documents, None)
            self.waiting = None
            if document is None:
                break
            if group and work + self.work(document) > budget:
                self.waiting = document
                break
            group.append(document)
            work += self.work(document)
        self.queued += len(group)
        return group

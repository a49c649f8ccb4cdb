"""jqr18t: intermediate markup documents converted into Navy DIF documents.

    import jqr18t
    result = jqr18t.convert("letter.int")              # writes letter.dif
    dif = jqr18t.convert_bytes(open("letter.int", "rb").read(), mark=True)

A conversion keeps its input, and its output appears only when the document was converted
(written in a private folder beside it and renamed into place; a link is followed to its
target, a device or a pipe is written straight through, and a file in a folder one may not
write is written over in place). A failure raises
ConversionError, whose ``code`` is the filter's result code; a document converted with dropped
input (code 12) gives a DroppedInputWarning. Conversions release the GIL, so threads convert in
parallel. Whole document sets on a Dask cluster: jqr18t.distributed.convert_all.

The library, libjqr18t.so, is found through the environment variable JQR18T_LIBRARY, in the
build tree of a source checkout, or where the system installs libraries.
"""
from __future__ import annotations

from typing import Optional, Union

from ._convert import Converter, PathArg, Progress, Result
from ._library import LibraryNotFoundError
from .errors import (Code, ConversionCancelled, ConversionError, DroppedInputWarning,
                     ExceptionListError, InputError, OutputError)

__all__ = [
    "Code", "ConversionCancelled", "ConversionError", "Converter", "DroppedInputWarning",
    "ExceptionListError", "InputError", "LibraryNotFoundError", "OutputError", "Result",
    "convert", "convert_bytes",
]
__version__ = "0.1.0"  # the project's, as python/pyproject.toml and CMakeLists.txt give it


def __dir__() -> list[str]:
    """The package's own names, without the helpers its annotations import."""
    return sorted(__all__ + ["__version__", "distributed", "errors"])


def convert(src: PathArg, dst: Optional[PathArg] = None, *, mark: bool = False,
            list_file: Optional[PathArg] = None, option: Optional[Union[str, bytes]] = None,
            version_text: Optional[Union[str, bytes]] = None,
            progress: Optional[Progress] = None) -> Result:
    """Converts the intermediate file src into the Navy DIF file dst.

    src and dst are paths (str, bytes or os.PathLike); dst defaults to src with the extension
    .dif. The input is kept. Tokens the filter cannot translate are dropped, unless
    ``mark=True`` marks them inline as <ABC>, or ``list_file`` names a file to list them in (a
    path ending in "/" names a directory: its EXCEPT.LST); ``option`` passes one option text as
    the library takes it ("/PE=PATH", "/PC", ...) instead. ``version_text`` is the version
    text. ``progress`` is called with 0, 2, ..., 100; returning False, or raising, cancels the
    run (the exception is raised again once the run has cleaned up).

    dst is written as the shell's `>` writes it: a symbolic link is followed to its final
    target (the link stays); a device, a FIFO or a socket is opened and written straight
    through; a regular file that may be written in a folder that may not is written over in
    place, which alone is not atomic; anything else is replaced whole by a rename. src must be a
    regular file. Private folders that killed runs left beside dst (or under TMPDIR) are
    removed first, and the count is logged on the "jqr18t" logger.

    Raises TypeError or ValueError for bad arguments before anything runs, and ConversionError
    (InputError, OutputError, ExceptionListError, ConversionCancelled) when the document was
    not converted; nothing is then left at dst. Warns with DroppedInputWarning for code 12.
    """
    with Converter() as converter:
        return converter.convert(src, dst, mark=mark, list_file=list_file, option=option,
                                 version_text=version_text, progress=progress)


def convert_bytes(data: Union[bytes, bytearray, memoryview], *, mark: bool = False,
                  list_file: Optional[PathArg] = None, option: Optional[Union[str, bytes]] = None,
                  version_text: Optional[Union[str, bytes]] = None,
                  progress: Optional[Progress] = None) -> bytes:
    """The Navy DIF document for the intermediate document ``data``.

    Takes the options of convert(). The document passes through a private temporary folder,
    which is removed whatever the outcome.
    """
    with Converter() as converter:
        return converter.convert_bytes(data, mark=mark, list_file=list_file, option=option,
                                       version_text=version_text, progress=progress)

"""Ctrl-C, and SIGTERM where the program made it raise KeyboardInterrupt, during work that
makes and removes private files.

Python raises KeyboardInterrupt between any two steps of the main thread, also in the middle
of a clean-up, which would then leave half a private folder behind. While a guard is in place
an interrupt is held instead, and raised once the guarded work has cleaned up; only stretches
that wait on something outside (a FIFO's reader, a cluster) raise it at once, and the guard
holds every interrupt after that one, so that the clean-up it sets off runs whole. During a
conversion an interrupt cancels it.

Handlers are put in place only on the main thread and only where the program left Python's
own (`signal.default_int_handler`); a program's own handler is left alone.
"""
from __future__ import annotations

import signal
import threading
from contextlib import contextmanager
from typing import Callable, Iterator, Optional

_SIGNALS = (signal.SIGINT, signal.SIGTERM)
_HOLD, _RAISE, _CANCEL = range(3)


class Guard:
    """The interrupts of one guarded call; `pending` once one came."""

    def __init__(self, active: bool) -> None:
        self.active = active
        self.pending = False
        self._mode = _HOLD
        self._cancel: Optional[Callable[[], None]] = None

    def _on_signal(self, _number: int, _frame: object) -> None:
        if self._mode == _RAISE:
            self._mode = _HOLD  # what the exception sets off is not cut short in turn
            self.pending = False
            raise KeyboardInterrupt
        self.pending = True
        if self._mode == _CANCEL and self._cancel is not None:
            self._cancel()

    def check(self) -> None:
        """Raises the interrupt that came meanwhile, if one did."""
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt

    @contextmanager
    def raising(self) -> Iterator[None]:
        """A stretch that waits on something outside: an interrupt raises at once."""
        if not self.active:
            yield
            return
        self.check()
        mode, self._mode = self._mode, _RAISE
        try:
            yield
        finally:
            if self._mode == _RAISE:
                self._mode = mode

    @contextmanager
    def cancelling(self, cancel: Callable[[], None]) -> Iterator[None]:
        """A conversion: an interrupt cancels it, and is raised when the guard ends."""
        mode, self._mode, self._cancel = self._mode, _CANCEL, cancel
        if self.pending:
            cancel()
        try:
            yield
        finally:
            self._mode, self._cancel = mode, None


_current: Optional[Guard] = None


@contextmanager
def guarded() -> Iterator[Guard]:
    """Holds interrupts for the length of the block and raises KeyboardInterrupt after it when
    one came (unless the block raised already). Within a guarded block, the guard in place."""
    global _current
    if threading.current_thread() is not threading.main_thread():
        yield Guard(False)  # signals reach the main thread alone
        return
    if _current is not None:
        yield _current
        return
    guard = Guard(True)
    previous = {}
    for number in _SIGNALS:
        if signal.getsignal(number) is signal.default_int_handler:
            previous[number] = signal.signal(number, guard._on_signal)
    guard.active = bool(previous)
    _current = guard
    try:
        yield guard
    finally:
        _current = None
        for number, handler in previous.items():
            signal.signal(number, handler)
    guard.check()


def current() -> Guard:
    """The main thread's guard in place, or one that guards nothing."""
    if _current is not None and threading.current_thread() is threading.main_thread():
        return _current
    return Guard(False)

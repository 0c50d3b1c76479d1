"""Threads per call: the library reads ZELJPEG_THREADS from the process's
environment at every pass, so a call that wants its own count sets the
variable for as long as it runs.

Every library call of this package holds the setting while it runs: calls
that want the same value (the environment's own, or the same count) run
side by side; a call that wants another value waits until they are done,
sets it and puts the environment back as it found it when the last call of
its value ends. So no call ever sees another's count, and the environment
is never changed while the library reads it from a call of this package.
"""

from __future__ import annotations

import os
import threading
from typing import Optional

NAME = "ZELJPEG_THREADS"
_KEEP = object()  # the environment's own value


class _Setting:
    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._holders = 0
        self._current: object = _KEEP
        self._saved: Optional[str] = None
        self._changed = False
        # A caller of another value is waiting: new callers of the current
        # one wait too, so that it is not starved.
        self._draining = False

    def enter(self, value: object) -> None:
        with self._cond:
            while not (self._holders == 0 or (self._current == value and not self._draining)):
                if self._current != value:
                    self._draining = True
                self._cond.wait()
            if self._holders == 0:
                self._draining = False
                self._current = value
                self._saved = os.environ.get(NAME)
                self._changed = value is not _KEEP and self._saved != value
                if self._changed:
                    os.environ[NAME] = value  # type: ignore[assignment]
            self._holders += 1

    def leave(self) -> None:
        with self._cond:
            self._holders -= 1
            if self._holders == 0:
                if self._changed:
                    if self._saved is None:
                        os.environ.pop(NAME, None)
                    else:
                        os.environ[NAME] = self._saved
                    self._changed = False
                self._current = _KEEP
                self._cond.notify_all()


class _Holding:
    __slots__ = ("_value",)

    def __init__(self, value: object) -> None:
        self._value = value

    def __enter__(self) -> None:
        _setting.enter(self._value)

    def __exit__(self, *exc) -> None:
        _setting.leave()


_setting = _Setting()


def holding(wanted: Optional[str]) -> _Holding:
    """A context in which the library's calls run with ZELJPEG_THREADS at
    `wanted` (the text of a checked count, "auto"), or as the environment
    has it (None)."""
    return _Holding(_KEEP if wanted is None else wanted)

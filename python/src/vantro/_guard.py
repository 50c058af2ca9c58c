"""What Hub and Connection share: argument checks and a handle that is never
used after close, nor closed while another thread's call still uses it."""

from __future__ import annotations

import operator
import threading
import weakref
from collections.abc import Callable
from typing import Any

from . import capi
from .errors import error_from_record


def uint(name: str, value: Any, bits: int) -> int:
    """``value`` as an int of ``bits`` unsigned bits; never truncated."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 0 <= v < (1 << bits):
        raise ValueError(f"{name} must be 0 to {(1 << bits) - 1}, got {v}")
    return v


def as_bytes(name: str, value: Any) -> bytes:
    if isinstance(value, str):
        raise TypeError(f"{name} must be bytes, not str")
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError(f"{name} must be bytes-like, not {type(value).__name__}") from None


class Guarded:
    """A library handle shared by threads.

    Calls register while they use the handle; ``close`` takes the handle away
    at once (later calls pass NULL, which the library refuses with its
    invalid-handle error) and waits for the registered calls to return
    (each is bounded by its own time-out) before it closes the handle.
    """

    _null: Callable[[], Any]

    def __init__(self, lib: capi.Library, handle: Any, closer: Callable[[Any, Any], int]) -> None:
        self._lib = lib
        self._handle = handle
        self._closer = closer
        self._busy = 0
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        # Closes a handle that was dropped without close (no error is raised there).
        self._finalizer = weakref.finalize(self, closer, handle, None)

    @property
    def library(self) -> capi.Library:
        return self._lib

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _call(self, func: Callable[..., int], *args: Any) -> int:
        """``func(handle, *args, ei)``; raises the stored error on failure.

        After close the handle is None, which the library refuses with its
        invalid-handle error.
        """
        # Inline rather than a context manager: this is every call's path.
        lib = self._lib
        ei = lib.thread_ei()
        lock = self._lock
        with lock:
            handle = self._handle
            self._busy += 1
        try:
            result: int = func(handle, *args, ei)
        finally:
            with lock:
                self._busy -= 1
                if self._busy == 0 and self._handle is None:
                    self._cond.notify_all()
        if result < 0:
            raise error_from_record(lib, ei)
        return result

    def close(self) -> None:
        """Close the handle; a second close does nothing."""
        with self._cond:
            handle = self._handle
            if handle is None:
                return
            self._handle = None
            self._cond.wait_for(lambda: self._busy == 0)
        self._finalizer.detach()
        ei = self._lib.thread_ei()
        if self._closer(handle, ei) < 0:
            err = error_from_record(self._lib, ei)
            if self._keep_open_after(err):
                with self._cond:
                    self._handle = handle
                self._finalizer = weakref.finalize(self, self._closer, handle, None)
            raise err

    def _keep_open_after(self, err: Exception) -> bool:
        return False

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

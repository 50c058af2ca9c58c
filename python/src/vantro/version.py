"""Version strings: the library's API version, parsing and compatibility."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Any

from . import capi
from .errors import _encode
from .hub import _resolve

__all__ = ["VersionEntry", "api_version", "parse_version", "is_compatible"]


@dataclass(frozen=True)
class VersionEntry:
    """One entry of a version string, as ``VerParse`` reads it.

    ``major``, ``minor`` and ``third`` are the build numbers where the entry
    has a "Build " text with a version, else its own.
    """

    name: str
    major: int
    minor: int
    third: int
    rest: str


def api_version(*, library: capi.Library | str | None = None) -> str:
    """The library's API version string (``WsnGetApiVer``)."""
    text: bytes = _resolve(library).WsnGetApiVer()
    return text.decode("utf-8", "backslashreplace")


def parse_version(text: str, *, library: capi.Library | str | None = None) -> list[VersionEntry]:
    """Every entry of a version string, in order (``VerParse`` on each).

    An empty string, and the empty text after a final ';', are entries with
    an empty name and numbers 0, as for :func:`is_compatible`.
    """
    lib = _resolve(library)
    raw = _encode(text, "the version string")
    buf = ctypes.create_string_buffer(raw)
    base = ctypes.addressof(buf)
    name_len, major, minor, third, rest_len = (ctypes.c_uint32() for _ in range(5))
    rest = ctypes.POINTER(ctypes.c_char)()

    def offset(ptr: Any) -> int:
        off = (ctypes.cast(ptr, ctypes.c_void_p).value or 0) - base
        if not 0 <= off <= len(raw):
            raise RuntimeError("VerParse returned a pointer outside the string")
        return off

    entries: list[VersionEntry] = []
    start = 0
    while True:
        nxt = lib.VerParse(ctypes.c_char_p(base + start), ctypes.byref(name_len), ctypes.byref(major),
                           ctypes.byref(minor), ctypes.byref(third), ctypes.byref(rest),
                           ctypes.byref(rest_len))
        r = offset(rest)
        entries.append(VersionEntry(
            raw[start:start + name_len.value].decode("utf-8", "backslashreplace"),
            major.value, minor.value, third.value,
            raw[r:r + rest_len.value].decode("utf-8", "backslashreplace")))
        if not nxt:
            return entries
        n = offset(nxt)
        if n <= start:  # every entry moves forward; anything else would loop
            raise RuntimeError("VerParse did not advance")
        start = n


def is_compatible(available: str | None, required: str | None, *,
                  library: capi.Library | str | None = None) -> bool:
    """True when ``available`` satisfies ``required`` (``VerIsCompat``): every
    required entry is matched by an offered one with the same name, the same
    first number and a second number at least as large. None for
    ``required`` is always satisfied; None for ``available`` satisfies
    nothing else."""
    lib = _resolve(library)
    a = _encode(available, "available") if available is not None else None
    r = _encode(required, "required") if required is not None else None
    return bool(lib.VerIsCompat(a, r))

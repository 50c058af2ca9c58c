"""The thin layer: the library's 35 functions with exact ctypes signatures.

Everything the C API can do can be done from here, with the same arguments
and results as in ``VantroDll.h``::

    from vantro import capi
    lib = capi.load_library()
    ei = lib.EiOpen(None, 0)
    hub = lib.HubOpen(None, 0, ei)
    if not hub:
        print(lib.EiGetId(ei).decode(), lib.EiGetMsg(ei).decode())

Handles are distinct pointer types (:class:`EI_ID`, :class:`PCOM_ID`,
:class:`HUB_ID`), so passing one family's handle to another family's call
is a ``ctypes.ArgumentError`` rather than a silent mix-up. The Pythonic
layer (:mod:`vantro.hub`, :mod:`vantro.pcom`) is built on this one.
"""

from __future__ import annotations

import ctypes
import os
import platform
import sys
import threading
from typing import Any

__all__ = [
    "EI_ID", "PCOM_ID", "HUB_ID", "EI_SPECS", "PCOM_SPECS", "HUB_SPECS", "va_list",
    "EI_SPECS_MAGIC", "PCOM_SPECS_MAGIC", "HUB_SPECS_MAGIC", "SIGNATURES",
    "LIBRARY_ENV", "SONAME", "Library", "load_library",
]

EI_SPECS_MAGIC = 0x45492020
PCOM_SPECS_MAGIC = 0x50434F4D
HUB_SPECS_MAGIC = 0x48554220

#: Environment setting that names the shared library to load.
LIBRARY_ENV = "VANTRO_LIBRARY"
#: The shared library's SONAME, found by the dynamic loader's usual search.
SONAME = "libVantroDll_1_X_X.so.1"


class _Handle(ctypes.c_void_p):
    """An opaque handle that accepts only its own type or None as argument."""

    @classmethod
    def from_param(cls, obj: Any) -> Any:
        if obj is None or isinstance(obj, cls):
            return obj
        raise TypeError(f"expected {cls.__name__} or None, got {type(obj).__name__}")

    def __repr__(self) -> str:
        value = self.value
        return f"{type(self).__name__}({'NULL' if value is None else hex(value)})"


class EI_ID(_Handle):
    """Handle of an error information record."""


class PCOM_ID(_Handle):
    """Handle of a packet connection."""


class HUB_ID(_Handle):
    """Handle of an open hub."""


class EI_SPECS(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_uint32)]


class PCOM_SPECS(ctypes.Structure):
    _fields_ = [
        ("magic", ctypes.c_uint32),
        ("usbId", ctypes.c_uint32),
        ("devType", ctypes.c_char_p),
        ("devName", ctypes.c_char_p),
        ("devNum", ctypes.c_uint32),
        ("defTimeout", ctypes.c_uint32),
    ]


class HUB_SPECS(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_uint32)]


def _va_list_type() -> Any:
    # A va_list parameter is a pointer to __va_list_tag on x86-64 (and a char
    # pointer on 32-bit x86); on AArch64 Linux it is a 32-byte struct by value.
    if platform.machine().lower() in ("aarch64", "arm64") and sys.platform != "darwin":
        class AArch64VaList(ctypes.Structure):
            _fields_ = [("stack", ctypes.c_void_p), ("gr_top", ctypes.c_void_p),
                        ("vr_top", ctypes.c_void_p), ("gr_offs", ctypes.c_int),
                        ("vr_offs", ctypes.c_int)]
        return AArch64VaList
    return ctypes.c_void_p


va_list = _va_list_type()

_u8, _u16, _u32, _i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32
_str = ctypes.c_char_p                 # const char * (in), or a const char * result
_buf = ctypes.POINTER(ctypes.c_char)   # char * (out)
_vp = ctypes.c_void_p                  # void *, const void *
_u32p = ctypes.POINTER(ctypes.c_uint32)

#: name -> (restype, argtypes), in the order of VantroDll.h.
SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "EiInitSpecs": (None, [ctypes.POINTER(EI_SPECS), _u32]),
    "EiOpen": (EI_ID, [ctypes.POINTER(EI_SPECS), _u32]),
    "EiClose": (_i32, [EI_ID]),
    # Variadic: values after argFmt must be passed as ctypes objects
    # (c_int, c_char_p), since ctypes cannot promote them itself.
    "EiSet": (None, [EI_ID, _str, _str]),
    "EiSetVa": (None, [EI_ID, _str, _str, va_list]),
    "EiErrIs": (_i32, [EI_ID, _str]),
    "EiGroupIs": (_i32, [EI_ID, _str]),
    "EiGetId": (_str, [EI_ID]),
    "EiGetArgs": (_str, [EI_ID]),
    "EiGetMsg": (_str, [EI_ID]),

    "PComCmdAndReply": (_i32, [PCOM_ID, _u32, _u32, _vp, _u32, _vp, _u32, EI_ID]),
    "PComCmdAndReplyT": (_i32, [PCOM_ID, _u32, _u32, _vp, _u32, _vp, _u32, _u32, EI_ID]),
    "PComCmdAndVarReply": (_i32, [PCOM_ID, _u32, _u32, _vp, _u32, _vp, _u32, EI_ID]),
    "PComCmdAndVarReplyT": (_i32, [PCOM_ID, _u32, _u32, _vp, _u32, _vp, _u32, _u32, EI_ID]),
    "PComSetDefTimeout": (_i32, [PCOM_ID, _u32, EI_ID]),
    "PComInitSpecs": (None, [ctypes.POINTER(PCOM_SPECS), _u32]),
    "PComOpen": (PCOM_ID, [ctypes.POINTER(PCOM_SPECS), _u32, EI_ID]),
    "PComClose": (_i32, [PCOM_ID, EI_ID]),
    "PComGetDevType": (_i32, [PCOM_ID, _u32, _buf, _u32, EI_ID]),
    "PComGetDevName": (_i32, [PCOM_ID, _u32, _buf, _u32, EI_ID]),
    "PComGetDevVer": (_i32, [PCOM_ID, _u32, _buf, _u32, EI_ID]),
    "PComGetDevErr": (_i32, [PCOM_ID, _u32, EI_ID]),

    "HubInitSpecs": (None, [ctypes.POINTER(HUB_SPECS), _u32]),
    "HubOpen": (HUB_ID, [ctypes.POINTER(HUB_SPECS), _u32, EI_ID]),
    "HubClose": (_i32, [HUB_ID, EI_ID]),
    "HubGetVer": (_i32, [HUB_ID, _buf, _u32, EI_ID]),
    "HubGetData": (_i32, [HUB_ID, _vp, _u32, EI_ID]),
    "HubReadReg": (_i32, [HUB_ID, _u16, EI_ID]),
    "HubWriteReg": (_i32, [HUB_ID, _u16, _u8, EI_ID]),
    "HubRssi": (_i32, [HUB_ID, _vp, _u8, _vp, _u32, EI_ID]),
    "HubCal": (_i32, [HUB_ID, _u8, EI_ID]),
    "HubSetConfig": (_i32, [HUB_ID, _vp, _u32, EI_ID]),

    # The result points into verStr, so it is a char pointer, not a copy.
    "VerParse": (_buf, [_str, _u32p, _u32p, _u32p, _u32p, ctypes.POINTER(_buf), _u32p]),
    "VerIsCompat": (_i32, [_str, _str]),
    "WsnGetApiVer": (_str, []),
}


class _ThreadRecord:
    """The calling thread's own error record; closed when the thread ends."""

    def __init__(self, lib: Library) -> None:
        self._close = lib.EiClose
        self.handle: EI_ID = lib.EiOpen(None, 0)
        if not self.handle:
            raise MemoryError("EiOpen could not create an error record")

    def __del__(self) -> None:
        self._close(self.handle)


class _Unchecked:
    """Namespace of the unchecked function objects."""


class Library:
    """The loaded shared library, with every exported function declared.

    Each of the 35 functions is an attribute of the same name (``lib.HubOpen``)
    taking and returning exactly what the C declaration does.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.dll = ctypes.CDLL(path)
        #: The same functions with plain pointers for handles: no Python-level
        #: argument check on each call, for the package's own hot paths, which
        #: pass only handles they made themselves.
        self.unchecked = _Unchecked()
        for name, (restype, argtypes) in SIGNATURES.items():
            func = getattr(self.dll, name)
            func.restype = restype
            func.argtypes = argtypes
            setattr(self, name, func)
            fast = self.dll[name]  # a function object of its own
            fast.restype = restype
            fast.argtypes = tuple(ctypes.c_void_p if isinstance(t, type) and issubclass(t, _Handle) else t
                                  for t in argtypes)
            setattr(self.unchecked, name, fast)
        self._local = threading.local()

    def thread_ei(self) -> EI_ID:
        """The error record of the calling thread, opened on first use.

        Each thread has its own, so errors of concurrent calls never mix.
        """
        try:
            return self._local.ei  # type: ignore[no-any-return]
        except AttributeError:
            rec = self._local.record = _ThreadRecord(self)
            self._local.ei = rec.handle
            return rec.handle

    def thread_buffer(self) -> Any:
        """The calling thread's reply buffer (65535 bytes), made on first use."""
        try:
            return self._local.buffer
        except AttributeError:
            buf = self._local.buffer = ctypes.create_string_buffer(65535)
            return buf

    def __getattr__(self, name: str) -> Any:
        # Only reached for names that are not declared: keep them out of reach.
        raise AttributeError(f"{name!r} is not a function of {SONAME}")

    def __repr__(self) -> str:
        return f"<vantro.capi.Library {self.path!r}>"


_libraries: dict[str, Library] = {}
_libraries_lock = threading.Lock()


def _candidates() -> list[str]:
    env = os.environ.get(LIBRARY_ENV)
    if env:
        return [env]
    if sys.platform == "win32":
        return ["VantroDll_1_X_X.dll", "libVantroDll_1_X_X.dll"]
    return [SONAME, "libVantroDll_1_X_X.so"]


def load_library(path: str | os.PathLike[str] | None = None) -> Library:
    """Load the shared library, once per path.

    ``path`` wins; otherwise the ``VANTRO_LIBRARY`` environment setting;
    otherwise the SONAME, found by the dynamic loader (``LD_LIBRARY_PATH``,
    the loader cache, the system directories).
    """
    tried = [os.fspath(path)] if path is not None else _candidates()
    with _libraries_lock:
        for name in tried:
            if name in _libraries:
                return _libraries[name]
        errors = []
        for name in tried:
            try:
                lib = Library(name)
            except OSError as e:
                errors.append(str(e))
                continue
            _libraries[name] = lib
            return lib
    hint = "" if path is not None else f" (set {LIBRARY_ENV} to the library's path)"
    raise OSError(f"cannot load the VantroDll_1_X_X library{hint}: " + "; ".join(errors))

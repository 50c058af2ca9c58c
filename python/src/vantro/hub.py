"""The hub: open, version, registers, data, RSSI, calibration, configuration."""

from __future__ import annotations

import contextlib
import ctypes
import os
import re
import sys
import warnings
from collections.abc import Iterator

from . import capi, devices
from ._guard import Guarded, as_bytes, uint
from .errors import error_from_record, open_error
from .protocol import HUB_DESCRIPTION, HUB_DEVICE_ADDRESS, HUB_USB_ID, HUB_USB_ID_HEX, MAX_LENGTH

__all__ = ["Hub", "HUB_USB_ID", "HUB_DESCRIPTION", "HUB_DEVICE_ADDRESS"]

_TEXT_BUF = MAX_LENGTH  # the longest reply body the link can carry


def _resolve(library: capi.Library | str | None) -> capi.Library:
    return library if isinstance(library, capi.Library) else capi.load_library(library)


_REMOTE = re.compile(r"(tcp|rfc2217)://[^\s|;]+\Z")
_COM = re.compile(r"(\\\\\.\\)?COM[0-9]+\Z", re.IGNORECASE)


def port_settings(port: str) -> dict[str, str]:
    """The settings that make ``port`` (a path, or a tcp:// or rfc2217://
    URL) the hub's one port, as the client's --port does."""
    if not isinstance(port, str):
        raise TypeError(f"port must be a str, not {type(port).__name__}")
    if any(c in port for c in "|;") or any(ord(c) < 0x20 or ord(c) == 0x7F for c in port):
        raise ValueError(f"port {port!r} must not hold '|', ';' or control characters")
    if _REMOTE.match(port):
        backend = "net"
    elif port.startswith("/") or (sys.platform == "win32" and _COM.match(port)):
        backend = "serial"
    else:
        raise ValueError(f"port {port!r}: expected an absolute path, or a tcp:// or rfc2217:// URL")
    settings = {"VANTRO_BACKENDS": backend, "VANTRO_SERIAL_PORTS": f"{port}|{HUB_USB_ID_HEX}|{HUB_DESCRIPTION}"}
    if backend == "serial":
        settings["VANTRO_SERIAL_SCAN"] = "0"  # that port alone, not a kit the system shows beside it
    return settings


@contextlib.contextmanager
def environment(settings: dict[str, str]) -> Iterator[None]:
    """The process's environment with ``settings``, restored afterwards."""
    with devices.environment_lock:
        saved = {name: os.environ.get(name) for name in settings}
        try:
            os.environ.update(settings)
            yield
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


def _held_places(lib: capi.Library) -> set[str] | None:
    try:
        return {d.place for d in devices.list_devices(library=lib) if d.opened}
    except OSError:
        return None


class Hub(Guarded):
    """An open hub (``HubOpen`` ... ``HubClose``).

    ``Hub()`` finds the hub's bridge, opens it and checks the hub's version;
    it raises the library's error when that fails. Any thread may call the
    methods; each call is one transaction at the connection's default
    time-out (5000 ms), and failures raise the error's class
    (:class:`~vantro.HubLibError`, :class:`~vantro.PComLibError`,
    :class:`~vantro.HubHostInterfaceError`, ...). After :meth:`close`, every
    call raises ``HubLibError`` "HubLibErr.InvalidHubId".

    ``port`` names the hub's port: a path (``/dev/ttyUSB0``, a simulator's
    pseudo-terminal) or, through the net backend, a ``tcp://HOST:PORT`` or
    ``rfc2217://HOST:PORT`` URL. As the client's ``--port`` does, it sets
    ``VANTRO_BACKENDS`` and ``VANTRO_SERIAL_PORTS`` (and, for a path,
    ``VANTRO_SERIAL_SCAN=0``, so that only that port is listed) for the open
    and restores them afterwards; the environment is the whole process's, so
    while a hub opens, other threads see those settings too (the package's
    own opens and listings wait for each other).

    When no port opens, the error is a :class:`~vantro.HubOpenError` (for
    "PComLibErr.CouldNotFindDev" a :class:`~vantro.HubNotFound`) with the
    diagnosis of each candidate port in ``ports`` and the first reason in
    ``reason``: ``PermissionDenied``, ``PortBusy``, ``PortGone``,
    ``RemoteUnavailable`` and ``NoHubListed`` are its classes by reason.

    ``port`` (the attribute) is the place the hub was opened on (None when it
    cannot be told, as when another thread opened a port at the same time);
    the repr names it.

    ``specs`` is an optional :class:`vantro.capi.HUB_SPECS` and ``size`` the
    number of its bytes to use (all of it by default).
    """

    _null = capi.HUB_ID

    def __init__(self, specs: capi.HUB_SPECS | None = None, size: int | None = None, *,
                 port: str | None = None, library: capi.Library | str | None = None) -> None:
        settings = port_settings(port) if port is not None else {}
        lib = _resolve(library)
        if size is None:
            size = ctypes.sizeof(specs) if specs is not None else 0
        size = uint("size", size, 32)
        ei = lib.thread_ei()
        with environment(settings):
            before = _held_places(lib)
            handle = lib.HubOpen(ctypes.byref(specs) if specs is not None else None, size, ei)
            if not handle:
                err = error_from_record(lib, ei)
                raise open_error(err, self._diagnose(lib, port), port)
            after = _held_places(lib) if before is not None else None
        # The entry that this open took: held now, not before.
        taken = sorted(after - before) if after is not None and before is not None else []
        self.port: str | None = taken[0] if len(taken) == 1 else port
        if port is not None and self.port != port:
            # Only the named port is listed, so this is another thread's
            # open seen at the same time, or a library without the setting.
            warnings.warn(f"Hub(port={port!r}) opened the hub at {self.port!r}, which is listed first",
                          RuntimeWarning, stacklevel=2)
        super().__init__(lib, handle, lib.HubClose)
        self._fn = lib.unchecked

    @staticmethod
    def _diagnose(lib: capi.Library, port: str | None) -> list[devices.PortDiagnosis]:
        try:
            found = devices.diagnose_devices(places={port} if port is not None else None, library=lib)
            return found or (devices.diagnose_devices(library=lib) if port is not None else [])
        except OSError:
            return []

    @classmethod
    def open(cls, specs: capi.HUB_SPECS | None = None, size: int | None = None, *,
             port: str | None = None, library: capi.Library | str | None = None) -> Hub:
        """The same as ``Hub(...)``."""
        return cls(specs, size, port=port, library=library)

    def __repr__(self) -> str:
        if self.closed:
            return f"<vantro.Hub closed{f': port {self.port!r}' if self.port else ''}>"
        where = f"port {self.port!r}" if self.port else "port unknown"
        return (f'<vantro.Hub open: {where}, USB ID 0x{HUB_USB_ID:08X} "{HUB_DESCRIPTION}", '
                f"address {HUB_DEVICE_ADDRESS}>")

    def version(self) -> str:
        """The hub's version string (command 123)."""
        buf = self._lib.thread_buffer()
        self._call(self._fn.HubGetVer, buf, _TEXT_BUF)
        return buf.value.decode("utf-8", "backslashreplace")

    def read_reg(self, addr: int) -> int:
        """The value (0-255) of register ``addr`` (0-65535)."""
        # The common case checked cheaply; uint() for the rest and its errors.
        if type(addr) is not int or not 0 <= addr <= 0xFFFF:
            addr = uint("addr", addr, 16)
        return self._call(self._fn.HubReadReg, addr)

    def write_reg(self, addr: int, value: int) -> None:
        """Write ``value`` (0-255) to register ``addr`` (0-65535)."""
        if type(addr) is not int or not 0 <= addr <= 0xFFFF:
            addr = uint("addr", addr, 16)
        if type(value) is not int or not 0 <= value <= 0xFF:
            value = uint("value", value, 8)
        self._call(self._fn.HubWriteReg, addr, value)

    def data(self, size: int = MAX_LENGTH) -> bytes:
        """The hub's data (command 1), at most ``size`` bytes.

        A longer reply is refused with "PComLibErr.ReplyTooBigForBuf" (with
        "PComLibErr.NoBufForReply" for size 0); the hub's data is then lost.
        """
        size = uint("size", size, 32)
        if size == 0:
            self._call(self._fn.HubGetData, None, 0)
            return b""
        # The thread's own buffer, unless a larger one is asked for.
        buf = self._lib.thread_buffer()
        if size > len(buf):
            buf = ctypes.create_string_buffer(size)
        n = self._call(self._fn.HubGetData, buf, size)
        return ctypes.string_at(buf, n)

    def rssi(self, params: bytes, param: int) -> bytes:
        """An RSSI measurement: 3 parameter bytes and the parameter byte in,
        the 2 result bytes out."""
        p = as_bytes("params", params)
        if len(p) != 3:
            raise ValueError(f"params must be 3 bytes, got {len(p)}")
        result = ctypes.create_string_buffer(2)
        self._call(self._fn.HubRssi, p, uint("param", param, 8), result, 2)
        return result.raw

    def cal(self, value: int) -> None:
        """Calibrate with the byte ``value`` (0-255)."""
        self._call(self._fn.HubCal, uint("value", value, 8))

    def set_config(self, config: bytes) -> None:
        """Send the configuration record (0 to 3 bytes; more is refused by
        the library with "HubLibErr.InvalidStructSize" before anything is sent)."""
        c = as_bytes("config", config)
        self._call(self._fn.HubSetConfig, c or None, len(c))

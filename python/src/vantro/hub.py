"""The hub: open, version, registers, data, RSSI, calibration, configuration."""

from __future__ import annotations

import ctypes

from . import capi
from ._guard import Guarded, as_bytes, uint
from .errors import error_from_record

__all__ = ["Hub", "HUB_USB_ID", "HUB_DESCRIPTION", "HUB_DEVICE_ADDRESS"]

#: The hub's bridge: USB ID (vendor << 16 | product) and USB description.
HUB_USB_ID = 0x3A170C42
HUB_DESCRIPTION = "QX4031X Hub"
#: The hub's address on the packet link.
HUB_DEVICE_ADDRESS = 2

_TEXT_BUF = 65535  # the longest reply body the link can carry


def _resolve(library: capi.Library | str | None) -> capi.Library:
    return library if isinstance(library, capi.Library) else capi.load_library(library)


class Hub(Guarded):
    """An open hub (``HubOpen`` ... ``HubClose``).

    ``Hub()`` finds the hub's bridge, opens it and checks the hub's version;
    it raises the library's error when that fails. Any thread may call the
    methods; each call is one transaction at the connection's default
    time-out (5000 ms), and failures raise the error's class
    (:class:`~vantro.HubLibError`, :class:`~vantro.PComLibError`,
    :class:`~vantro.HubHostInterfaceError`, ...). After :meth:`close`, every
    call raises ``HubLibError`` "HubLibErr.InvalidHubId".

    ``specs`` is an optional :class:`vantro.capi.HUB_SPECS` and ``size`` the
    number of its bytes to use (all of it by default).
    """

    _null = capi.HUB_ID

    def __init__(self, specs: capi.HUB_SPECS | None = None, size: int | None = None, *,
                 library: capi.Library | str | None = None) -> None:
        lib = _resolve(library)
        if size is None:
            size = ctypes.sizeof(specs) if specs is not None else 0
        ei = lib.thread_ei()
        handle = lib.HubOpen(ctypes.byref(specs) if specs is not None else None,
                             uint("size", size, 32), ei)
        if not handle:
            raise error_from_record(lib, ei)
        super().__init__(lib, handle, lib.HubClose)

    @classmethod
    def open(cls, specs: capi.HUB_SPECS | None = None, size: int | None = None, *,
             library: capi.Library | str | None = None) -> Hub:
        """The same as ``Hub(...)``."""
        return cls(specs, size, library=library)

    def __repr__(self) -> str:
        if self.closed:
            return "<vantro.Hub closed>"
        return f'<vantro.Hub open: USB ID 0x{HUB_USB_ID:08X} "{HUB_DESCRIPTION}", address {HUB_DEVICE_ADDRESS}>'

    def version(self) -> str:
        """The hub's version string (command 123)."""
        buf = ctypes.create_string_buffer(_TEXT_BUF)
        self._call(self._lib.HubGetVer, buf, _TEXT_BUF)
        return buf.value.decode("utf-8", "backslashreplace")

    def read_reg(self, addr: int) -> int:
        """The value (0-255) of register ``addr`` (0-65535)."""
        return self._call(self._lib.HubReadReg, uint("addr", addr, 16))

    def write_reg(self, addr: int, value: int) -> None:
        """Write ``value`` (0-255) to register ``addr`` (0-65535)."""
        self._call(self._lib.HubWriteReg, uint("addr", addr, 16), uint("value", value, 8))

    def data(self, size: int = 65535) -> bytes:
        """The hub's data (command 1), at most ``size`` bytes.

        A longer reply is refused with "PComLibErr.ReplyTooBigForBuf" (with
        "PComLibErr.NoBufForReply" for size 0); the hub's data is then lost.
        """
        size = uint("size", size, 32)
        buf = ctypes.create_string_buffer(size) if size else None
        n = self._call(self._lib.HubGetData, buf, size)
        return buf.raw[:n] if buf is not None else b""

    def rssi(self, params: bytes, param: int) -> bytes:
        """An RSSI measurement: 3 parameter bytes and the parameter byte in,
        the 2 result bytes out."""
        p = as_bytes("params", params)
        if len(p) != 3:
            raise ValueError(f"params must be 3 bytes, got {len(p)}")
        result = ctypes.create_string_buffer(2)
        self._call(self._lib.HubRssi, p, uint("param", param, 8), result, 2)
        return result.raw

    def cal(self, value: int) -> None:
        """Calibrate with the byte ``value`` (0-255)."""
        self._call(self._lib.HubCal, uint("value", value, 8))

    def set_config(self, config: bytes) -> None:
        """Send the configuration record (0 to 3 bytes; more is refused by
        the library with "HubLibErr.InvalidStructSize" before anything is sent)."""
        c = as_bytes("config", config)
        self._call(self._lib.HubSetConfig, c or None, len(c))

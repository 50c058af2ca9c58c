"""The packet layer: a connection to any device that speaks the hub's packet
protocol, its command/reply transactions and the generic device queries."""

from __future__ import annotations

import ctypes
from collections.abc import Callable

from . import capi
from ._guard import Guarded, as_bytes, uint
from .errors import NOT_SET, VantroError, _encode, error_from_record
from .hub import _resolve
from .protocol import HUB_DEFAULT_TIMEOUT_MS, HUB_DEVICE_ADDRESS, MAX_LENGTH

__all__ = ["Connection"]

_MAX_BODY = MAX_LENGTH


class Connection(Guarded):
    """A packet connection (``PComOpen`` ... ``PComClose``).

    Opens the ``index``-th bridge (from 1) whose USB ID is ``usb_id`` and whose
    USB description is ``description``; with ``name``, only a device whose
    name query (at address 2) answers that name counts. ``timeout`` is the
    connection's default time-out in ms. Failures raise the error's class,
    e.g. :class:`~vantro.PComLibError` "PComLibErr.CouldNotFindDev".
    """

    _null = capi.PCOM_ID

    def __init__(self, usb_id: int, description: str, *, name: str | None = None,
                 index: int = 1, timeout: int = HUB_DEFAULT_TIMEOUT_MS,
                 library: capi.Library | str | None = None) -> None:
        lib = _resolve(library)
        specs = capi.PCOM_SPECS()
        lib.PComInitSpecs(ctypes.byref(specs), ctypes.sizeof(specs))
        # The texts must outlive the call: keep them in locals.
        dev_type = _encode(description, "description")
        dev_name = _encode(name, "name") if name is not None else None
        specs.usbId = uint("usb_id", usb_id, 32)
        specs.devType = dev_type
        specs.devName = dev_name
        specs.devNum = uint("index", index, 32)
        specs.defTimeout = uint("timeout", timeout, 32)
        ei = lib.thread_ei()
        handle = lib.PComOpen(ctypes.byref(specs), ctypes.sizeof(specs), ei)
        if not handle:
            raise error_from_record(lib, ei)
        super().__init__(lib, handle, lib.PComClose)
        self.usb_id, self.description, self.name, self.index = usb_id, description, name, index
        self._timeout = specs.defTimeout

    @classmethod
    def open(cls, usb_id: int, description: str, *, name: str | None = None, index: int = 1,
             timeout: int = HUB_DEFAULT_TIMEOUT_MS, library: capi.Library | str | None = None) -> Connection:
        """The same as ``Connection(...)``."""
        return cls(usb_id, description, name=name, index=index, timeout=timeout, library=library)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        name = f", name={self.name!r}" if self.name is not None else ""
        return (f"<vantro.Connection {state}: USB ID 0x{self.usb_id:08X} {self.description!r}"
                f"{name}, index {self.index}, timeout {self._timeout} ms>")

    def _keep_open_after(self, err: Exception) -> bool:
        # Close gave up waiting for a transaction of another thread: still open.
        return isinstance(err, VantroError) and err.id == "PComLibErr.FailedToWaitForSem"

    @property
    def default_timeout(self) -> int:
        """The default time-out in ms; setting it waits at most the new value."""
        return self._timeout

    @default_timeout.setter
    def default_timeout(self, ms: int) -> None:
        ms = uint("timeout", ms, 32)
        self._call(self._lib.PComSetDefTimeout, ms)
        self._timeout = ms

    def command(self, dev_addr: int, cmd_type: int, data: bytes = b"", *,
                reply_size: int = _MAX_BODY, timeout: int | None = None,
                exact: bool = False) -> bytes:
        """Send one command and return the reply body.

        The device address (0-15), command type (0-124) and length
        (0-65535) are checked by the library. A reply longer than
        ``reply_size`` is refused ("PComLibErr.ReplyTooBigForBuf"); with
        ``exact``, one of any other length than ``reply_size`` is too
        ("PComLibErr.ReplyTooShort"). ``timeout`` (ms) applies to this call
        only, the wait for the connection's lock included; None means the
        default time-out. An error reply raises the device's error.
        """
        d = as_bytes("data", data)
        size = uint("reply_size", reply_size, 32)
        buf = ctypes.create_string_buffer(size) if size else None
        args = [uint("dev_addr", dev_addr, 32), uint("cmd_type", cmd_type, 32),
                d or None, uint("data length", len(d), 32), buf, size]
        lib = self._lib
        if timeout is None:
            func = lib.PComCmdAndReply if exact else lib.PComCmdAndVarReply
        else:
            func = lib.PComCmdAndReplyT if exact else lib.PComCmdAndVarReplyT
            args.append(uint("timeout", timeout, 32))
        n = self._call(func, *args)
        if buf is None:
            return b""
        return buf.raw if exact else buf.raw[:n]

    def _text_query(self, func: Callable[..., int], dev_addr: int) -> str:
        buf = ctypes.create_string_buffer(_MAX_BODY)
        self._call(func, uint("dev_addr", dev_addr, 32), buf, _MAX_BODY)
        return buf.value.decode("utf-8", "backslashreplace")

    def dev_type(self, dev_addr: int = HUB_DEVICE_ADDRESS) -> str:
        """The device's type (command 121)."""
        return self._text_query(self._lib.PComGetDevType, dev_addr)

    def dev_name(self, dev_addr: int = HUB_DEVICE_ADDRESS) -> str:
        """The device's name (command 122)."""
        return self._text_query(self._lib.PComGetDevName, dev_addr)

    def dev_version(self, dev_addr: int = HUB_DEVICE_ADDRESS) -> str:
        """The device's version string (command 123)."""
        return self._text_query(self._lib.PComGetDevVer, dev_addr)

    def dev_error(self, dev_addr: int = HUB_DEVICE_ADDRESS) -> VantroError | None:
        """The error the device holds (command 124), as an exception object
        (not raised), or None when it holds none."""
        ei = self._lib.thread_ei()
        self._call(self._lib.PComGetDevErr, uint("dev_addr", dev_addr, 32))
        err = error_from_record(self._lib, ei)
        return None if err.raw == NOT_SET else err

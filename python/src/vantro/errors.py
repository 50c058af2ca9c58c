"""Errors: exception classes keyed by the error's group, and error records.

Every failure of a call raises the class of its group::

    VantroError                      any error of the library or a device
    ├── HubLibError                  "HubLibErr": the hub layer
    ├── PComLibError                 "PComLibErr": the packet layer
    │   └── HubOpenError             an open that failed on its ports: .ports, .reason
    │       └── HubNotFound          "PComLibErr.CouldNotFindDev" (or ...NamedDev)
    │           ├── NoHubListed      .reason "not-found": no port with the hub's USB ID
    │           ├── PortGone         .reason "gone"
    │           ├── PermissionDenied .reason "permission"
    │           ├── PortBusy         .reason "busy"
    │           └── RemoteUnavailable .reason "remote": refused, unreachable, ...
    │               ├── RemoteBusy   the server said the port is in use
    │               └── RemoteClosed the server closed the connection (.server_said: why)
    └── DeviceError                  reported by the device itself
        ├── HubHostInterfaceError    "HubHostInterfaceErr": the hub's host interface
        └── EePromLibError           "EePromLibErr": the hub's EEPROM

An exception carries the identifier (``id``, e.g. "PComLibErr.CouldNotFindDev"),
the readable message (``message``) and the argument list (``arguments``);
``err_is`` and ``group_is`` test it with the library's own match.
"""

from __future__ import annotations

import ctypes
from collections.abc import Sequence
from typing import Any

from . import capi

__all__ = [
    "VantroError", "HubLibError", "PComLibError", "DeviceError", "HubOpenError", "HubNotFound",
    "NoHubListed", "PortGone", "PermissionDenied", "PortBusy", "RemoteUnavailable", "RemoteBusy",
    "RemoteClosed", "open_error",
    "HubHostInterfaceError", "EePromLibError", "ErrorInfo",
    "NOT_INITIALIZED", "NOT_SET",
]

NOT_INITIALIZED = "[No error information is available (not initialized).]"
NOT_SET = "[No error information is available (not set).]"


def _decode(raw: bytes | None) -> str:
    # Device texts are bytes: keep undecodable ones visible rather than fail.
    return (raw or b"").decode("utf-8", "backslashreplace")


def _encode(text: str | bytes, what: str) -> bytes:
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise ValueError(f"{what} must not contain a NUL character")
    return data


class VantroError(Exception):
    """A failure reported by the library, with the error as it was stored.

    ``raw`` is the identifier-and-template (``EiGetId``), ``id`` the identifier
    before its colon, ``group`` the identifier's group, ``template`` the
    message template, ``arguments`` the argument list and ``message`` the
    readable message (``EiGetMsg``).
    """

    #: The group this class stands for (None: any other).
    group_name: str | None = None

    def __init__(self, raw: str, arguments: Sequence[str] = (), message: str | None = None) -> None:
        self.raw = raw
        self.arguments = list(arguments)
        colon = raw.find(":")
        self.id = raw[:colon] if colon >= 0 else ""
        dot = self.id.rfind(".")
        self.group = self.id[:dot] if dot > 0 else ""
        self.template = raw[colon + 1:].lstrip(" ") if colon >= 0 else raw
        self.message = self.template if message is None else message
        super().__init__(raw, self.arguments, self.message)

    def __str__(self) -> str:
        return f"{self.id}: {self.message}" if self.id else self.message

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(id={self.id!r}, message={self.message!r}, "
                f"arguments={self.arguments!r})")

    def __reduce__(self) -> Any:
        return (type(self), (self.raw, self.arguments, self.message))

    def err_is(self, err: str, *, library: capi.Library | None = None) -> bool:
        """True when this is the error ``err`` (an identifier, or a whole
        identifier-and-template), by the library's ``EiErrIs``."""
        with self._record(library) as ei:
            return ei.err_is(err)

    def group_is(self, group: str, *, library: capi.Library | None = None) -> bool:
        """True when this error belongs to ``group``, by ``EiGroupIs``."""
        with self._record(library) as ei:
            return ei.group_is(group)

    def _record(self, library: capi.Library | None) -> ErrorInfo:
        ei = ErrorInfo(library=library)
        ei.set(self.raw, *self.arguments)
        return ei


class HubLibError(VantroError):
    """An error of the library's hub layer (group "HubLibErr")."""
    group_name = "HubLibErr"


class PComLibError(VantroError):
    """An error of the library's packet layer (group "PComLibErr")."""
    group_name = "PComLibErr"


class HubOpenError(PComLibError):
    """An open that failed on its ports, with each candidate port's diagnosis.

    ``ports`` is a list of :class:`vantro.PortDiagnosis`, one per listed port
    with the hub's USB ID (only the named one with ``Hub(port=...)``), and
    ``reason`` the first port's reason that is not "none": "not-found" when no
    port was listed, "gone", "permission", "busy", "latency", "remote",
    "other-description", "cannot-open", or "none" when nothing was found
    against the ports. ``port`` is the port that was asked for, or None. The
    diagnosis is also in the exception's notes, shown with a traceback.
    """

    reason_name: str | None = None

    def __init__(self, raw: str, arguments: Sequence[str] = (), message: str | None = None,
                 ports: Sequence[Any] = (), port: str | None = None) -> None:
        super().__init__(raw, arguments, message)
        self.ports = list(ports)
        self.port = port
        self.reason = self.reason_of(self.ports)
        for d in self.ports:
            self.add_note(str(d))
        if not self.ports:
            self.add_note(f"no port with the hub's USB ID is listed{f' at {port}' if port else ''}: plug the kit "
                          "in and see vantro.list_devices(), or name a port with Hub(port=...)")

    @staticmethod
    def reason_of(ports: Sequence[Any]) -> str:
        if not ports:
            return "not-found"
        return next((d.reason for d in ports if d.reason != "none"), "none")

    def __reduce__(self) -> Any:
        return (type(self), (self.raw, self.arguments, self.message, self.ports, self.port))


class HubNotFound(HubOpenError):
    """No port with the hub opened ("PComLibErr.CouldNotFindDev" or
    "PComLibErr.CouldNotFindNamedDev")."""


class NoHubListed(HubNotFound):
    """No port with the hub's USB ID is listed (``reason`` "not-found")."""
    reason_name = "not-found"


class PortGone(HubNotFound):
    """The port is listed but not there (``reason`` "gone")."""
    reason_name = "gone"


class PermissionDenied(HubNotFound):
    """This user may not open the port (``reason`` "permission"): see the
    diagnosis' owner, group, mode and fix."""
    reason_name = "permission"


class PortBusy(HubNotFound):
    """Another program holds the port (``reason`` "busy"): see the
    diagnosis' holder_pid and holder_program."""
    reason_name = "busy"


class RemoteUnavailable(HubNotFound):
    """The remote port could not be used (``reason`` "remote"): refused, no
    answer, or, as the subclasses below, the server took the connection and
    closed it; the diagnosis' ``problem`` tells which.

    A raw ``tcp://`` server's refusal text reaches the link as if the hub had
    sent it, so that open fails with the link's error (such as
    "PComLibErr.FailedFtRead"), yet is raised as the subclass its diagnosis
    names."""
    reason_name = "remote"

    @property
    def server_said(self) -> str | None:
        """What the server wrote before it closed (escaped, bounded), or None."""
        return next((d.server_said for d in self.ports if getattr(d, "server_said", None)), None)


class RemoteBusy(RemoteUnavailable):
    """The server said that the port is in use by another client (problem
    REMOTE_BUSY; ``server_said`` quotes it)."""


class RemoteClosed(RemoteUnavailable):
    """The server took the connection and closed it: without a word (problem
    REMOTE_CLOSED) or saying another reason (REMOTE_REJECTED, in
    ``server_said``)."""


#: The diagnosis' problem names that make a remote open's class.
_REMOTE_BY_PROBLEM: dict[str, type[HubOpenError]] = {
    "remote-busy": RemoteBusy, "remote-closed": RemoteClosed, "remote-rejected": RemoteClosed}


def _remote_class(ports: Sequence[Any]) -> type[HubOpenError] | None:
    return next((_REMOTE_BY_PROBLEM[name] for d in ports
                 if (name := getattr(d, "problem_name", None)) in _REMOTE_BY_PROBLEM), None)


_NOT_FOUND_IDS = ("PComLibErr.CouldNotFindDev", "PComLibErr.CouldNotFindNamedDev")
#: Open failures that are about the ports, and so come with their diagnosis.
PORT_FAILURE_IDS = _NOT_FOUND_IDS + (
    "PComLibErr.FailedFtSetLatencyTimer", "PComLibErr.FailedFtSetFlowControl",
    "PComLibErr.FailedFtSetTimeouts", "PComLibErr.FailedFtCreateDevInfoList")


def open_error(err: VantroError, ports: Sequence[Any], port: str | None = None) -> VantroError:
    """``err``, a failed open's error, as the HubOpenError class of its
    diagnosis; any other error unchanged, but for a link error with a remote
    server that took the connection and closed it (its text read as the
    hub's)."""
    remote = _remote_class(ports)
    if err.id not in PORT_FAILURE_IDS:
        if remote is None or err.group != "PComLibErr":
            return err
        return remote(err.raw, err.arguments, err.message, ports, port)
    cls: type[HubOpenError] = HubOpenError
    if err.id in _NOT_FOUND_IDS:
        reason = HubOpenError.reason_of(ports)
        cls = next((c for c in _BY_REASON if c.reason_name == reason), HubNotFound)
        if cls is RemoteUnavailable and remote is not None:
            cls = remote
    return cls(err.raw, err.arguments, err.message, ports, port)


class DeviceError(VantroError):
    """An error that a device reported in its reply (a group of the device's)."""


class HubHostInterfaceError(DeviceError):
    """The hub's host interface refused a packet (group "HubHostInterfaceErr")."""
    group_name = "HubHostInterfaceErr"


class EePromLibError(DeviceError):
    """The hub's EEPROM refused a command (group "EePromLibErr")."""
    group_name = "EePromLibErr"


# Shown as vantro.HubLibError and so on in tracebacks, where users catch them.
_BY_REASON = (NoHubListed, PortGone, PermissionDenied, PortBusy, RemoteUnavailable)

for _cls in (VantroError, HubLibError, PComLibError, DeviceError, HubHostInterfaceError, EePromLibError,
             HubOpenError, HubNotFound, *_BY_REASON, RemoteBusy, RemoteClosed):
    _cls.__module__ = "vantro"

_CLASSES: dict[str, type[VantroError]] = {
    cls.group_name: cls
    for cls in (HubLibError, PComLibError, HubHostInterfaceError, EePromLibError)
    if cls.group_name
}


def error_class(group: str) -> type[VantroError]:
    """The exception class of an error group (library groups, known device
    groups, DeviceError for any other device group, VantroError for none)."""
    if not group:
        return VantroError
    return _CLASSES.get(group, DeviceError)


def error_from_record(lib: capi.Library, ei: capi.EI_ID) -> VantroError:
    """The error now stored in ``ei``, as an exception of its group's class."""
    raw = _decode(lib.EiGetId(ei))
    args = _decode(lib.EiGetArgs(ei))
    message = _decode(lib.EiGetMsg(ei))
    if raw in (NOT_SET, NOT_INITIALIZED):
        return VantroError(raw, [], message)
    err = VantroError(raw)
    return error_class(err.group)(raw, args.split("\f") if args else [], message)


class ErrorInfo:
    """An error information record of one's own (``EiOpen`` ... ``EiClose``).

    The Pythonic layer keeps one record per thread by itself; this class is
    for code that passes records to :mod:`vantro.capi` calls or stores
    errors of its own. One thread at a time may use a record.
    """

    def __init__(self, *, library: capi.Library | str | None = None) -> None:
        self._lib = library if isinstance(library, capi.Library) else capi.load_library(library)
        handle = self._lib.EiOpen(None, 0)
        if not handle:
            raise MemoryError("EiOpen could not create an error record")
        self._handle: capi.EI_ID | None = handle

    @property
    def handle(self) -> capi.EI_ID:
        """The record's EI_ID, for :mod:`vantro.capi` calls (NULL once closed)."""
        return self._handle if self._handle is not None else capi.EI_ID()

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Destroy the record; a second close does nothing."""
        if self._handle is not None:
            self._lib.EiClose(self._handle)
            self._handle = None

    def __enter__(self) -> ErrorInfo:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def set(self, raw: str, *arguments: str) -> None:
        """Store an error: its identifier-and-template and its arguments."""
        args = _encode("\f".join(arguments), "arguments")
        self._lib.EiSet(self.handle, _encode(raw, "the error"), b"%s", ctypes.c_char_p(args))

    @property
    def raw(self) -> str:
        """The stored identifier-and-template, or a no-information text."""
        return _decode(self._lib.EiGetId(self.handle))

    @property
    def id(self) -> str:
        """The stored error identifier ("" when none is stored)."""
        return self.error().id

    @property
    def arguments(self) -> list[str]:
        args = _decode(self._lib.EiGetArgs(self.handle))
        return args.split("\f") if args else []

    @property
    def message(self) -> str:
        return _decode(self._lib.EiGetMsg(self.handle))

    def err_is(self, err: str) -> bool:
        return bool(self._lib.EiErrIs(self.handle, _encode(err, "err")))

    def group_is(self, group: str) -> bool:
        return bool(self._lib.EiGroupIs(self.handle, _encode(group, "group")))

    def error(self) -> VantroError:
        """The stored error as an exception object (not raised)."""
        return error_from_record(self._lib, self.handle)

    def __repr__(self) -> str:
        if self._handle is None:
            return "<vantro.ErrorInfo closed>"
        return f"<vantro.ErrorInfo {self.raw!r} arguments={self.arguments!r}>"

"""The device library (libVantroDev): the ports a hub may sit behind, and why
one of them does not open.

    >>> import vantro
    >>> for d in vantro.list_devices():
    ...     print(d)
    0: /dev/ttyUSB0 (serial) 3A170C42 "QX4031X Hub" serial number FT5X0ABC, USB 1:7

The hub library links the device library; the copy loaded here is the one
the hub library uses (found by its SONAME among the loaded libraries), so
that one process holds one device layer and a port the hub library holds is
seen as held.
"""

from __future__ import annotations

import ctypes
import enum
import os
import sys
import threading
from dataclasses import dataclass

from . import capi
from .protocol import HUB_DESCRIPTION, HUB_USB_ID

__all__ = [
    "DEV_SONAME", "DeviceLibrary", "load_device_library", "DeviceInfo", "Problem", "PortDiagnosis",
    "list_devices", "diagnose_devices",
]

#: The device library's SONAME.
DEV_SONAME = "libVantroDev.so.1"
_WIN_NAMES = ("VantroDev.dll", "libVantroDev.dll")

VDEV_OK = 0
VDEV_FLAGS_OPENED = 1


class _VDevList(ctypes.c_void_p):
    pass


class VDEV_INFO(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("usbBus", ctypes.c_uint32),
        ("usbAddress", ctypes.c_uint32),
        ("backend", ctypes.c_char * 16),
        ("place", ctypes.c_char * 1024),
        ("serialNumber", ctypes.c_char * 64),
        ("description", ctypes.c_char * 64),
    ]


class VDEV_DIAGNOSIS(ctypes.Structure):
    _fields_ = [
        ("problem", ctypes.c_uint32),
        ("ownerUid", ctypes.c_uint32),
        ("groupGid", ctypes.c_uint32),
        ("mode", ctypes.c_uint32),
        ("holderPid", ctypes.c_int32),
        ("problemName", ctypes.c_char * 32),
        ("owner", ctypes.c_char * 64),
        ("group", ctypes.c_char * 64),
        ("holderProgram", ctypes.c_char * 64),
        ("detail", ctypes.c_char * 512),
        ("fix", ctypes.c_char * 512),
        ("serverSaid", ctypes.c_char * 192),
    ]


_u32 = ctypes.c_uint32
_SIGNATURES = {
    "VDevGetLibraryVersion": (ctypes.c_char_p, []),
    "VDevListCreate": (_u32, [ctypes.POINTER(_VDevList), ctypes.POINTER(_u32)]),
    "VDevListGetInfo": (_u32, [_VDevList, _u32, ctypes.POINTER(VDEV_INFO), _u32]),
    "VDevListDiagnose": (_u32, [_VDevList, _u32, ctypes.POINTER(VDEV_DIAGNOSIS), _u32]),
    "VDevListFree": (None, [_VDevList]),
}


class DeviceLibrary:
    """The loaded device library, with the listing calls declared."""

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.dll = dll
        self.path = path
        for name, (restype, argtypes) in _SIGNATURES.items():
            func = getattr(dll, name)
            func.restype = restype
            func.argtypes = argtypes
            setattr(self, name, func)

    @property
    def version(self) -> str:
        return _text(self.VDevGetLibraryVersion())

    def __repr__(self) -> str:
        return f"<vantro.DeviceLibrary {self.path!r}>"


# The library reads VANTRO_BACKENDS and VANTRO_SERIAL_PORTS from the process
# environment when it lists, and Hub(port=...) sets them while it opens: the
# package's listings and opens take turns.
environment_lock = threading.RLock()

_loaded: dict[str, DeviceLibrary] = {}
_loaded_lock = threading.Lock()


def _device_candidates(hub_path: str) -> list[tuple[str, int]]:
    folder = os.path.dirname(os.path.realpath(hub_path)) if os.sep in hub_path or "/" in hub_path else ""
    if sys.platform == "win32":
        # The loader took it from the hub library's folder: the same file is
        # the same module.
        names = [os.path.join(folder, n) for n in _WIN_NAMES] if folder else []
        return [(n, 0) for n in names + list(_WIN_NAMES)]
    # The copy the hub library's loading brought in, matched by SONAME; a
    # file named by path could be a second copy.
    tried = [(DEV_SONAME, os.RTLD_NOLOAD | os.RTLD_LOCAL)] if hasattr(os, "RTLD_NOLOAD") else []
    if folder:
        tried.append((os.path.join(folder, DEV_SONAME), os.RTLD_LOCAL))
    tried.append((DEV_SONAME, os.RTLD_LOCAL))
    return tried


def load_device_library(library: capi.Library | str | None = None) -> DeviceLibrary:
    """The device library that ``library`` (the hub library, loaded as by
    :func:`vantro.load_library`) uses."""
    lib = library if isinstance(library, capi.Library) else capi.load_library(library)
    with _loaded_lock:
        if lib.path in _loaded:
            return _loaded[lib.path]
        errors = []
        for name, mode in _device_candidates(lib.path):
            try:
                dll = ctypes.CDLL(name, mode=mode)
                dev = DeviceLibrary(dll, name)
            except (OSError, AttributeError) as e:
                errors.append(str(e))
                continue
            _loaded[lib.path] = dev
            return dev
    raise OSError(f"cannot load the device library beside {lib.path}: " + "; ".join(errors))


def _text(raw: bytes | None) -> str:
    return (raw or b"").decode("utf-8", "backslashreplace")


@dataclass(frozen=True)
class DeviceInfo:
    """One entry of a listing, in the listing's order.

    ``id`` is the USB ID (vendor << 16 | product) and ``id_hex`` the same in
    eight hex digits; ``place`` the path, URL (tcp://, rfc2217://) or USB
    bus:address; ``bus`` and ``address`` are None when the entry is not a
    USB device; ``opened`` is true when this process holds it.
    """

    index: int
    id: int
    description: str
    serial_number: str
    backend: str
    place: str
    bus: int | None
    address: int | None
    opened: bool = False

    @property
    def id_hex(self) -> str:
        return f"{self.id:08X}"

    @property
    def vid(self) -> int:
        return self.id >> 16

    @property
    def pid(self) -> int:
        return self.id & 0xFFFF

    @property
    def device(self) -> str:
        """The same as ``place`` (the name serial-port listings use)."""
        return self.place

    @property
    def is_hub(self) -> bool:
        """Whether the entry has the hub's USB ID and description."""
        return self.id == HUB_USB_ID and self.description == HUB_DESCRIPTION

    def __str__(self) -> str:
        usb = f", USB {self.bus}:{self.address}" if self.bus is not None else ""
        serial = f" serial number {self.serial_number}" if self.serial_number else ""
        held = ", opened here" if self.opened else ""
        return f'{self.index}: {self.place} ({self.backend}) {self.id_hex} "{self.description}"{serial}{usb}{held}'

    def __repr__(self) -> str:
        return f"<vantro.DeviceInfo {self}>"


class Problem(enum.IntEnum):
    """Why an entry does not open (the device library's VDEV_PROBLEM_*)."""

    NONE = 0
    GONE = 1
    PERMISSION = 2
    BUSY = 3
    LATENCY = 4
    REMOTE_REFUSED = 5
    REMOTE_UNREACHABLE = 6
    OTHER_DESCRIPTION = 7
    CANNOT_OPEN = 8
    REMOTE_BUSY = 9
    REMOTE_CLOSED = 10
    REMOTE_REJECTED = 11


#: A diagnosis' short reason, the one a script tests.
REASONS = {
    Problem.NONE: "none", Problem.GONE: "gone", Problem.PERMISSION: "permission", Problem.BUSY: "busy",
    Problem.LATENCY: "latency", Problem.REMOTE_REFUSED: "remote", Problem.REMOTE_UNREACHABLE: "remote",
    Problem.OTHER_DESCRIPTION: "other-description", Problem.CANNOT_OPEN: "cannot-open",
    Problem.REMOTE_BUSY: "remote", Problem.REMOTE_CLOSED: "remote", Problem.REMOTE_REJECTED: "remote",
}

_RULE_HINT = ("install the udev rule 60-vantro-hub.rules that ships with the tools (udev/ in the source tree, "
              "/usr/lib/udev/rules.d in the package), then replug the kit")


@dataclass(frozen=True)
class PortDiagnosis:
    """Why one listed port did not open, as far as this process can see.

    ``reason`` is one of "none" (nothing found against it), "gone",
    "permission", "busy", "latency", "remote" (a remote port: ``problem``
    tells refused, unreachable, busy, closed without a word or rejected),
    "other-description" and "cannot-open". For "permission", ``owner``,
    ``group``, ``owner_uid``, ``group_gid`` and ``mode`` describe the port;
    for "busy", ``holder_pid`` and ``holder_program`` name the holder when it
    can be seen (else None). ``server_said`` is what a remote server wrote
    before it closed the connection (control bytes and non-ASCII as \\xNN,
    bounded), or None.
    """

    device: DeviceInfo
    problem: Problem
    problem_name: str
    detail: str
    fix: str
    owner: str | None = None
    group: str | None = None
    owner_uid: int | None = None
    group_gid: int | None = None
    mode: int | None = None
    holder_pid: int | None = None
    holder_program: str | None = None
    server_said: str | None = None

    @property
    def reason(self) -> str:
        return REASONS.get(self.problem, "cannot-open")

    @property
    def place(self) -> str:
        return self.device.place

    @property
    def backend(self) -> str:
        return self.device.backend

    def __str__(self) -> str:
        text = f"{self.place} ({self.backend}): {self.detail or self.problem_name}"
        return text + (f"\n  fix: {self.fix}" if self.fix else "")

    def __repr__(self) -> str:
        extra = ""
        if self.problem == Problem.PERMISSION:
            extra = f", owner={self.owner!r}, group={self.group!r}, mode=0o{self.mode or 0:o}"
        elif self.problem == Problem.BUSY:
            extra = f", holder_pid={self.holder_pid!r}, holder_program={self.holder_program!r}"
        if self.server_said is not None:
            extra += f", server_said={self.server_said!r}"
        return (f"<vantro.PortDiagnosis {self.place!r} ({self.backend}) reason={self.reason!r} "
                f"problem={self.problem_name!r}{extra} detail={self.detail!r}>")


def _for_python(fix: str) -> str:
    # The device library words its fixes for the client.
    for tool, here in (("--port PATH", "Hub(port=PATH)"), ("--port", "Hub(port=...)"),
                       ("`vantro-hub list`", "vantro.list_devices()")):
        fix = fix.replace(tool, here)
    return fix


class _Listing:
    """A snapshot of the device library (VDevListCreate ... VDevListFree)."""

    def __init__(self, dev: DeviceLibrary) -> None:
        self._dev = dev
        self._list = _VDevList()
        count = _u32(0)
        status = dev.VDevListCreate(ctypes.byref(self._list), ctypes.byref(count))
        if status != VDEV_OK:
            raise OSError(f"the device listing failed with status {status}: "
                          "check VANTRO_BACKENDS and VANTRO_SERIAL_PORTS")
        self.count = count.value

    def __enter__(self) -> _Listing:
        return self

    def __exit__(self, *exc: object) -> None:
        self._dev.VDevListFree(self._list)

    def info(self, index: int) -> DeviceInfo | None:
        rec = VDEV_INFO()
        if self._dev.VDevListGetInfo(self._list, index, ctypes.byref(rec), ctypes.sizeof(rec)) != VDEV_OK:
            return None
        usb = rec.usbBus != 0
        return DeviceInfo(index=index, id=rec.id, description=_text(rec.description),
                          serial_number=_text(rec.serialNumber), backend=_text(rec.backend),
                          place=_text(rec.place), bus=rec.usbBus if usb else None,
                          address=rec.usbAddress if usb else None,
                          opened=bool(rec.flags & VDEV_FLAGS_OPENED))

    def diagnose(self, info: DeviceInfo) -> PortDiagnosis | None:
        rec = VDEV_DIAGNOSIS()
        if self._dev.VDevListDiagnose(self._list, info.index, ctypes.byref(rec), ctypes.sizeof(rec)) != VDEV_OK:
            return None
        try:
            problem = Problem(rec.problem)
        except ValueError:
            problem = Problem.CANNOT_OPEN
        name, detail, fix = _text(rec.problemName), _text(rec.detail), _text(rec.fix)
        if info.description != HUB_DESCRIPTION:
            # Listed under the hub's USB ID, but the open looks for its description too.
            problem, name = Problem.OTHER_DESCRIPTION, "other-description"
            detail = f'its description is "{info.description}", not "{HUB_DESCRIPTION}"'
            fix = "name it with Hub(port=...) if it is the hub"
        elif problem in (Problem.PERMISSION, Problem.LATENCY) and not fix:
            fix = _RULE_HINT
        if problem == Problem.BUSY and (rec.holderPid == os.getpid() or info.opened):
            detail += " (this process: a Hub or Connection of its own holds it)"
        fix = _for_python(fix)
        fields: dict[str, object] = {}
        if problem == Problem.PERMISSION:
            fields = dict(owner=_text(rec.owner), group=_text(rec.group), owner_uid=rec.ownerUid,
                          group_gid=rec.groupGid, mode=rec.mode)
        elif problem == Problem.BUSY:
            fields = dict(holder_pid=rec.holderPid or None, holder_program=_text(rec.holderProgram) or None)
        if rec.serverSaid:
            fields["server_said"] = _text(rec.serverSaid)
        return PortDiagnosis(device=info, problem=problem, problem_name=name, detail=detail, fix=fix,
                             **fields)  # type: ignore[arg-type]


def list_devices(*, library: capi.Library | str | None = None) -> list[DeviceInfo]:
    """Every port of the enabled backends (``VANTRO_BACKENDS``, else the
    system's defaults), in the device library's order; the hub's bridge is
    the entry whose ``is_hub`` is true."""
    dev = load_device_library(library)
    with environment_lock, _Listing(dev) as listing:
        return [info for i in range(listing.count) if (info := listing.info(i)) is not None]


def diagnose_devices(usb_id: int = HUB_USB_ID, *, places: set[str] | None = None,
                     library: capi.Library | str | None = None) -> list[PortDiagnosis]:
    """The diagnosis of each listed port with ``usb_id`` (the hub's by
    default), or only of those whose place is in ``places``."""
    dev = load_device_library(library)
    out = []
    with environment_lock, _Listing(dev) as listing:
        for i in range(listing.count):
            info = listing.info(i)
            if info is None or info.id != usb_id or (places is not None and info.place not in places):
                continue
            d = listing.diagnose(info)
            if d is not None:
                out.append(d)
    return out

"""Python bindings for VantroDll_1_X_X, the host library of the wireless
sensor network hub.

    >>> import vantro
    >>> with vantro.Hub() as hub:
    ...     hub.write_reg(0x10, 0x5A)
    ...     hub.read_reg(0x10)
    90

The library is loaded from the path in ``VANTRO_LIBRARY``, or by its SONAME
(``libVantroDll_1_X_X.so.1``); :func:`load_library` or the ``library``
argument of every class name another. :mod:`vantro.capi` has the 35 C
functions themselves. :func:`list_devices` lists the ports through the device
library the hub library uses, and a failed open raises
:class:`HubNotFound` (or another :class:`HubOpenError`) with each port's
diagnosis.
"""

from . import capi
from .capi import Library, load_library
from .devices import (DeviceInfo, DeviceLibrary, PortDiagnosis, Problem, diagnose_devices, list_devices,
                      load_device_library)
from .errors import (DeviceError, EePromLibError, ErrorInfo, HubHostInterfaceError, HubLibError, HubNotFound,
                     HubOpenError, NoHubListed, PComLibError, PermissionDenied, PortBusy, PortGone,
                     RemoteBusy, RemoteClosed, RemoteUnavailable, VantroError)
from .hub import Hub
from .protocol import (BOARD_MODEL, HUB_DEFAULT_TIMEOUT_MS, HUB_DESCRIPTION, HUB_DEVICE_ADDRESS, HUB_USB_ID,
                       HUB_USB_ID_HEX, Command)
from .pcom import Connection
from .version import VersionEntry, api_version, is_compatible, parse_version

__version__ = "1.0.0"

__all__ = [
    "capi", "Library", "load_library",
    "Hub", "Connection", "ErrorInfo", "HUB_USB_ID", "HUB_USB_ID_HEX", "HUB_DESCRIPTION", "HUB_DEVICE_ADDRESS",
    "BOARD_MODEL", "HUB_DEFAULT_TIMEOUT_MS", "Command",
    "list_devices", "diagnose_devices", "DeviceInfo", "PortDiagnosis", "Problem", "DeviceLibrary",
    "load_device_library",
    "VantroError", "HubLibError", "PComLibError", "DeviceError", "HubHostInterfaceError",
    "EePromLibError", "HubOpenError", "HubNotFound", "NoHubListed", "PortGone", "PermissionDenied",
    "PortBusy", "RemoteUnavailable", "RemoteBusy", "RemoteClosed",
    "VersionEntry", "api_version", "parse_version", "is_compatible",
]

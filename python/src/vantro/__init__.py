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
functions themselves.
"""

from . import capi
from .capi import Library, load_library
from .errors import (DeviceError, EePromLibError, ErrorInfo, HubHostInterfaceError, HubLibError,
                     PComLibError, VantroError)
from .hub import HUB_DESCRIPTION, HUB_DEVICE_ADDRESS, HUB_USB_ID, Hub
from .pcom import Connection
from .version import VersionEntry, api_version, is_compatible, parse_version

__version__ = "1.0.0"

__all__ = [
    "capi", "Library", "load_library",
    "Hub", "Connection", "ErrorInfo", "HUB_USB_ID", "HUB_DESCRIPTION", "HUB_DEVICE_ADDRESS",
    "VantroError", "HubLibError", "PComLibError", "DeviceError", "HubHostInterfaceError",
    "EePromLibError",
    "VersionEntry", "api_version", "parse_version", "is_compatible",
]

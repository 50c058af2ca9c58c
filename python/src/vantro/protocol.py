"""The hub's identity and command numbers (kept equal to the C++ side's
protocol header by a test)."""

from __future__ import annotations

import enum

__all__ = ["HUB_USB_ID", "HUB_USB_ID_HEX", "HUB_DESCRIPTION", "HUB_DEVICE_ADDRESS", "BOARD_MODEL",
           "HUB_DEFAULT_TIMEOUT_MS", "MAX_LENGTH", "MAX_ERROR_BODY", "MAX_DEVICE_ADDRESS", "MAX_COMMAND_TYPE",
           "Command"]

#: The hub's bridge: USB ID (vendor << 16 | product) and USB description.
HUB_USB_ID = 0x3A170C42
HUB_USB_ID_HEX = "3A170C42"
HUB_DESCRIPTION = "QX4031X Hub"
#: The hub's address on the packet link.
HUB_DEVICE_ADDRESS = 2
#: The board model the hub's version string names.
BOARD_MODEL = "CBX200"
#: The connection's default time-out.
HUB_DEFAULT_TIMEOUT_MS = 5000

#: The link's limits: body length, error body, device address, command type.
MAX_LENGTH = 65535
MAX_ERROR_BODY = 256
MAX_DEVICE_ADDRESS = 15
MAX_COMMAND_TYPE = 124


class Command(enum.IntEnum):
    """Command numbers: the hub's own and the generic queries."""

    DATA = 1
    READ_REG = 2
    WRITE_REG = 3
    RSSI = 4
    CAL = 5
    CONFIG = 6
    TYPE = 121
    NAME = 122
    VERSION = 123
    ERROR = 124

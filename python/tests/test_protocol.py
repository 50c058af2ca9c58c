"""The package's protocol constants against the C++ protocol headers, their
one home (read from the source tree)."""

from __future__ import annotations

import pathlib
import re

import pytest

import vantro
from vantro import protocol

HEADERS = pathlib.Path(__file__).resolve().parents[2] / "protocol"


def header(name: str) -> str:
    path = HEADERS / name
    if not path.is_file():
        pytest.skip(f"no {path}: the test reads the source tree's protocol headers")
    # Comments out, so that an example in one is not taken for the fact.
    text = re.sub(r"//[^\n]*", "", path.read_text())
    return re.sub(r"/\*.*?\*/", "", text, flags=re.S)


def constant(text: str, name: str) -> int | str:
    m = re.search(rf"\b{name}(?:\[\])?\s*=\s*(\"(?:[^\"\\]|\\.)*\"|0[xX][0-9A-Fa-f]+|\d+)[uU]?\s*;", text)
    assert m, f"{name} not found in the protocol headers"
    value = m.group(1)
    return value[1:-1] if value.startswith('"') else int(value, 0)


def test_identity_and_limits_match_the_headers():
    hub, wire = header("hub.hpp"), header("wire.hpp")
    pairs = [
        (hub, "kHubUsbId", protocol.HUB_USB_ID), (hub, "kHubUsbIdHex", protocol.HUB_USB_ID_HEX),
        (hub, "kHubDescription", protocol.HUB_DESCRIPTION), (hub, "kHubDevAddr", protocol.HUB_DEVICE_ADDRESS),
        (hub, "kBoardModel", protocol.BOARD_MODEL), (hub, "kHubDefaultTimeoutMs", protocol.HUB_DEFAULT_TIMEOUT_MS),
        (wire, "kMaxLength", protocol.MAX_LENGTH), (wire, "kMaxErrBody", protocol.MAX_ERROR_BODY),
        (wire, "kMaxDevAddr", protocol.MAX_DEVICE_ADDRESS), (wire, "kMaxCmdType", protocol.MAX_COMMAND_TYPE),
    ]
    for text, name, ours in pairs:
        assert constant(text, name) == ours, name
    assert vantro.HUB_USB_ID is protocol.HUB_USB_ID and vantro.HUB_DESCRIPTION is protocol.HUB_DESCRIPTION


def test_command_numbers_match_the_command_table():
    hub, wire = header("hub.hpp"), header("wire.hpp")
    numbers = {name: constant(wire, name) for name in re.findall(r"\b(kCmdGetDev\w+)\s*=", wire)}
    table = {}
    for number, name in re.findall(r"\{\s*(\d+|wire::\w+)\s*,\s*\"([a-z-]+)\"\s*,\s*\"\w+\"", hub):
        value = int(number) if number.isdigit() else numbers[number.removeprefix("wire::")]
        assert table.setdefault(name, value) == value, f"{name} has two numbers"
    assert len(table) >= 10, f"the command table was not read: {table}"
    assert {name: vantro.Command[name.upper().replace("-", "_")] for name in table} == table
    assert {c.name.lower().replace("_", "-") for c in vantro.Command} == set(table)

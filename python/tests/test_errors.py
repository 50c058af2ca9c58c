"""Exceptions keyed by error group, error records, version functions."""

from __future__ import annotations

import pickle
import threading

import pytest

import vantro
from vantro.errors import error_class

HOST_4 = "HubHostInterfaceErr.4: The hub's host interface received a packet with an invalid command type ({0})."


@pytest.mark.parametrize("raw, args, cls, ident, group, message", [
    ("PComLibErr.ReplyTooShort: The reply from the device at address {0} for command {1} was too short.",
     ["2", "123"], vantro.PComLibError, "PComLibErr.ReplyTooShort", "PComLibErr",
     "The reply from the device at address 2 for command 123 was too short."),
    ("HubLibErr.InvalidStructSize: Specified structure was the wrong size.", [], vantro.HubLibError,
     "HubLibErr.InvalidStructSize", "HubLibErr", "Specified structure was the wrong size."),
    (HOST_4, ["200"], vantro.HubHostInterfaceError, "HubHostInterfaceErr.4", "HubHostInterfaceErr",
     "The hub's host interface received a packet with an invalid command type (200)."),
    ("EePromLibErr.2: Bad specs version {0}.", ["7"], vantro.EePromLibError, "EePromLibErr.2",
     "EePromLibErr", "Bad specs version 7."),
    ("Sensor.Net.Err.3: Node {0} lost.", ["4"], vantro.DeviceError, "Sensor.Net.Err.3", "Sensor.Net.Err",
     "Node 4 lost."),
    ("no colon {0}", ["x"], vantro.VantroError, "", "", "no colon x"),
])
def test_stored_error_becomes_exception_of_its_group(library, raw, args, cls, ident, group, message):
    with vantro.ErrorInfo(library=library) as ei:
        ei.set(raw, *args)
        err = ei.error()
    assert type(err) is cls
    assert (err.id, err.group, err.arguments, err.message, err.raw) == (ident, group, args, message, raw)
    assert str(err) == (f"{ident}: {message}" if ident else message)
    assert repr(err) == f"{cls.__name__}(id={ident!r}, message={message!r}, arguments={args!r})"
    assert error_class(group) is cls


def test_library_identifier_match_and_pickling(library):
    with vantro.ErrorInfo(library=library) as ei:
        ei.set(HOST_4, "200")
        err = ei.error()
    assert err.err_is("HubHostInterfaceErr.4")
    assert err.err_is("HubHostInterfaceErr.4: any other template")
    assert not err.err_is("HubHostInterfaceErr.") and not err.err_is("HubHostInterfaceErr.40")
    assert err.group_is("HubHostInterfaceErr") and not err.group_is("HubHost")
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is vantro.HubHostInterfaceError and repr(back) == repr(err)
    assert isinstance(err, vantro.DeviceError) and isinstance(err, vantro.VantroError)


def test_error_record_states(library):
    ei = vantro.ErrorInfo(library=library)
    assert ei.raw == "[No error information is available (not set).]" and ei.arguments == []
    ei.set("HubLibErr.InvalidSpecs: x {0}", "a", "", "b\u00e9")
    assert ei.arguments == ["a", "", "b\u00e9"] and ei.message == "x a"
    assert "HubLibErr.InvalidSpecs" in repr(ei)
    with pytest.raises(ValueError, match="NUL"):
        ei.set("HubLibErr.X: y", "a\0b")
    ei.close()
    ei.close()
    assert ei.closed and repr(ei) == "<vantro.ErrorInfo closed>"
    assert ei.raw == "[No error information is available (not initialized).]"
    assert not ei.err_is("")


def test_each_thread_has_its_own_error_record(library):
    records = {}

    def grab(name):
        records[name] = library.thread_ei().value

    threads = [threading.Thread(target=grab, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    grab("main")
    assert len(set(records.values())) == 5


@pytest.mark.parametrize("text, entries", [
    ("QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)",
     [("QX40317 WSN Evaluation Kit ", 100, 0, 0, "(Build 0100.0000.0000)")]),
    ("ver2.10.3 beta;next", [("ver", 2, 10, 3, "beta"), ("next", 0, 0, 0, "")]),
    ("Hub 2.1 ; Kit 3.4", [("Hub ", 2, 1, 0, ""), ("Kit ", 3, 4, 0, "")]),
    ("A 1.0;", [("A ", 1, 0, 0, ""), ("", 0, 0, 0, "")]),
    ("", [("", 0, 0, 0, "")]),
])
def test_parse_version(library, text, entries):
    got = vantro.parse_version(text, library=library)
    assert [(e.name, e.major, e.minor, e.third, e.rest) for e in got] == entries


def test_api_version_and_compatibility(library):
    api = vantro.api_version(library=library)
    assert api == "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)"
    assert vantro.is_compatible("QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200", api)
    assert not vantro.is_compatible("QX40317 WSN Evaluation Kit 1.0.0; CBX200", api)
    assert vantro.is_compatible("B 3.9;A 1.10", "A 1.5;B 3.4")
    assert vantro.is_compatible(None, None) and not vantro.is_compatible(None, "A 1.0")

"""Connection (the packet layer) against vantro-hubsim."""

from __future__ import annotations

import time

import pytest

import vantro
from vantro import HUB_DESCRIPTION, HUB_USB_ID


@pytest.fixture(scope="module")
def conn(shared_sim, library):
    with vantro.Connection(HUB_USB_ID, HUB_DESCRIPTION, library=library) as c:
        yield c


def test_device_queries(conn):
    assert conn.dev_type() == "QX4031X"
    assert conn.dev_name() == "Hub"
    assert conn.dev_version(2).endswith("; CBX200")
    assert conn.dev_error() is None
    with pytest.raises(vantro.HubHostInterfaceError) as e:
        conn.command(2, 100)
    # The packet layer leaves the hub's own text; only the hub layer replaces it.
    assert (e.value.id, e.value.message, e.value.arguments) == \
        ("HubHostInterfaceErr.4", "Bad cmd type 100.", ["100"])
    held = conn.dev_error()
    assert type(held) is vantro.HubHostInterfaceError and held.arguments == ["100"]


def test_commands(conn):
    assert conn.command(2, 3, b"\x10\x00\x5a\x00", reply_size=0) == b""
    assert conn.command(2, 2, b"\x10\x00", reply_size=1, exact=True) == b"\x5a"
    assert conn.command(2, 2, b"\x10\x00", timeout=1000) == b"\x5a"
    assert conn.command(2, 2, b"\x10\x00", reply_size=1, exact=True, timeout=1000) == b"\x5a"
    with pytest.raises(vantro.PComLibError) as e:
        conn.command(2, 2, b"\x10\x00", reply_size=2, exact=True)
    assert (e.value.id, e.value.arguments) == ("PComLibErr.ReplyTooShort", ["2", "2"])


@pytest.mark.parametrize("args, ident, arguments", [
    ((16, 1), "PComLibErr.DevAddrExceededMax", ["16"]),
    ((2, 125), "PComLibErr.CmdTypeExceededMax", ["125"]),
    ((2, 1, bytes(65536)), "PComLibErr.CmdLenExceededMax", ["65536"]),
    ((2, 121, b"", 0), "PComLibErr.NoBufForReply", []),
])
def test_library_range_checks(conn, args, ident, arguments):
    addr, cmd, *rest = args
    data = rest[0] if rest else b""
    kw = {"reply_size": rest[1]} if len(rest) > 1 else {}
    with pytest.raises(vantro.PComLibError) as e:
        conn.command(addr, cmd, data, **kw)
    assert (e.value.id, e.value.arguments) == (ident, arguments)


def test_default_timeout_and_repr(conn):
    assert conn.default_timeout == 5000
    conn.default_timeout = 1500
    assert conn.default_timeout == 1500 and conn.dev_name() == "Hub"
    assert repr(conn) == "<vantro.Connection open: USB ID 0x3A170C42 'QX4031X Hub', index 1, timeout 1500 ms>"
    conn.default_timeout = 5000


def test_per_call_timeout(start_hubsim, library):
    # The open sends nothing without a name; the read brings the link in
    # step first (replies 1-6) and gets reply 7.
    start_hubsim("--fault", "delay=3000,at=7")
    with vantro.Connection(HUB_USB_ID, HUB_DESCRIPTION, library=library) as c:
        t0 = time.monotonic()
        with pytest.raises(vantro.PComLibError) as e:
            c.command(2, 2, b"\x10\x00", timeout=200)
        assert e.value.id == "PComLibErr.ReceiveTimeout"
        assert time.monotonic() - t0 < 2.0


def test_open_by_name_and_index(start_hubsim, library):
    start_hubsim()
    with vantro.Connection.open(HUB_USB_ID, HUB_DESCRIPTION, name="Hub", timeout=2000,
                                library=library) as c:
        assert c.dev_type() == "QX4031X"
        assert "name='Hub'" in repr(c)
    cases = [({"name": "Other"}, "PComLibErr.CouldNotFindNamedDev", ["QX4031X Hub", "Other"]),
             ({"index": 2}, "PComLibErr.CouldNotFindDev", ["QX4031X Hub"]),
             ({"index": 0}, "PComLibErr.CouldNotFindDev", ["QX4031X Hub"])]
    for kw, ident, arguments in cases:
        with pytest.raises(vantro.PComLibError) as e:
            vantro.Connection(HUB_USB_ID, HUB_DESCRIPTION, library=library, **kw)
        assert (e.value.id, e.value.arguments) == (ident, arguments), kw
    with pytest.raises(vantro.PComLibError) as e:
        vantro.Connection(0, HUB_DESCRIPTION, library=library)
    assert e.value.id == "PComLibErr.NoDevTypeSpecified"
    with pytest.raises(ValueError):
        vantro.Connection(HUB_USB_ID, "QX4031X\0Hub", library=library)


def test_use_after_close(start_hubsim, library):
    start_hubsim()
    c = vantro.Connection(HUB_USB_ID, HUB_DESCRIPTION, library=library)
    c.close()
    c.close()
    assert "closed" in repr(c)
    for call in (lambda: c.command(2, 121), lambda: c.dev_name(), lambda: c.dev_error(),
                 lambda: setattr(c, "default_timeout", 100)):
        with pytest.raises(vantro.PComLibError) as e:
            call()
        assert e.value.id == "PComLibErr.InvalidPComId"
    assert c.default_timeout == 5000

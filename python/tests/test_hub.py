"""Hub against vantro-hubsim over a pseudo-terminal."""

from __future__ import annotations

import ctypes
import gc
import threading

import pytest

import vantro
from simulator import version_option

SIM_VERSION = "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200"
JOIN_S = 60


def test_version_and_repr(hub, shared_sim):
    assert hub.version() == SIM_VERSION
    assert repr(hub) == f'<vantro.Hub open: port {shared_sim.path!r}, USB ID 0x3A170C42 "QX4031X Hub", address 2>'


@pytest.mark.parametrize("addr, value", [(0x0000, 0), (0x0123, 0xAB), (0xFFFF, 0xFF)])
def test_write_then_read_register(hub, addr, value):
    hub.write_reg(addr, value ^ 0x5A)
    hub.write_reg(addr, value)
    assert hub.read_reg(addr) == value


@pytest.mark.parametrize("call, exc", [
    (lambda h: h.read_reg(0x10000), ValueError),
    (lambda h: h.read_reg(-1), ValueError),
    (lambda h: h.read_reg("16"), TypeError),
    (lambda h: h.write_reg(1, 256), ValueError),
    (lambda h: h.write_reg(1, True), TypeError),
    (lambda h: h.cal(-1), ValueError),
    (lambda h: h.rssi(b"\x01\x02", 4), ValueError),
    (lambda h: h.rssi("abc", 4), TypeError),
    (lambda h: h.set_config([1, 2]), TypeError),
])
def test_arguments_out_of_range_are_refused_not_truncated(hub, call, exc):
    with pytest.raises(exc):
        call(hub)


def test_sample_data_and_buffer_limits(hub):
    reading = hub.data()
    assert len(reading) == 8 and 1 <= reading[0] <= 4
    assert reading[7] == sum(reading[:7]) % 256
    with pytest.raises(vantro.PComLibError) as e:
        hub.data(4)
    assert e.value.id == "PComLibErr.ReplyTooBigForBuf"
    with pytest.raises(vantro.PComLibError) as e:
        hub.data(0)
    assert e.value.id == "PComLibErr.NoBufForReply"
    assert len(hub.data(8)) == 8  # the link is clean again


def test_rssi_cal_config(hub):
    assert hub.rssi(b"\x01\x02\x03", 4) == bytes.fromhex("aba8")
    assert hub.rssi(bytearray(b"\x01\x02\x03"), 4) == bytes.fromhex("aba8")
    hub.cal(5)
    hub.set_config(b"\x01\x02\x03")
    hub.set_config(b"")
    with pytest.raises(vantro.HubLibError) as e:
        hub.set_config(b"\x01\x02\x03\x04")
    assert str(e.value) == "HubLibErr.InvalidStructSize: Specified structure was the wrong size."


def test_queued_data(start_hubsim, library):
    start_hubsim("--no-sample-data", "--data", "01 02 03")
    with vantro.Hub(library=library) as hub:
        assert hub.data() == b"\x01\x02\x03"
        assert hub.data() == b""


def test_hub_errors_reach_python_with_the_library_texts(start_hubsim, library):
    # Replies 1-7 answer the open (six bring the link in step, then the
    # version query); the three calls get replies 8-10.
    start_hubsim("--fault", "error=HubHostInterfaceErr.4: Bad cmd type {0}.|200,at=8",
                 "--fault", "error=HubHostInterfaceErr.9: Odd {0}.|x,at=9",
                 "--fault", "error=SensorErr.3: Node {0} lost.|4,at=10")
    expected = [
        (vantro.HubHostInterfaceError, "HubHostInterfaceErr.4",
         "The hub's host interface received a packet with an invalid command type (200).", ["200"]),
        (vantro.HubHostInterfaceError, "HubHostInterfaceErr.9", "Odd x.", ["x"]),
        (vantro.DeviceError, "SensorErr.3", "Node 4 lost.", ["4"]),
    ]
    with vantro.Hub(library=library) as hub:
        for cls, ident, message, args in expected:
            with pytest.raises(vantro.VantroError) as e:
                hub.cal(1)
            assert (type(e.value), e.value.id, e.value.message, e.value.arguments) == \
                (cls, ident, message, args)
            assert e.value.err_is(ident)
        hub.cal(1)


def test_eeprom_error(start_hubsim, library):
    start_hubsim("--eeprom-uninitialised")
    with vantro.Hub(library=library) as hub:
        with pytest.raises(vantro.EePromLibError) as e:
            hub.set_config(b"\x01")
        assert str(e.value) == ("EePromLibErr.1: The user-defined specifications in the EEPROM are "
                                "not initialized.")
        assert hub.read_reg(0x10) == 0


@pytest.mark.parametrize("version, ident, args", [
    ("QX40317 WSN Evaluation Kit 1.0.0; CBX200", "HubLibErr.IncompatibleHubVer",
     ["QX40317 WSN Evaluation Kit 1.0.0; CBX200", "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)"]),
    ("QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX201", "HubLibErr.IncompatibleBoardModel",
     ["QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX201"]),
])
def test_open_refuses_hub_version(start_hubsim, hubsim_exe, library, version, ident, args):
    start_hubsim(version_option(hubsim_exe), version)
    with pytest.raises(vantro.HubLibError) as e:
        vantro.Hub(library=library)
    assert (e.value.id, e.value.arguments) == (ident, args)


def test_open_with_specs_and_without_a_hub(start_hubsim, library, monkeypatch):
    good = vantro.capi.HUB_SPECS()
    library.HubInitSpecs(ctypes.byref(good), ctypes.sizeof(good))
    bad = vantro.capi.HUB_SPECS(0x12345678)
    for specs, size in [(bad, None), (good, 5)]:
        with pytest.raises(vantro.HubLibError) as e:
            vantro.Hub(specs, size, library=library)
        assert e.value.id == "HubLibErr.InvalidSpecs"

    monkeypatch.setenv("VANTRO_BACKENDS", "serial")
    monkeypatch.delenv("VANTRO_SERIAL_PORTS", raising=False)
    with pytest.raises(vantro.PComLibError) as e:
        vantro.Hub.open(library=library)
    assert (e.value.id, e.value.arguments) == ("PComLibErr.CouldNotFindDev", ["QX4031X Hub"])

    start_hubsim()
    with vantro.Hub(good, library=library) as hub:
        assert hub.read_reg(1) == 0


def test_a_hub_dropped_without_close_is_closed(start_hubsim, library):
    start_hubsim()
    hub = vantro.Hub(library=library)
    with pytest.raises(vantro.PComLibError):
        vantro.Hub(library=library)  # the port is held
    del hub
    gc.collect()
    with vantro.Hub(library=library) as again:
        assert again.read_reg(1) == 0


CALLS = [
    lambda h: h.version(), lambda h: h.read_reg(1), lambda h: h.write_reg(1, 2),
    lambda h: h.data(), lambda h: h.rssi(b"abc", 1), lambda h: h.cal(1), lambda h: h.set_config(b""),
]


def test_use_after_close_raises_invalid_hub_id(start_hubsim, library):
    start_hubsim()
    with vantro.Hub(library=library) as hub:
        hub.read_reg(1)
    assert hub.closed and repr(hub).startswith("<vantro.Hub closed")
    for call in CALLS:
        with pytest.raises(vantro.HubLibError) as e:
            call(hub)
        assert e.value.id == "HubLibErr.InvalidHubId"
    hub.close()  # a second close does nothing


def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_S)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"


def test_threads_share_a_hub_and_keep_their_own_errors(hub):
    seen: dict[int, set[str]] = {}
    failures: list[BaseException] = []

    def worker(n: int):
        def run():
            ids = seen.setdefault(n, set())
            try:
                for i in range(40):
                    value = (n * 31 + i) % 256
                    hub.write_reg(0x2000 + n, value)
                    assert hub.read_reg(0x2000 + n) == value
                    for _ in range(5):
                        try:
                            if n % 2:
                                hub.set_config(b"1234")
                            else:
                                hub.data(0)
                        except vantro.VantroError as e:
                            ids.add(e.id)
            except BaseException as e:  # reported by the main thread
                failures.append(e)
        return run

    run_threads([worker(n) for n in range(6)])
    assert not failures, failures
    for n, ids in seen.items():
        assert ids == {"HubLibErr.InvalidStructSize" if n % 2 else "PComLibErr.NoBufForReply"}


def test_close_while_other_threads_call(start_hubsim, library):
    start_hubsim()
    hub = vantro.Hub(library=library)
    started = threading.Barrier(5, timeout=JOIN_S)
    outcomes: list[object] = []

    def reader():
        started.wait()
        for _ in range(10000):
            try:
                hub.read_reg(7)
            except vantro.VantroError as e:
                outcomes.append(e.id)
                return
            except BaseException as e:
                outcomes.append(e)
                return
        outcomes.append("never closed")

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    started.wait()
    hub.read_reg(7)
    hub.close()
    for t in threads:
        t.join(JOIN_S)
    assert not any(t.is_alive() for t in threads)
    assert outcomes == ["HubLibErr.InvalidHubId"] * 4

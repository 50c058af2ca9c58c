"""Listing through the device library, Hub(port=...), and the diagnosis a
failed open carries: gone, busy, remote refused, a remote server that closes
the connection, another description, no hub listed, and permission as a
user without rights."""

from __future__ import annotations

import json
import os
import pickle
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

import vantro

CHILD_TIMEOUT_S = 60


def mapped_files(name: str) -> set[tuple[str, str]]:
    """(device, inode) of each file whose name holds ``name`` in this process's maps."""
    found = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and name in fields[5]:
                found.add((fields[3], fields[4]))
    return found


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
def test_one_device_library_in_the_process(library):
    dev = vantro.load_device_library(library)
    assert dev is vantro.load_device_library(library)
    assert dev.version
    vantro.list_devices(library=library)
    assert len(mapped_files("libVantroDev")) == 1, "a second copy of the device library was loaded"


def test_list_devices_shows_each_simulator(start_hubsim, library, monkeypatch):
    a, b = start_hubsim(), start_hubsim()
    monkeypatch.setenv("VANTRO_SERIAL_PORTS", f"{a.ports};{b.path}|0403ABCD|Other Bridge")
    devices = vantro.list_devices(library=library)
    assert [(d.index, d.place, d.backend) for d in devices] == [(0, a.path, "serial"), (1, b.path, "serial")]
    hub, other = devices
    assert (hub.id, hub.id_hex, hub.description, hub.serial_number) == (0x3A170C42, "3A170C42", "QX4031X Hub", "")
    assert (hub.bus, hub.address, hub.is_hub, hub.opened) == (None, None, True, False)
    assert (other.id_hex, other.vid, other.pid, other.is_hub) == ("0403ABCD", 0x0403, 0xABCD, False)
    assert repr(hub) == f'<vantro.DeviceInfo 0: {a.path} (serial) 3A170C42 "QX4031X Hub">'
    with vantro.Hub(library=library) as h:
        assert [d.opened for d in vantro.list_devices(library=library)] == [True, False]
        assert h.port == a.path


def test_hub_port_names_the_port_and_two_hubs_differ(start_hubsim, library, monkeypatch):
    a, b = start_hubsim(), start_hubsim()
    monkeypatch.setenv("VANTRO_BACKENDS", "usb")
    monkeypatch.delenv("VANTRO_SERIAL_PORTS")
    with vantro.Hub(port=b.path, library=library) as hb, vantro.Hub.open(port=a.path, library=library) as ha:
        assert (os.environ["VANTRO_BACKENDS"], os.environ.get("VANTRO_SERIAL_PORTS")) == ("usb", None)
        assert (ha.port, hb.port) == (a.path, b.path)
        assert repr(ha) == f"<vantro.Hub open: port {a.path!r}, USB ID 0x3A170C42 \"QX4031X Hub\", address 2>"
        assert repr(hb) != repr(ha) and repr(hb).startswith(f"<vantro.Hub open: port {b.path!r}")
        ha.write_reg(7, 1)
        hb.write_reg(7, 2)
        assert (ha.read_reg(7), hb.read_reg(7)) == (1, 2)  # two hubs, not one twice
    assert repr(ha) == f"<vantro.Hub closed: port {a.path!r}>"

    # Without port=, the repr still names the entry the open took.
    monkeypatch.setenv("VANTRO_BACKENDS", "serial")
    monkeypatch.setenv("VANTRO_SERIAL_PORTS", f"{a.ports};{b.ports}")
    with vantro.Hub(library=library) as first, vantro.Hub(library=library) as second:
        assert (first.port, second.port) == (a.path, b.path)


@pytest.mark.parametrize("port, exc", [
    ("dev/ttyUSB0", ValueError), ("/dev/x|3A170C42|Other", ValueError), ("/dev/x;tcp://h:1", ValueError),
    ("/dev/\nx", ValueError), ("ftp://host:1", ValueError), ("", ValueError), (b"/dev/x", TypeError),
])
def test_bad_ports_are_refused_before_anything_opens(library, port, exc):
    with pytest.raises(exc):
        vantro.Hub(port=port, library=library)


def free_tcp_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


HOLDER = textwrap.dedent("""
    import sys, vantro
    hub = vantro.Hub(port=sys.argv[1])
    print("held", flush=True)
    sys.stdin.read()
""")


def test_failed_opens_carry_their_diagnosis(start_hubsim, library, monkeypatch):
    sim = start_hubsim()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, sim.path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"  # bounded by the test's watchdog
        refused = f"tcp://127.0.0.1:{free_tcp_port()}"
        cases = [
            # port, exception, reason, problem
            ("/dev/vantro-no-such-port", vantro.PortGone, "gone", vantro.Problem.GONE),
            (sim.path, vantro.PortBusy, "busy", vantro.Problem.BUSY),
            (refused, vantro.RemoteUnavailable, "remote", vantro.Problem.REMOTE_REFUSED),
        ]
        for port, cls, reason, problem in cases:
            with pytest.raises(cls) as e:
                vantro.Hub(port=port, library=library)
            err = e.value
            assert isinstance(err, vantro.HubNotFound) and isinstance(err, vantro.PComLibError)
            assert (err.id, err.reason, err.port) == ("PComLibErr.CouldNotFindDev", reason, port)
            [d] = err.ports
            assert (d.place, d.reason, d.problem) == (port, reason, problem)
            assert d.detail and d.fix and str(d) in err.__notes__
            back = pickle.loads(pickle.dumps(err))
            assert type(back) is cls and (back.reason, back.ports) == (reason, err.ports)
            if cls is vantro.PortBusy:
                assert d.holder_pid == holder.pid and d.holder_program.startswith("python")
            if cls is vantro.RemoteUnavailable:
                assert d.backend == "net"
    finally:
        holder.stdin.close()
        holder.wait(CHILD_TIMEOUT_S)


class RefusingServer:
    """A server on localhost that takes every connection, writes ``says`` and
    closes it, as ser2net does with a port it will not serve."""

    def __init__(self, says: bytes) -> None:
        self.says = says
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except TimeoutError:
                continue
            with conn:
                conn.sendall(self.says)

    def close(self) -> None:
        self.stop.set()
        self.thread.join(CHILD_TIMEOUT_S)
        self.sock.close()


@pytest.mark.parametrize("scheme", ["tcp", "rfc2217"])
@pytest.mark.parametrize("says, cls, problem, said", [
    (b"Port already in use\r\n", vantro.RemoteBusy, vantro.Problem.REMOTE_BUSY, "Port already in use"),
    (b"", vantro.RemoteClosed, vantro.Problem.REMOTE_CLOSED, None),
    (b"No\x1b[0m \xff\r\n", vantro.RemoteClosed, vantro.Problem.REMOTE_REJECTED, "No\\x1b[0m \\xff"),
])
def test_remote_server_that_closes(library, scheme, says, cls, problem, said):
    # Telnet's 0xFF is a command: a raw 0xFF reaches a telnet client escaped.
    server = RefusingServer(says.replace(b"\xff", b"\xff\xff") if scheme == "rfc2217" else says)
    try:
        port = f"{scheme}://127.0.0.1:{server.port}"
        with pytest.raises(cls) as e:
            vantro.Hub(port=port, library=library)
    finally:
        server.close()
    err = e.value
    assert isinstance(err, vantro.RemoteUnavailable) and err.reason == "remote"
    [d] = err.ports
    assert (d.place, d.problem, d.server_said, err.server_said) == (port, problem, said, said)
    assert d.problem_name == {vantro.Problem.REMOTE_BUSY: "remote-busy", vantro.Problem.REMOTE_CLOSED: "remote-closed",
                              vantro.Problem.REMOTE_REJECTED: "remote-rejected"}[problem]
    assert d.fix and str(d) in err.__notes__
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is cls and back.server_said == said


def test_diagnosis_without_port(start_hubsim, library, monkeypatch):
    sim = start_hubsim()
    monkeypatch.setenv("VANTRO_SERIAL_PORTS", f"{sim.path}|3A170C42|Other Hub")
    with pytest.raises(vantro.HubNotFound) as e:
        vantro.Hub(library=library)
    assert type(e.value) is vantro.HubNotFound and e.value.reason == "other-description"
    assert [(d.place, d.problem) for d in e.value.ports] == [(sim.path, vantro.Problem.OTHER_DESCRIPTION)]

    monkeypatch.delenv("VANTRO_SERIAL_PORTS")
    with pytest.raises(vantro.NoHubListed) as e:
        vantro.Hub(library=library)
    assert (e.value.reason, e.value.ports, str(e.value)) == (
        "not-found", [], 'PComLibErr.CouldNotFindDev: Could not find device type "QX4031X Hub".')


UNPRIVILEGED = textwrap.dedent("""
    import json, vantro
    try:
        vantro.Hub()
    except vantro.HubNotFound as e:
        [d] = e.ports
        print(json.dumps({"class": type(e).__name__, "reason": e.reason, "place": d.place,
                          "problem": d.problem_name, "owner": d.owner, "group": d.group,
                          "owner_uid": d.owner_uid, "mode": d.mode, "detail": d.detail, "fix": d.fix,
                          "notes": e.__notes__}))
""")


def test_permission_diagnosis_as_a_user_without_rights(start_hubsim):
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        pytest.skip("needs root and setpriv to run a check as the user nobody")
    as_nobody = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
    probe = subprocess.run([*as_nobody, sys.executable, "-c", "import vantro; vantro.list_devices()"],
                           capture_output=True, text=True, timeout=CHILD_TIMEOUT_S)
    if probe.returncode != 0:
        pytest.skip(f"the user nobody cannot run the package here: {probe.stderr.strip()[-300:]}")
    sim = start_hubsim()
    os.chmod(sim.path, 0o600)
    st = os.stat(sim.path)
    r = subprocess.run([*as_nobody, sys.executable, "-c", UNPRIVILEGED], capture_output=True, text=True,
                       timeout=CHILD_TIMEOUT_S)
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout)
    assert (seen["class"], seen["reason"], seen["place"], seen["problem"]) == (
        "PermissionDenied", "permission", sim.path, "permission-denied")
    assert (seen["owner"], seen["owner_uid"], seen["mode"]) == ("root", st.st_uid, 0o600)
    assert "mode 0600" in seen["detail"] and seen["fix"]
    assert any(sim.path in note for note in seen["notes"])


def test_threads_opening_their_own_ports_do_not_mix_settings(start_hubsim, library, monkeypatch):
    sims = [start_hubsim(), start_hubsim()]
    monkeypatch.delenv("VANTRO_SERIAL_PORTS")
    failures: list[BaseException] = []

    def run(path: str) -> None:
        try:
            for _ in range(10):
                with vantro.Hub(port=path, library=library) as h:
                    assert h.port == path
                    h.write_reg(1, 5)
                    vantro.list_devices(library=library)  # a listing between the other thread's opens
        except BaseException as e:  # reported by the main thread
            failures.append(e)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        threads = [threading.Thread(target=run, args=(s.path,)) for s in sims]
        for t in threads:
            t.start()
        for t in threads:
            t.join(CHILD_TIMEOUT_S)
    assert not any(t.is_alive() for t in threads) and failures == []
    assert "VANTRO_SERIAL_PORTS" not in os.environ

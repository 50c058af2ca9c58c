#!/usr/bin/env python3
"""One register read, through the vantro package and through pyserial, side by
side against one vantro-hubsim: wall time and CPU time (time.process_time) per
read, and their ratios.

    build/tests/support/private-shm-run /usr/bin/python3 bench/python_read_reg.py \
        --library build/libVantroDll_1_X_X.so.1 --hubsim build/tools/vantro-hubsim

The pyserial side opens the simulator's pseudo-terminal itself and makes the
exchange by hand: the 6-byte read-reg command out, then the 4-byte reply
header and the body it announces in ("pyserial"), or the whole 5-byte reply
in one read ("pyserial5"). The vantro side is Hub(port=...).read_reg,
and the capi side the library's HubReadReg called through ctypes alone (the
floor: vantro minus capi is the package's own cost). Rounds rotate which side
goes first; the figures are each side's median over the rounds, the ratios
the median (and quartiles) of each round's. --profile prints cProfile's view
of the vantro side of the last round.
Run it under private-shm-run: the open takes the device-list lock, which
must not be the machine's.
"""

from __future__ import annotations

import argparse
import cProfile
import os
import pathlib
import pstats
import selectors
import shlex
import signal
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
REG, VALUE = 0x0123, 0xAB
START_TIMEOUT_S = 10.0


class Simulator:
    def __init__(self, exe: str) -> None:
        self.proc = subprocess.Popen([exe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            line = self._first_line()
            value = line.split("=", 1)[1]
            self.path = shlex.split(value)[0].split("|", 1)[0]
        except BaseException:
            self.stop()
            raise

    def _first_line(self) -> str:
        deadline = time.monotonic() + START_TIMEOUT_S
        fd = self.proc.stdout.fileno()  # type: ignore[union-attr]
        data = b""
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise TimeoutError("vantro-hubsim printed no line")
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise RuntimeError("vantro-hubsim ended at start")
                data += chunk
        return data.split(b"\n", 1)[0].decode()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def pyserial_loop(path: str, count: int, whole: bool) -> tuple[float, float]:
    import serial  # Debian's python3-serial

    # whole: the 5-byte reply taken in one read, its length known beforehand
    # (the least a client can do); otherwise the header, then the body it
    # announces, as a client of any command must.
    # HubReadReg's packet: host 1 to the hub (address 2), command 2, a 2-byte payload.
    cmd = bytes([0x12, 2, 2, 0, REG & 0xFF, REG >> 8])
    with serial.Serial(path, 115200, timeout=5) as port:
        port.reset_input_buffer()
        w0, c0 = time.perf_counter(), time.process_time()
        for _ in range(count):
            port.write(cmd)
            if whole:
                reply = port.read(5)
                if len(reply) != 5 or reply[1:4] != b"\0\1\0" or reply[4] != VALUE:
                    raise RuntimeError(f"pyserial: bad reply {reply!r}")
                continue
            head = port.read(4)
            if len(head) != 4 or head[1] != 0:
                raise RuntimeError(f"pyserial: bad reply header {head!r}")
            body = port.read(head[2] | head[3] << 8)
            if len(body) != 1 or body[0] != VALUE:
                raise RuntimeError(f"pyserial: bad reply body {body!r}")
        return time.perf_counter() - w0, time.process_time() - c0


def vantro_loop(path: str, count: int, library: str, profile: cProfile.Profile | None = None) -> tuple[float, float]:
    import vantro

    with vantro.Hub(port=path, library=library) as hub:
        hub.write_reg(REG, VALUE)
        read = hub.read_reg
        if profile is not None:
            profile.enable()
        w0, c0 = time.perf_counter(), time.process_time()
        for _ in range(count):
            if read(REG) != VALUE:
                raise RuntimeError("vantro: wrong register value")
        w, c = time.perf_counter() - w0, time.process_time() - c0
        if profile is not None:
            profile.disable()
        return w, c


def capi_loop(path: str, count: int, library: str) -> tuple[float, float]:
    # The floor: the library's own call through ctypes, no Python layer.
    import vantro

    with vantro.Hub(port=path, library=library) as hub:
        lib = hub.library
        fn, handle, ei = lib.HubReadReg, hub._handle, lib.thread_ei()
        w0, c0 = time.perf_counter(), time.process_time()
        for _ in range(count):
            if fn(handle, REG, ei) != VALUE:
                raise RuntimeError("capi: wrong register value")
        return time.perf_counter() - w0, time.process_time() - c0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--library", required=True)
    ap.add_argument("--hubsim", required=True)
    ap.add_argument("--count", type=int, default=2000, help="reads per side and round (default 2000)")
    ap.add_argument("--rounds", type=int, default=15, help="rounds (default 15)")
    ap.add_argument("--installed", action="store_true", help="the vantro package installed, not python/src")
    ap.add_argument("--profile", action="store_true", help="cProfile the vantro side of the last round")
    args = ap.parse_args()
    if args.count < 1 or args.rounds < 1:
        ap.error("--count and --rounds must be at least 1")
    if not args.installed:
        sys.path.insert(0, str(ROOT / "python" / "src"))
    try:
        import serial  # noqa: F401
    except ImportError:
        print("skipped: no pyserial for this Python (scripts/deps.sh --tests installs python3-serial)")
        return 77

    sim = Simulator(args.hubsim)
    results: dict[str, list[tuple[float, float]]] = {"pyserial": [], "pyserial5": [], "vantro": [], "capi": []}
    profile = cProfile.Profile() if args.profile else None
    try:
        import vantro
        with vantro.Hub(port=sim.path, library=args.library) as hub:
            hub.write_reg(REG, VALUE)
        for r in range(args.rounds):
            last = r == args.rounds - 1
            sides = list(results)
            sides = sides[r % 4:] + sides[:r % 4]
            for side in sides:
                if side.startswith("pyserial"):
                    results[side].append(pyserial_loop(sim.path, args.count, side == "pyserial5"))
                elif side == "capi":
                    results[side].append(capi_loop(sim.path, args.count, args.library))
                else:
                    results[side].append(vantro_loop(sim.path, args.count, args.library,
                                                     profile if last else None))
    finally:
        sim.stop()

    def med(side: str, i: int) -> float:
        return statistics.median(x[i] for x in results[side]) / args.count * 1e6

    print(f"{args.count} reads per side, {args.rounds} rounds, medians per read:")
    print(f"{'':10} {'wall µs':>9} {'CPU µs':>9}")
    for side in results:
        print(f"{side:10} {med(side, 0):9.2f} {med(side, 1):9.2f}")
    def paired(base: str, i: int) -> str:
        # Round by round (the two ran next to each other), so that the
        # machine's changing load cancels: the median, and the quartiles.
        q = statistics.quantiles([v[i] / b[i] for v, b in zip(results["vantro"], results[base])], n=4) \
            if args.rounds > 1 else [results["vantro"][0][i] / results[base][0][i]] * 3
        return f"{q[1]:9.3f} [{q[0]:.3f}-{q[2]:.3f}]"

    for base in ("pyserial", "pyserial5"):
        print(f"{'ratio':10} {paired(base, 0)} {paired(base, 1)}   (vantro / {base}, per round)")
    print(f"{'layer':10} {med('vantro', 0) - med('capi', 0):9.2f} {med('vantro', 1) - med('capi', 1):9.2f}"
          "   (vantro - capi: the package's own cost)")
    if profile is not None:
        pstats.Stats(profile).sort_stats("tottime").print_stats(15)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""RSSI over time: takes RSSI measurements at an interval and plots both
result bytes against time into a PNG (matplotlib, no display needed).

    python3 plot_rssi.py --params "01 02 03" --param 4 --count 60 --interval 1 -o rssi.png

The first result byte is drawn as a signed value (dBm on the emulated hub),
the second as an unsigned one (link quality there).
"""

from __future__ import annotations

import argparse
import sys
import time

import vantro


def hex_bytes(text: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected hex bytes, e.g. \"01 02 03\"") from None


def measure(hub: vantro.Hub, params: bytes, param: int, count: int, interval: float, sweep: bool):
    times, first, second = [], [], []
    start = time.monotonic()
    for i in range(count):
        if i:
            time.sleep(max(0.0, start + i * interval - time.monotonic()))
        result = hub.rssi(params, (param + i) % 256 if sweep else param)
        times.append(time.monotonic() - start)
        first.append(result[0] - 256 if result[0] > 127 else result[0])
        second.append(result[1])
    return times, first, second


def plot(path: str, times, first, second, title: str) -> None:
    # Figure without pyplot: no GUI backend is chosen or needed.
    from matplotlib.figure import Figure

    fig = Figure(figsize=(8, 4.5), dpi=100)
    ax = fig.add_subplot()
    ax.plot(times, first, marker="o", color="tab:blue", label="result byte 0 (signed)")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("RSSI (dBm)", color="tab:blue")
    ax2 = ax.twinx()
    ax2.plot(times, second, marker="s", color="tab:orange", label="result byte 1")
    ax2.set_ylabel("link quality", color="tab:orange")
    ax.set_title(title)
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, format="png")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--params", type=hex_bytes, default=b"\x01\x02\x03", help="3 parameter bytes, hex")
    ap.add_argument("--param", type=lambda s: int(s, 0), default=4, help="the parameter byte")
    ap.add_argument("--sweep", action="store_true", help="step the parameter byte by one each time")
    ap.add_argument("--count", type=int, default=30)
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between measurements")
    ap.add_argument("-o", "--output", default="rssi.png")
    ap.add_argument("--library", help="path of the shared library (default: VANTRO_LIBRARY, SONAME)")
    args = ap.parse_args(argv)
    if len(args.params) != 3:
        ap.error("--params takes exactly 3 bytes")

    try:
        with vantro.Hub(library=args.library) as hub:
            times, first, second = measure(hub, args.params, args.param, args.count, args.interval,
                                          args.sweep)
    except vantro.VantroError as e:
        print(f"plot_rssi: {e}", file=sys.stderr)
        return 1
    plot(args.output, times, first, second,
         f"RSSI, parameters {args.params.hex(' ')} / 0x{args.param:02x}"
         + (" upwards" if args.sweep else ""))
    print(f"{args.output}: {len(times)} measurements")
    return 0


if __name__ == "__main__":
    sys.exit(main())

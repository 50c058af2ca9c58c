#!/usr/bin/env python3
"""Bench logger: reads hub registers and the hub's data at an interval and
logs each sample to CSV with a timestamp.

    python3 bench_logger.py --registers 0x10,0x11 --count 100 --interval 0.5 -o bench.csv

Columns: timestamp (ISO 8601, UTC), elapsed_s, one reg_0xNNNN column per
register, data_len and data_hex (the hub's data reply as hex).
"""

from __future__ import annotations

import argparse
import csv
import datetime
import sys
import time

import vantro


def register_list(text: str) -> list[int]:
    regs = [int(part, 0) for part in text.split(",") if part.strip()]
    if not regs or any(not 0 <= r <= 0xFFFF for r in regs):
        raise argparse.ArgumentTypeError("registers are 0 to 0xFFFF, separated by commas")
    return regs


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--registers", type=register_list, default=[0x10], help="e.g. 0x10,0x11")
    ap.add_argument("--count", type=int, default=10, help="samples to take (default 10)")
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between samples")
    ap.add_argument("--data-size", type=int, default=256, help="largest data reply (bytes)")
    ap.add_argument("-o", "--output", help="CSV file (default: standard output)")
    ap.add_argument("--library", help="path of the shared library (default: VANTRO_LIBRARY, SONAME)")
    args = ap.parse_args(argv)

    out = open(args.output, "w", newline="") if args.output else sys.stdout
    try:
        with vantro.Hub(library=args.library) as hub:
            writer = csv.writer(out)
            writer.writerow(["timestamp", "elapsed_s", *(f"reg_0x{r:04x}" for r in args.registers),
                             "data_len", "data_hex"])
            start = time.monotonic()
            for i in range(args.count):
                if i:
                    # Keep to the schedule however long a sample took.
                    time.sleep(max(0.0, start + i * args.interval - time.monotonic()))
                stamp = datetime.datetime.now(datetime.timezone.utc)
                values = [hub.read_reg(r) for r in args.registers]
                data = hub.data(args.data_size)
                writer.writerow([stamp.isoformat(timespec="milliseconds"),
                                 f"{time.monotonic() - start:.3f}", *values, len(data), data.hex()])
                out.flush()
    except vantro.VantroError as e:
        print(f"bench_logger: {e}", file=sys.stderr)
        return 1
    finally:
        if out is not sys.stdout:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

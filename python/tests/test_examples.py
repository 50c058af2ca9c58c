"""The examples, run as a user runs them, against vantro-hubsim."""

from __future__ import annotations

import csv
import datetime
import os
import pathlib
import struct
import subprocess
import sys
import zlib

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def run_example(name: str, *args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True,
                          text=True, timeout=120, env=env)


def test_bench_logger_writes_csv(start_hubsim, tmp_path):
    start_hubsim()
    out = tmp_path / "bench.csv"
    r = run_example("bench_logger.py", "--registers", "0x10,0x11", "--count", "3", "--interval", "0.05",
                    "-o", str(out))
    assert r.returncode == 0, r.stderr
    rows = list(csv.DictReader(out.open()))
    assert list(rows[0]) == ["timestamp", "elapsed_s", "reg_0x0010", "reg_0x0011", "data_len", "data_hex"]
    assert len(rows) == 3
    stamps = [datetime.datetime.fromisoformat(row["timestamp"]) for row in rows]
    assert all(s.tzinfo is not None for s in stamps) and stamps == sorted(stamps)
    assert [float(row["elapsed_s"]) for row in rows] == sorted(float(row["elapsed_s"]) for row in rows)
    for row in rows:
        assert row["reg_0x0010"] == "0" and row["data_len"] == "8"
        reading = bytes.fromhex(row["data_hex"])
        assert reading[7] == sum(reading[:7]) % 256
    assert [bytes.fromhex(row["data_hex"])[1] for row in rows] == [0, 1, 2]  # sequence numbers


def test_bench_logger_reports_a_missing_hub(monkeypatch):
    monkeypatch.setenv("VANTRO_BACKENDS", "serial")
    monkeypatch.delenv("VANTRO_SERIAL_PORTS", raising=False)
    r = run_example("bench_logger.py", "--count", "1")
    assert r.returncode == 1
    assert r.stderr == 'bench_logger: PComLibErr.CouldNotFindDev: Could not find device type "QX4031X Hub".\n'


def png_size(data: bytes) -> tuple[int, int]:
    """Width and height of a PNG, after checking its chunks and its pixels."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks, idat = 8, [], b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        chunks.append(kind)
        if kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert chunks[0] == b"IHDR" and chunks[-1] == b"IEND"
    width, height, depth, color = struct.unpack(">IIBB", data[16:26])
    channels = {2: 3, 6: 4}[color]
    assert depth == 8
    assert len(zlib.decompress(idat)) == height * (1 + width * channels)
    return width, height


def test_plot_rssi_writes_a_png(start_hubsim, tmp_path):
    pytest.importorskip("matplotlib")
    start_hubsim()
    out = tmp_path / "rssi.png"
    r = run_example("plot_rssi.py", "--count", "5", "--interval", "0.02", "--sweep", "-o", str(out))
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{out}: 5 measurements\n"
    assert png_size(out.read_bytes()) == (800, 450)

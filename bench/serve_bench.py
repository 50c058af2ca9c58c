#!/usr/bin/env python3
"""vantro-hub serve under load: HUBS simulated hubs polled every INTERVAL ms
(each poll reads the data length, the RSSI bytes and a register: three hub
transactions), BROWSERS headless Chromium pages following the event stream,
for SECONDS. Prints the polls and transactions per second per hub and the
server's CPU time per transaction, then the same for `vantro-hub watch
read-reg` on one hub at the same rate, for comparison.

Usage: serve_bench.py VANTRO_HUB VANTRO_HUBSIM [--hubs 4] [--browsers 3]
       [--interval 50] [--seconds 20]
Run it inside private-shm-run (the server takes the device-list lock)."""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve"))
import serve_rig as rig  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def tree_cpu(root):
    """CPU of a process and all its descendants alive now (a browser's)."""
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        try:
            total += cpu_seconds(pid)
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                todo += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("hub")
    ap.add_argument("sim")
    ap.add_argument("--hubs", type=int, default=4)
    ap.add_argument("--browsers", type=int, default=3)
    ap.add_argument("--interval", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()

    browsers = []
    with rig.tempdir() as d:
        links = [os.path.join(d, "hub%d" % i) for i in range(a.hubs)]
        sims = [rig.Sim(a.sim, l).start() for l in links]
        args = []
        for l in links:
            args += ["--hub", l]
        env = dict(os.environ, VANTRO_BACKENDS="serial", VANTRO_SERIAL_PORTS="")
        srv = rig.Server(a.hub, *args, env=env).start()
        try:
            for i in range(a.hubs):
                srv.wait_hub(str(i), "open")
                srv.api("POST", "/hubs/%d/poll" % i, {"intervalMs": a.interval})
            if a.browsers:
                import test_serve_browser as tb
                if not (tb.webdriver and tb.CHROMIUM and tb.DRIVER):
                    print("no Chromium, its driver or Selenium: run with --browsers 0")
                    return rig.SKIP
                for b in range(a.browsers):
                    drv = tb.browser(os.path.join(d, "profile%d" % b))
                    drv.get(srv.url)
                    browsers.append(drv)
            time.sleep(2)  # settle
            hubs0 = [srv.api("GET", "/hubs/%d" % i)[2]["records"] for i in range(a.hubs)]
            cpu0, t0 = cpu_seconds(srv.proc.pid), time.monotonic()
            bcpu0 = [tree_cpu(b.service.process.pid) for b in browsers]
            time.sleep(a.seconds)
            cpu1, t1 = cpu_seconds(srv.proc.pid), time.monotonic()
            bcpu1 = [tree_cpu(b.service.process.pid) for b in browsers]
            hubs1 = [srv.api("GET", "/hubs/%d" % i)[2]["records"] for i in range(a.hubs)]
            points = [int(b.execute_script(
                "return document.querySelector('#hub-0 .c-rssi').dataset.points")) for b in browsers]
        finally:
            for b in browsers:
                b.quit()
            srv.stop()
        elapsed = t1 - t0
        txns = [(h1 - h0) for h0, h1 in zip(hubs0, hubs1)]
        total = sum(txns)
        print("serve: %d hubs, %d browsers, interval %d ms, %.1f s" % (a.hubs, a.browsers, a.interval, elapsed))
        for i, n in enumerate(txns):
            print("  hub %d: %.1f polls/s, %.1f transactions/s" % (i, n / 3 / elapsed, n / elapsed))
        print("  server CPU %.3f s = %.1f %% of one core; %.1f us per transaction, %.1f us per poll" %
              (cpu1 - cpu0, 100 * (cpu1 - cpu0) / elapsed, 1e6 * (cpu1 - cpu0) / total, 3e6 * (cpu1 - cpu0) / total))
        if browsers:
            print("  browsers: chart points on hub 0 %s; CPU %s s" %
                  (points, ["%.2f" % (y - x) for x, y in zip(bcpu0, bcpu1)]))

        # watch on one hub at the same transaction rate.
        w = subprocess.Popen([a.hub, "--port", links[0], "watch", "--interval", str(max(1, a.interval // 3)),
                              "--no-live", "--format", "jsonl", "read-reg", "16"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            rig.read_line(w, 10)
            c0, t0 = cpu_seconds(w.pid), time.monotonic()
            n0 = 0
            deadline = t0 + a.seconds
            fd = w.stdout.fileno()
            os.set_blocking(fd, False)
            buf = b""
            while time.monotonic() < deadline:
                time.sleep(0.2)
                try:
                    buf += os.read(fd, 1 << 20) or b""
                except BlockingIOError:
                    pass
                n0 += buf.count(b"\n")
                buf = buf[buf.rfind(b"\n") + 1:] if b"\n" in buf else buf
            c1, t1 = cpu_seconds(w.pid), time.monotonic()
        finally:
            rig.stop(w)
            for s in sims:
                s.stop()
        print("watch read-reg, one hub, interval %d ms: %.1f reads/s; CPU %.3f s, %.1f us per read" %
              (max(1, a.interval // 3), n0 / (t1 - t0), c1 - c0, 1e6 * (c1 - c0) / max(1, n0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

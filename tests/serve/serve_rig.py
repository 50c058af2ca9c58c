"""vantro-hub serve with vantro-hubsim behind it, for the dashboard's tests.

Every process is stopped by its own id; every wait has a bound."""

import http.client
import json
import os
import select
import signal
import subprocess
import tempfile
import time

SKIP = 77


class Sim:
    """One vantro-hubsim serving a pty behind a symbolic link."""

    def __init__(self, binary, link, *args):
        self.binary, self.link, self.args = binary, link, list(args)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary, "--link", self.link] + self.args,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = read_line(self.proc, 10)
        if not line.startswith("VANTRO_SERIAL_PORTS="):
            raise RuntimeError("vantro-hubsim printed %r" % line)
        return self

    def stop(self):
        stop(self.proc)
        self.proc = None


class Server:
    """vantro-hub serve on a free loopback port."""

    def __init__(self, binary, *args, env=None):
        self.binary, self.args, self.env = binary, list(args), env
        self.proc = self.url = self.token = self.host = None
        self.port = 0

    def start(self):
        self.proc = subprocess.Popen([self.binary, "serve", "--listen", "127.0.0.1:0"] + self.args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        self.url = read_line(self.proc, 15).strip()
        prefix = "http://127.0.0.1:"
        if not self.url.startswith(prefix) or "/?token=" not in self.url:
            raise RuntimeError("serve printed %r; stderr: %s" % (self.url, self.stderr()))
        hostport, self.token = self.url[len("http://"):].split("/?token=")
        self.host = hostport
        self.port = int(hostport.split(":")[1])
        return self

    def stderr(self):
        if self.proc and self.proc.poll() is not None and self.proc.stderr and not self.proc.stderr.closed:
            return self.proc.stderr.read()
        return ""

    def stop(self, bound=15):
        return stop(self.proc, bound)

    def request(self, method, path, body=None, headers=None, token=True, raw=None):
        """(status, headers dict lower-cased, parsed JSON or text)."""
        h = {"Host": self.host}
        if token:
            h["Authorization"] = "Bearer " + (self.token if token is True else token)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        if raw is not None:
            data = raw
        if data is None and method in ("POST", "PUT", "PATCH"):
            data = b""
        h.update(headers or {})
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for k, v in h.items():
                c.putheader(k, v)
            if data is not None:
                c.putheader("Content-Length", str(len(data)))
            c.endheaders()
            if data is not None:
                c.send(data)
            r = c.getresponse()
            text = r.read().decode("utf-8", "replace")
            hdrs = {k.lower(): v for k, v in r.getheaders()}
            value = text
            if hdrs.get("content-type", "").split(";")[0].strip() == "application/json":
                value = json.loads(text)
            return r.status, hdrs, value
        finally:
            c.close()

    def api(self, method, path, body=None, **kw):
        return self.request(method, "/api/v1" + path, body, **kw)

    def wait_hub(self, hub, state, bound=15):
        deadline = time.monotonic() + bound
        last = None
        while time.monotonic() < deadline:
            status, _, h = self.api("GET", "/hubs/" + hub)
            last = h
            if status == 200 and h["state"] == state:
                return h
            time.sleep(0.1)
        raise AssertionError("hub %s never became %s: %r" % (hub, state, last))


def read_line(proc, bound):
    deadline = time.monotonic() + bound
    buf = ""
    fd = proc.stdout.fileno()
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            break
        ch = os.read(fd, 1).decode()
        if not ch:
            break
        if ch == "\n":
            return buf
        buf += ch
    raise RuntimeError("no line from %s within %s s (got %r)" % (proc.args[0], bound, buf))


def stop(proc, bound=15):
    """SIGTERM, then SIGKILL past the bound. The exit status, or None."""
    if proc is None:
        return None
    rc = None
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(bound)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
    else:
        rc = proc.returncode
    for f in (proc.stdout, proc.stderr):
        if f:
            f.close()
    return rc


def tempdir():
    return tempfile.TemporaryDirectory(prefix="vantro-serve-")


def ports_setting(*links):
    return ";".join(l + "|3A170C42|QX4031X Hub" for l in links)

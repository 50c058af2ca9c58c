"""vantro-hubsim as a process for the tests: started with chosen options,
its VANTRO_SERIAL_PORTS line read, stopped by its process id."""

from __future__ import annotations

import os
import selectors
import shlex
import signal
import subprocess
import tempfile
import time

PORTS_VAR = "VANTRO_SERIAL_PORTS"


def parse_ports_line(line: str) -> str:
    """The value of a ``VANTRO_SERIAL_PORTS=...`` line, quoted for a shell's
    ``eval`` or not (``export`` in front is allowed)."""
    text = line.strip()
    if text.startswith("export "):
        text = text[len("export "):].lstrip()
    if not text.startswith(PORTS_VAR + "="):
        raise ValueError(f"not a {PORTS_VAR} line: {line!r}")
    value = text[len(PORTS_VAR) + 1:]
    if value[:1] in ("'", '"'):
        words = shlex.split(value)
        if len(words) != 1:
            raise ValueError(f"more than one word in {line!r}")
        return words[0]
    # Unquoted: the description holds spaces, so the rest of the line is the value.
    return value


class HubSim:
    """One vantro-hubsim process serving a pseudo-terminal."""

    START_TIMEOUT = 10.0
    STOP_TIMEOUT = 5.0

    def __init__(self, exe: str, *options: str) -> None:
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([exe, *options], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._stderr)
        try:
            self.ports = parse_ports_line(self._first_line())
        except BaseException:
            self.stop()
            raise
        self.path = self.ports.split("|", 1)[0]

    def _first_line(self) -> str:
        deadline = time.monotonic() + self.START_TIMEOUT
        fd = self.proc.stdout.fileno()
        data = b""
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise TimeoutError(f"vantro-hubsim printed no line in {self.START_TIMEOUT} s: "
                                       f"{self.stderr()!r}")
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise RuntimeError(f"vantro-hubsim ended at start: {self.stderr()!r}")
                data += chunk
        return data.split(b"\n", 1)[0].decode()

    def stderr(self) -> str:
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def stop(self) -> int:
        """Stop it with SIGTERM (SIGKILL after a bound); its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(self.STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(self.STOP_TIMEOUT)
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode

    def environment(self) -> dict[str, str]:
        """The settings that point the library at this hub alone."""
        return {"VANTRO_BACKENDS": "serial", PORTS_VAR: self.ports}


def version_option(exe: str) -> str:
    """The simulator's option for the hub's version string (it is being
    renamed from --version to --hub-version)."""
    out = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=10).stdout
    return "--hub-version" if "--hub-version" in out else "--version"

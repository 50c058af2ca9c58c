"""Installs the package as the README says, into a fresh virtual environment,
and imports it there with the built library.

    /usr/bin/python3 python/tests/check_install.py --work build/install-debian \
        --library build/libVantroDll_1_X_X.so.1 debian
    /usr/bin/python3 python/tests/check_install.py --work build/install-other \
        --library build/libVantroDll_1_X_X.so.1 other

``debian``: Debian's Python, offline (--system-site-packages,
--no-build-isolation: Debian's setuptools and wheel build it).
``other``: every other Python 3.11+ on PATH, with a plain ``pip install``
(pip builds in isolation and installs setuptools and wheel itself). This
machine does not reach the package index, so pip gets them from a folder
instead: that interpreter's own setuptools wheel (ensurepip's) and Debian's
wheel wheel. An interpreter without a setuptools wheel of its own is skipped.

Exit status: 0, 1 on a failure, 77 when nothing could be tried.
"""

from __future__ import annotations

import argparse
import json
import glob
import os
import pathlib
import shutil
import subprocess
import sys
import tomllib

from run_in_venv import sanitizer_runtimes

SKIP = 77
PACKAGE = pathlib.Path(__file__).resolve().parents[1]
DEBIAN_PYTHON = "/usr/bin/python3"
DEBIAN_WHEELS = "/usr/share/python-wheels"
STEP_TIMEOUT_S = 300

PROBE = """
import importlib.metadata, importlib.resources, json, sys, vantro
print(json.dumps({"file": vantro.__file__, "version": importlib.metadata.version("vantro"),
                  "typed": importlib.resources.files("vantro").joinpath("py.typed").is_file(),
                  "api": vantro.api_version(library=sys.argv[1]) if sys.argv[1] else "not loaded"}))
"""


def run(cmd: list[str], **kw: object) -> subprocess.CompletedProcess[str]:
    print("$", " ".join(a if "\n" not in a else "'...'" for a in cmd), flush=True)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=STEP_TIMEOUT_S, **kw)  # type: ignore[call-overload]


def clean_env() -> dict[str, str]:
    # No index, no stray find-links or config: only what the command line says.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    env.update(PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


def source_copy(work: pathlib.Path) -> pathlib.Path:
    # setuptools writes build/ and *.egg-info beside the sources.
    src = work / "src"
    shutil.copytree(PACKAGE, src, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", ".pytest_cache", "tests", "examples"))
    return src


def install_and_probe(python: str, work: pathlib.Path, library: str, venv_args: list[str],
                      pip_args: list[str]) -> bool:
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    src = source_copy(work)
    env_dir = work / "venv"
    env = clean_env()
    steps = [
        [python, "-m", "venv", *venv_args, str(env_dir)],
        [str(env_dir / "bin" / "pip"), "install", "--quiet", *pip_args, str(src)],
    ]
    for cmd in steps:
        r = run(cmd, env=env, cwd=work)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            print(f"FAILED ({r.returncode}): {' '.join(cmd)}")
            return False
    if sanitizer_runtimes(library):
        # The install is what is checked here; the sanitized library's run
        # in Python is run_in_venv's.
        print("the library is not loaded: it is a sanitized build")
        library = ""
    # Imported from elsewhere than the sources, so that only the install counts.
    r = run([str(env_dir / "bin" / "python"), "-c", PROBE, library], env=env, cwd="/")
    if r.returncode != 0:
        print(r.stdout + r.stderr)
        print("FAILED: the installed package does not import")
        return False
    got = json.loads(r.stdout.strip().splitlines()[-1])
    want = tomllib.loads((PACKAGE / "pyproject.toml").read_text())["project"]["version"]
    problems = []
    if not got["file"].startswith(str(env_dir) + os.sep):
        problems.append(f"imported from {got['file']}, not from the virtual environment")
    if got["version"] != want:
        problems.append(f"installed version {got['version']}, pyproject.toml says {want}")
    if not got["typed"]:
        problems.append("py.typed is not installed")
    if not got["api"]:
        problems.append("the library's API version is empty")
    for p in problems:
        print("FAILED:", p)
    if not problems:
        print(f"ok: {got['file']} {got['version']}, library API {got['api']}")
    return not problems


def other_pythons() -> list[tuple[str, str]]:
    """(path, version) of each Python 3.11+ on PATH that is not Debian's."""
    debian = os.path.realpath(DEBIAN_PYTHON)
    seen = {debian}
    found = []
    names = ["python3"] + [f"python3.{m}" for m in range(11, 20)]
    for d in os.environ.get("PATH", "").split(os.pathsep):
        for name in names:
            cand = os.path.join(d, name)
            if not os.access(cand, os.X_OK):
                continue
            try:
                r = subprocess.run([cand, "-c", "import sys; print(sys.executable); print(*sys.version_info[:3])"],
                                   capture_output=True, text=True, timeout=60)
            except (OSError, subprocess.TimeoutExpired):
                continue
            if r.returncode != 0 or len(r.stdout.split("\n")) < 2:
                continue  # a pyenv shim of a version not selected
            exe, ver = r.stdout.split("\n")[:2]
            real = os.path.realpath(exe)
            if real in seen or tuple(map(int, ver.split())) < (3, 11):
                continue
            seen.add(real)
            found.append((real, ver.replace(" ", ".")))
    return found


def check_debian(work: pathlib.Path, library: str) -> int:
    if not os.access(DEBIAN_PYTHON, os.X_OK):
        print(f"skipped: no {DEBIAN_PYTHON} (scripts/deps.sh installs it)")
        return SKIP
    r = subprocess.run([DEBIAN_PYTHON, "-c", "import ensurepip, setuptools, wheel"], capture_output=True, timeout=60)
    if r.returncode != 0:
        print(f"skipped: {DEBIAN_PYTHON} lacks venv, setuptools or wheel (scripts/deps.sh --tests installs them)")
        return SKIP
    ok = install_and_probe(DEBIAN_PYTHON, work, library, ["--system-site-packages"], ["--no-build-isolation"])
    return 0 if ok else 1


def check_others(work: pathlib.Path, library: str) -> int:
    pythons = other_pythons()
    if not pythons:
        print("skipped: no Python 3.11+ on PATH other than Debian's")
        return SKIP
    wheel = sorted(glob.glob(os.path.join(DEBIAN_WHEELS, "wheel-*.whl")))
    tried = failed = 0
    for exe, ver in pythons:
        prefix = subprocess.run([exe, "-c", "import sys; print(sys.prefix)"], capture_output=True, text=True,
                                timeout=60).stdout.strip()
        setuptools = sorted(glob.glob(os.path.join(prefix, "lib", "python3*", "ensurepip", "_bundled",
                                                   "setuptools-*.whl")))
        if not setuptools or not wheel:
            lacking = "a setuptools wheel of its own (ensurepip's)" if not setuptools else \
                f"Debian's wheel wheel ({DEBIAN_WHEELS}, python3-wheel-whl)"
            print(f"skipped: {exe} ({ver}) lacks {lacking}, and this machine does not reach the package "
                  "index, where a plain pip install gets setuptools and wheel")
            continue
        tried += 1
        # Only these two files: Debian's own setuptools wheel is made for Debian's Python.
        house = work / f"wheels-{ver}"
        shutil.rmtree(house, ignore_errors=True)
        house.mkdir(parents=True)
        for f in (setuptools[-1], wheel[-1]):
            shutil.copy(f, house)
        print(f"--- {exe} ({ver}): plain pip install, setuptools and wheel from {house}")
        if not install_and_probe(exe, work / f"python-{ver}", library, [], ["--find-links", str(house)]):
            failed += 1
    if not tried:
        return SKIP
    return 1 if failed else 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, help="scratch folder (replaced)")
    ap.add_argument("--library", required=True)
    ap.add_argument("mode", choices=["debian", "other"])
    args = ap.parse_args()
    work = pathlib.Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    library = os.path.abspath(args.library)
    return check_debian(work, library) if args.mode == "debian" else check_others(work, library)


if __name__ == "__main__":
    sys.exit(main())

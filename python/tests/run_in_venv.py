"""Installs the package into a fresh virtual environment, as a user does, and
runs the pytest suite there against the built library and simulator.

    /usr/bin/python3 python/tests/run_in_venv.py --work build/python \
        --library build/libVantroDll_1_X_X.so.1 --hubsim build/tools/vantro-hubsim

Exit status: pytest's, or 77 when this machine cannot run the suite (no
venv, pip or pytest for this Python).
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import venv

SKIP = 77
PACKAGE = pathlib.Path(__file__).resolve().parents[1]
INSTALL_TIMEOUT_S = 300
PYTEST_TIMEOUT_S = 600


def missing_tools() -> list[str]:
    names = {"venv": "ensurepip", "pytest": "pytest", "setuptools": "setuptools", "wheel": "wheel"}
    return [pkg for pkg, mod in names.items() if importlib.util.find_spec(mod) is None]


def sanitizer_runtimes(library: str) -> list[str]:
    """The sanitizer run-time libraries that ``library`` was linked with.

    Python itself is not built with them, so they must be loaded first.
    """
    out = subprocess.run(["ldd", library], capture_output=True, text=True, timeout=60).stdout
    found = []
    for line in out.splitlines():
        name, _, rest = line.strip().partition(" => ")
        if re.match(r"lib(asan|ubsan|tsan|clang_rt\.(asan|ubsan_standalone|tsan))", name) and rest:
            found.append(rest.split(" (")[0])
    return found


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, help="scratch folder (replaced)")
    ap.add_argument("--library", required=True)
    ap.add_argument("--hubsim", required=True)
    ap.add_argument("pytest_args", nargs="*")
    args = ap.parse_args()

    missing = missing_tools()
    if missing:
        print(f"skipped: {sys.executable} lacks {', '.join(missing)} "
              "(scripts/deps.sh --tests installs them)")
        return SKIP

    work = pathlib.Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    # Build from a copy: setuptools writes build/ and *.egg-info beside the sources.
    src = work / "src"
    shutil.copytree(PACKAGE, src, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", ".pytest_cache"))
    env_dir = work / "venv"
    venv.create(env_dir, system_site_packages=True, with_pip=True)
    py = str(env_dir / "bin" / "python")

    subprocess.run([py, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--disable-pip-version-check", "--quiet", str(src)],
                   check=True, timeout=INSTALL_TIMEOUT_S)
    where = subprocess.run([py, "-c", "import vantro; print(vantro.__file__)"], cwd=work,
                           check=True, capture_output=True, text=True, timeout=60).stdout.strip()
    if not where.startswith(str(env_dir)):
        print(f"vantro was imported from {where}, not from the virtual environment")
        return 1
    print(f"installed: {where}")

    env = dict(os.environ, VANTRO_LIBRARY=os.path.abspath(args.library),
               VANTRO_HUBSIM=os.path.abspath(args.hubsim), PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    runtimes = sanitizer_runtimes(args.library)
    if any("tsan" in r for r in runtimes):
        print("skipped: a ThreadSanitizer library cannot be loaded into Python")
        return SKIP
    if runtimes:
        # Python's own allocations go through malloc, so that the sanitizer
        # sees the buffers handed to the library; Python frees little at exit.
        print(f"sanitizer run-times preloaded: {' '.join(runtimes)}")
        env["LD_PRELOAD"] = " ".join(runtimes + [env.get("LD_PRELOAD", "")]).strip()
        env["PYTHONMALLOC"] = "malloc"
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    tests = PACKAGE / "tests"
    cmd = [py, "-m", "pytest", "-p", "no:cacheprovider", "-v", "-rs",
           str(tests), *args.pytest_args]
    return subprocess.run(cmd, cwd=work, env=env, timeout=PYTEST_TIMEOUT_S).returncode


if __name__ == "__main__":
    sys.exit(main())

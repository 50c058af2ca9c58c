#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the client's demo
# against the hub emulated inside the same process.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
# A new build folder leaves the tests and benchmarks out (their packages are
# the tests' own); one configured before is kept as it is.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRO_BUILD_TESTS=OFF -DVANTRO_BUILD_BENCH=OFF >/dev/null
else
  cmake -S . -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target vantro-hub >/dev/null
exec "$build/tools/vantro-hub" --emulate demo "$@"

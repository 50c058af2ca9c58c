#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the client's demo
# against the hub emulated inside the same process.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vantro-hub >/dev/null
exec "$build/tools/vantro-hub" --emulate demo "$@"

#!/usr/bin/env bash
# The Windows build and its tests under Wine: installs the cross compiler
# and Wine when missing, builds the Linux vantro-hubsim the tests talk to
# (in build/, or $HOST_BUILD_DIR), cross-builds into build-win/ (or
# $BUILD_DIR) and runs the tests there (label windows) in a private Wine
# prefix, whose server it stops at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests g++-mingw-w64-x86-64-posix wine64 googletest

host=${HOST_BUILD_DIR:-build}
build=${BUILD_DIR:-build-win}
jobs=${JOBS:-$(nproc)}
if [ ! -x "$host/tools/vantro-hubsim" ]; then
  cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$host" -j "$jobs" --target vantro-hubsim
fi
# Out-of-range reads of the standard containers abort here, as they would
# not in a release build.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS \
  -DVANTRO_HUBSIM="$(realpath "$host/tools/vantro-hubsim")" ${CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
prefix="$(realpath "$build")/wineprefix"
stop_wine() { WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
# A Wine start that dies before the test prints anything (seen once in a
# loaded run) gets one more try; a test that fails its checks fails twice.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L windows --repeat until-pass:2 ${CTEST_ARGS:-}

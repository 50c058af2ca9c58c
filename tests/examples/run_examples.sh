#!/usr/bin/env bash
# Installs the project into a scratch prefix, builds examples/ against it as
# a user would, and runs each example against vantro-hubsim.
# Usage: run_examples.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
fail() { echo "examples: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || fail "install"
cmake -S "$src/examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }

libdir=$(dirname "$(find "$work/prefix" -name 'libVantroDll_1_X_X.so.1' -print -quit)")
export LD_LIBRARY_PATH=$libdir VANTRO_BACKENDS=serial
sim_pid=""
start_sim() {  # ARGS...: starts the installed simulator, exports its setting
  stop_sim
  "$work/prefix/bin/vantro-hubsim" --link "$work/hub" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
  eval "export $(head -n 1 "$work/sim.out")"
  [ -n "${VANTRO_SERIAL_PORTS:-}" ] || fail "no setting from vantro-hubsim: $(cat "$work/sim.err")"
}
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  sim_pid=""
}
trap stop_sim EXIT
run() {  # EXPECTED_STATUS PROGRAM ARGS...
  local want=$1 rc=0
  shift
  out=$(timeout 60 "$work/build/$@" 2>&1) || rc=$?
  [ "$rc" = "$want" ] || fail "$* exited $rc (expected $want):"$'\n'"$out"
}

start_sim --no-sample-data --data "01 02 03"
run 0 read_register 0x10
grep -qx 'hub version: QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200' <<<"$out" || fail "$out"
grep -qx 'register 0x0010 = 0' <<<"$out" || fail "$out"

run 0 logger 3 10 0x20
[ "$(sed -n 1p <<<"$out")" = "time,data_length,register,error" ] || fail "$out"
grep -Eq '^20[0-9-]{8}T[0-9:.]{12}Z,3,0,$' <<<"$(sed -n 2p <<<"$out")" || fail "$out"
grep -Eq 'Z,0,0,$' <<<"$(sed -n 4p <<<"$out")" || fail "$out"

start_sim --eeprom-uninitialised
run 0 errors
grep -qx 'config: refused by the library before anything was sent: Specified structure was the wrong size.' <<<"$out" ||
  fail "$out"
grep -qx "cal: refused by the hub's EEPROM layer: The user-defined specifications in the EEPROM are not initialized." \
  <<<"$out" || fail "$out"

# No hub: the open's error, told apart.
stop_sim
run 1 errors
grep -qx 'open: no hub found: is it plugged in, and may you open its port?' <<<"$out" || fail "$out"
echo "examples: ok"

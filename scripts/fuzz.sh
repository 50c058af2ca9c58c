#!/usr/bin/env bash
# Builds the fuzzers with clang, AddressSanitizer and UBSan into build-fuzz/
# (or $BUILD_DIR) and runs each for FUZZ_TIME seconds (default 300).
#   scripts/fuzz.sh                     every fuzzer, 5 minutes each
#   FUZZ_TIME=20 scripts/fuzz.sh        the short form CI runs
#   FUZZ_TIME=3600 FUZZ_JOBS=8 scripts/fuzz.sh fuzz_pcom
# Each fuzzer starts from its committed seeds, fuzz/corpus/<name>/, and keeps
# what it finds in fuzz/corpus-<name>/ (not committed) for the next run.
# A crash leaves its input as crash-* in build-fuzz/ and fails the script;
# each run's output is in build-fuzz/<name>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-fuzz}
time=${FUZZ_TIME:-300}
jobs=${FUZZ_JOBS:-1}
if [ -z "${FUZZ_SKIP_BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVANTRO_BUILD_FUZZ=ON -DVANTRO_SANITIZE=address,undefined \
    -DVANTRO_BUILD_BENCH=OFF -DVANTRO_BUILD_TOOLS=OFF ${CMAKE_ARGS:-}
  cmake --build "$build" -j "$(nproc)" --target vantro_fuzzers
fi
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$build"/fuzz/fuzz_*; do
    [ -x "$f" ] && names+=("$(basename "$f")")
  done
fi
root=$PWD
status=0
for name in "${names[@]}"; do
  work="fuzz/corpus-$name"
  mkdir -p "$work"
  echo "== $name for ${time}s"
  # -timeout: one input taking over 10 s is a hang; -rss_limit_mb bounds memory.
  par=()
  [ "$jobs" -gt 1 ] && par=(-jobs="$jobs" -workers="$jobs")
  log="$build/$name.log"
  if (cd "$build" && "./fuzz/$name" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -print_final_stats=1 "${par[@]}" \
        "$root/$work" "$root/fuzz/corpus/$name") >"$log" 2>&1; then
    grep -E '^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' "$log" || tail -n 5 "$log"
  else
    tail -n 60 "$log" >&2
    echo "!! $name failed (log: $log)" >&2
    status=1
  fi
done
exit $status

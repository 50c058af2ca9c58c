#!/usr/bin/env bash
# A listing with the default backends starts no thread, opens no socket and
# reads nothing under /dev; a usb open brings libusb up without a thread or
# a socket either. Watched with strace (installed through deps.sh).
#   test_usb_trace.sh SOURCE_DIR PROBE
# Exit 77 when strace is missing or may not trace here.
set -uo pipefail
src=$1 probe=$2
command -v strace >/dev/null || bash "$src/scripts/deps.sh" strace >/dev/null 2>&1
command -v strace >/dev/null || { echo "SKIP: no strace"; exit 77; }
timeout 30 strace -o /dev/null true 2>/dev/null || { echo "SKIP: strace may not trace here"; exit 77; }
out=$(mktemp /tmp/vantro-usbtrace.XXXXXX) || exit 1
trap 'rm -f "$out"' EXIT
# LeakSanitizer cannot run under ptrace (a sanitized build).
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
timeout 60 strace -f -qq -o "$out" -e trace=%process,%network,%%stat,open,openat,eventfd2 "$probe" || {
  echo "the probe failed"; exit 1; }
part() { sed -n "/vantro-trace-$1/,/vantro-trace-$2/p" "$out"; }
list=$(part list-begin open-begin) open=$(part open-begin end)
fail=0
check() { # NAME TEXT: no thread, no process, no socket in TEXT
  local hits
  hits=$(grep -E '^[0-9]+ +(clone3?|fork|vfork|socket|socketpair|connect)\(' <<<"$2")
  [ -z "$hits" ] || { echo "$1 made these calls:"; echo "$hits"; fail=1; }
}
[ -n "$list" ] && [ -n "$open" ] || { echo "markers missing from the trace"; cat "$out"; exit 1; }
check listing "$list"
check "usb open" "$open"
dev=$(grep -E '(open|openat)\((AT_FDCWD, )?"/dev' <<<"$list")
[ -z "$dev" ] || { echo "listing opened under /dev:"; echo "$dev"; fail=1; }
# The listing looked at the USB view in sysfs (where it has no USB bus, as in
# a container, one look serves every backend), and the open went through libusb.
grep -qE '/bus/usb(/devices)?"' <<<"$list" || { echo "the listing did not look at the USB view"; fail=1; }
grep -q 'eventfd2(' <<<"$open" || { echo "libusb did not come up in the open"; fail=1; }
[ "$fail" -eq 0 ] && echo "listing and usb open: no thread, no socket, nothing under /dev while listing"
exit "$fail"

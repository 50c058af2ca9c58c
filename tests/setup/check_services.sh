#!/usr/bin/env bash
# Fails when a package that scripts/deps.sh --tests installs has its system
# service enabled (systemd links, systemctl, SysV start links) or running as
# a service (below, or the process of its pid file). Tests start these
# daemons themselves, as their own children, on their own configuration:
# those are not services. A package whose configuration this
# machine's administrator changed is theirs, and only reported.
# Usage: check_services.sh SOURCE_DIR. Exit 77: no such package installed.
set -uo pipefail
src=$1
faults=() checked=()
installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == *"install ok installed"* ]]; }
untouched_config() {
  local f sum
  while read -r f sum _; do
    [ -n "$f" ] && [ -e "$f" ] || continue
    [ "$(md5sum <"$f" | cut -d' ' -f1)" = "$sum" ] || return 1
  done < <(dpkg-query -W -f='${Conffiles}\n' "$1" 2>/dev/null)
}
while read -r p; do
  installed "$p" || continue
  files=$(dpkg -L "$p" 2>/dev/null)
  units=$(grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer|path)$' <<<"$files" | xargs -r -n1 basename)
  inits=$(grep -E '^/etc/init\.d/[^/]+$' <<<"$files" | xargs -r -n1 basename)
  [ -n "$units$inits" ] || continue
  if ! untouched_config "$p"; then
    echo "$p: configured by this machine's administrator; not checked"
    continue
  fi
  checked+=("$p")
  for u in $units; do
    for l in /etc/systemd/system/*.wants/"$u"; do
      [ -L "$l" ] && faults+=("$p: $l enables $u")
    done
    if command -v systemctl >/dev/null; then
      state=$(systemctl is-enabled "$u" 2>/dev/null)
      [ "$state" = enabled ] && faults+=("$p: systemctl is-enabled $u: $state")
      if [ -d /run/systemd/system ] && systemctl is-active --quiet "$u"; then
        faults+=("$p: $u is active")
      fi
    fi
  done
  for s in $inits; do
    for l in /etc/rc[2345].d/S??"$s"; do
      [ -e "$l" ] && faults+=("$p: $l starts /etc/init.d/$s")
    done
  done
  # Its programs running as a service: on the system's configuration (a
  # file under /etc), or started by init in /. A test's instance runs on a
  # configuration of its own, in its own folder, as some process's child.
  for exe in $(grep -E '^/usr/s?bin/[^/]+$' <<<"$files"); do
    for pid in $(pgrep -x "$(basename "$exe" | cut -c1-15)"); do
      cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
      ppid=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
      cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || cwd=""
      if [[ "$cmd" == *" /etc/"* ]] || { [ "$ppid" = 1 ] && [ "$cwd" = / ]; }; then
        faults+=("$p: $exe runs as a service, pid $pid: $cmd")
      fi
    done
  done
  for pf in /run/"$p".pid /run/"$p"/*.pid; do
    [ -f "$pf" ] || continue
    pid=$(head -c 20 "$pf" | tr -dc 0-9)
    [ -n "$pid" ] && [ -d "/proc/$pid" ] && faults+=("$p: pid file $pf names running pid $pid")
  done
done < <(bash "$src/scripts/deps.sh" --tests --print)

if [ ${#checked[@]} -eq 0 ]; then
  echo "skipped: no package with a system service installed"
  exit 77
fi
if [ ${#faults[@]} -gt 0 ]; then
  printf 'service left on: %s\n' "${faults[@]}"
  exit 1
fi
echo "no service enabled or running: ${checked[*]}"

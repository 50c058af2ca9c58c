#!/usr/bin/env bash
# Installs the Debian packages that building and running the demo need, when
# any is missing; with --tests also what the tests need; and any package named
# on its command line (the scripts of tests that need more call it so).
# --print lists the chosen packages and installs nothing.
# Needs root (or sudo) only when something must be installed.
#
# No system service is left enabled or running by what this installs: a
# daemon installed for the tests (ser2net, a broker) runs only when a test
# starts it, on its own configuration. Its service is kept from starting
# during the install (policy-rc.d) and disabled after it, unless this
# machine's administrator has changed the package's configuration (then the
# service is theirs).
set -euo pipefail

# Building the library and the client, and running the demo.
demo_pkgs=(cmake g++ make pkg-config libftdi1-dev libc-ares-dev libcli11-dev nlohmann-json3-dev
           libmosquitto-dev)                # the client's publish (MQTT)
# The client's dashboard (serve): its HTTP library, and the charts it serves.
demo_pkgs+=(libcpp-httplib-dev libjs-dygraphs)

# What the tests need beyond that. Add a test's packages here, one line each.
test_pkgs=(
  clang libclang-rt-14-dev                 # fuzzers and sanitizer builds
  libgtest-dev libgmock-dev libbenchmark-dev
  libserialport-dev                        # a benchmark's comparison
  ser2net                                  # the net backend's tests (a daemon)
  tmux                                     # the client tested at a terminal
  mosquitto mosquitto-clients              # publish's tests: a broker each (a daemon)
  tshark                                   # the Wireshark dissector's test
  mandoc                                   # the man pages' lint
  python3 python3-venv python3-pip python3-setuptools python3-wheel
  python3-setuptools-whl python3-wheel-whl # the package built offline by another Python
  python3-serial                           # the Python benchmark's comparison
  python3-pytest python3-matplotlib        # the Python package's tests, examples
  chromium chromium-driver python3-selenium  # the dashboard's tests in a browser
)

pkgs=("${demo_pkgs[@]}")
print=0
extra=()
for a in "$@"; do
  case $a in
    --tests) pkgs+=("${test_pkgs[@]}") ;;
    --print) print=1 ;;
    -*) echo "deps.sh: unknown option $a (--tests, --print)" >&2; exit 2 ;;
    *) extra+=("$a") ;;
  esac
done
pkgs+=(${extra[@]+"${extra[@]}"})
if [ "$print" -eq 1 ]; then
  printf '%s\n' "${pkgs[@]}"
  exit 0
fi

installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == *"install ok installed"* ]]; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done

policy=/usr/sbin/policy-rc.d
own_policy=0
remove_policy() { [ "$own_policy" -eq 0 ] || $sudo rm -f "$policy"; }
trap remove_policy EXIT
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  # invoke-rc.d asks policy-rc.d before it starts anything: 101 is "not now".
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
  fi
  # wireshark-common asks whether non-superusers may capture: no (no setuid
  # capture helper), answered before it can ask.
  if [[ " ${missing[*]} " == *" tshark "* ]] && command -v debconf-set-selections >/dev/null; then
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
  fi
  DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 \
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The services of the chosen packages: disabled and stopped where the
# package's own configuration is in place.
untouched_config() {  # PACKAGE: every configuration file as the package shipped it
  local f sum
  while read -r f sum _; do
    [ -n "$f" ] || continue
    [ -e "$f" ] || continue
    [ "$(md5sum <"$f" | cut -d' ' -f1)" = "$sum" ] || return 1
  done < <(dpkg-query -W -f='${Conffiles}\n' "$1" 2>/dev/null)
}
systemd_running() { [ -d /run/systemd/system ]; }
for p in "${pkgs[@]}"; do
  installed "$p" || continue
  files=$(dpkg -L "$p" 2>/dev/null || true)
  units=$(grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer|path)$' <<<"$files" |
          xargs -r -n1 basename || true)
  inits=$(grep -E '^/etc/init\.d/[^/]+$' <<<"$files" | xargs -r -n1 basename || true)
  [ -n "$units$inits" ] || continue
  untouched_config "$p" || { echo "deps.sh: $p has a configuration of this machine; its service is left as it is"; continue; }
  for u in $units; do
    if command -v systemctl >/dev/null; then
      if systemd_running; then
        $sudo systemctl disable --now --quiet "$u" 2>/dev/null || true
      else
        $sudo systemctl disable --quiet "$u" 2>/dev/null || true
      fi
    fi
    # Without systemctl (or where it could not act) the links are all there is.
    for l in /etc/systemd/system/*.wants/"$u"; do
      if [ -L "$l" ]; then $sudo rm -f "$l"; fi
    done
  done
  for s in $inits; do
    if ! systemd_running && "/etc/init.d/$s" status >/dev/null 2>&1; then
      $sudo "/etc/init.d/$s" stop >/dev/null 2>&1 || true
    fi
    if command -v update-rc.d >/dev/null; then $sudo update-rc.d "$s" disable >/dev/null 2>&1 || true; fi
  done
done

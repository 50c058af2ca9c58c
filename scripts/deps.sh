#!/usr/bin/env bash
# Installs the Debian packages the build, the tools and the tests need, when
# any is missing, and any package named on its command line (the scripts of
# tests that need more call it so). Needs root (or sudo) only when something
# must be installed.
set -euo pipefail
pkgs=(cmake g++ make pkg-config clang libclang-rt-14-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      libserialport-dev libftdi1-dev libcli11-dev)
# The net backend's name resolution, and ser2net for its tests.
pkgs+=(libc-ares-dev ser2net)
# The tools: JSON for the client, tmux for its tests at a terminal.
pkgs+=(nlohmann-json3-dev tmux)
# The Python package's tests and examples, on Debian's own Python.
pkgs+=(python3 python3-venv python3-pip python3-setuptools python3-wheel python3-pytest python3-matplotlib)
pkgs+=("$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

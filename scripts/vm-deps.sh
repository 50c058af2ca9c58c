#!/usr/bin/env bash
# Installs QEMU for the virtual-machine test when it is missing. Needs root
# (or sudo) only when something must be installed.
set -euo pipefail
if ! command -v qemu-system-x86_64 >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: qemu-system-x86"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends qemu-system-x86
fi

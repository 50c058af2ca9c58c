#!/usr/bin/env bash
# Installs Debian's tshark for the dissector test. wireshark-common asks
# whether non-superusers may capture; the answer is preseeded (no), so the
# install never stops for a question and adds no setuid capture helper.
set -euo pipefail
command -v tshark >/dev/null 2>&1 && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if command -v debconf-set-selections >/dev/null 2>&1; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
fi
exec "$(dirname "$0")/deps.sh" tshark

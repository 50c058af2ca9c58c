#!/usr/bin/env bash
# What the packaging test needs beyond scripts/deps.sh --tests: dpkg-deb, dpkg-shlibdeps
# and file (CPack's Debian generator uses both), lintian to judge the
# packages, Python for the API reference pages. Installs only what is missing;
# exits 77 when something is missing and cannot be installed (not root, no sudo).
set -euo pipefail
pkgs=(dpkg-dev file lintian python3)
missing=()
for p in "${pkgs[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == *"install ok installed"* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null && sudo -n true 2>/dev/null || { echo "missing: ${missing[*]} (not root)"; exit 77; }
  sudo="sudo -n"
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

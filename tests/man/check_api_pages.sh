#!/usr/bin/env bash
# The API reference as built: a page for every function the library
# exports, each linted as the tools' pages are, and every NAME(3) the
# tools' pages refer to is one of them.
# Usage: check_api_pages.sh EXPORTS_MAP MAN3_DIR MAN1_PAGE...  Exit 77: no mandoc.
set -uo pipefail
map=$1 dir=$2
shift 2
here=$(dirname "$0")
command -v mandoc >/dev/null || { echo "skipped: no mandoc (scripts/deps.sh --tests installs it)"; exit 77; }
faults=0
exported=$(sed -n '/global:/,/local:/p' "$map" | grep -v 'global:\|local:' | tr -s ' ;\n' '\n' | grep .)
for f in $exported VantroDll; do
  [ -s "$dir/$f.3" ] || { echo "no page for $f"; faults=$((faults + 1)); }
done
for ref in $(cat "$@" | grep -o '[A-Za-z_]*(3)' | sed 's/(3)//' | sort -u); do
  [ -s "$dir/$ref.3" ] || { echo "the tools' pages refer to $ref(3), which does not exist"; faults=$((faults + 1)); }
done
bash "$here/lint_man.sh" "$dir"/*.3 || faults=$((faults + 1))
[ $faults -eq 0 ]

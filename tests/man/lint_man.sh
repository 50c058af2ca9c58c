#!/usr/bin/env bash
# Lints man pages: mandoc -Tlint (every message, style included) and
# groff -ww must say nothing; rendered at 80 columns no line is longer; the
# sections are there, in order (--sections, for pages of commands); SEE
# ALSO does not name the page itself.
# Usage: lint_man.sh [--sections] PAGE...  Exit 77: mandoc is not installed.
set -uo pipefail
sections=0
if [ "${1:-}" = --sections ]; then sections=1; shift; fi
command -v mandoc >/dev/null || { echo "skipped: no mandoc (scripts/deps.sh --tests installs it)"; exit 77; }
faults=0
fault() { echo "$1: $2"; faults=$((faults + 1)); }
for page in "$@"; do
  [ -s "$page" ] || { fault "$page" "missing"; continue; }
  name=$(basename "$page"); name=${name%.*}
  out=$(mandoc -Tlint -W all "$page" 2>&1) || true
  [ -z "$out" ] || fault "$page" "mandoc -Tlint:"$'\n'"$out"
  out=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$out" ] || fault "$page" "groff -ww:"$'\n'"$out"
  for renderer in "mandoc -Tascii -O width=80" "groff -man -Tascii -rLL=80n"; do
    long=$($renderer "$page" 2>/dev/null | col -bx | awk 'length($0) > 80')
    [ -z "$long" ] || fault "$page" "$renderer: lines over 80 columns:"$'\n'"$long"
  done
  got=$(grep -E '^\.SH ' "$page" | sed 's/^\.SH //; s/"//g' | tr '\n' '|')
  want="NAME|SYNOPSIS|DESCRIPTION|COMMANDS|OPTIONS|ENVIRONMENT|FILES|EXIT STATUS|EXAMPLES|SEE ALSO|"
  [ $sections -eq 0 ] || [ "$got" = "$want" ] || fault "$page" "sections $got, expected $want"
  seealso=$(sed -n '/^\.SH "*SEE ALSO/,/^\.SH/p' "$page")
  ! grep -q "^\.BR $(sed 's/-/\\\\-/g' <<<"$name") " <<<"$seealso" || fault "$page" "SEE ALSO names the page itself"
done
[ $faults -eq 0 ] || exit 1
echo "man pages clean: $# pages"

#!/usr/bin/env bash
# The bash completions offer every command the programs' own help lists.
# Usage: test_completion.sh SOURCE_DIR VANTRO_HUB VANTRO_HUBSIM
set -euo pipefail
src=$1 hub=$2 sim=$3
complete_words() {  # SCRIPT FUNCTION WORD...
  local script=$1 fn=$2
  shift 2
  bash -c 'source "$1"; fn=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "$fn"; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$script" "$fn" "$@"
}
fail() { echo "completion: $*" >&2; exit 1; }
options() { "$@" --help | grep -oE '^  (-[a-z],)?--[a-z][a-z-]*' | sed 's/.*--/--/' | sort -u; }

offered=$(complete_words "$src/tools/completion/vantro-hub" _vantro_hub vantro-hub "")
commands=$("$hub" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ {print $1}')
[ -n "$commands" ] || fail "no commands in vantro-hub --help"
for c in $commands; do grep -qx -- "$c" <<<"$offered" || fail "vantro-hub: $c not offered"; done
for o in $(options "$hub"); do
  grep -qx -- "$o" <<<"$offered" || fail "vantro-hub: $o not offered"
done
reads=$(complete_words "$src/tools/completion/vantro-hub" _vantro_hub vantro-hub --emulate watch "")
wreads=$("$hub" watch --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ {print $1}')
for c in $wreads; do grep -qx -- "$c" <<<"$reads" || fail "vantro-hub watch: $c not offered"; done
fmt=$(complete_words "$src/tools/completion/vantro-hub" _vantro_hub vantro-hub watch --format "")
[ "$(echo $fmt)" = "text jsonl csv" ] || fail "watch --format offers: $fmt"

offered=$(complete_words "$src/tools/completion/vantro-hubsim" _vantro_hubsim vantro-hubsim "")
for o in $(options "$sim"); do
  grep -qx -- "$o" <<<"$offered" || fail "vantro-hubsim: $o not offered"
done
echo "completion: ok"

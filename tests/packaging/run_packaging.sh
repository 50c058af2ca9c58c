#!/usr/bin/env bash
# Builds the Debian packages from a fresh tree configured for /usr with
# Debian's build flags, has lintian judge them (any error fails), checks
# their contents and relations with dpkg-deb, installs them with dpkg into a
# scratch root and runs what was installed there.
# Usage: run_packaging.sh SOURCE_DIR WORK_DIR C_COMPILER. Exit 77: skipped.
set -euo pipefail
src=$1 work=$2 cc=$3
jobs=${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
bash "$src/scripts/deps-packaging.sh" || exit $?

rm -rf "$work"
mkdir -p "$work"
fail() { echo "packaging: $*" >&2; exit 1; }

maintainer="Packaging Test <packaging-test@example.org>"
# Debian's compiler and linker flags (hardening included), as a package
# build gets them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS=$(dpkg-buildflags --get CFLAGS) CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS) \
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS) LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DVANTRO_BUILD_TESTS=OFF -DVANTRO_BUILD_BENCH=OFF -DVANTRO_SANITIZE= "-DVANTRO_MAINTAINER=$maintainer" \
  >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
(cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }

ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=$(ls "$work"/build/libvantrodll-1-x-x1_*.deb)
dev=$(ls "$work"/build/libvantrodll-dev_*.deb)
tools=$(ls "$work"/build/vantro-tools_*.deb)
libdbg=$(ls "$work"/build/libvantrodll-1-x-x1-dbgsym_*.ddeb)
toolsdbg=$(ls "$work"/build/vantro-tools-dbgsym_*.ddeb)
all=("$lib" "$dev" "$tools" "$libdbg" "$toolsdbg")

# lintian: no error. Warnings and notes are shown, each a known choice
# (docs/development.md: Debian packages).
rc=0
lintian --fail-on error -I --pedantic "${all[@]}" >"$work/lintian.log" 2>&1 || rc=$?
cat "$work/lintian.log"
[ $rc -ne 1 ] && ! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
[ $rc -eq 0 ] || fail "lintian could not judge the packages (status $rc)"

# Each package holds its own files and no other's.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort; }
expect() {  # PACKAGE FILE...
  local deb=$1 list
  shift
  list=$(contents "$deb")
  for f in "$@"; do grep -qx -- "$f" <<<"$list" || fail "$(basename "$deb") lacks $f; it has:"$'\n'"$list"; done
}
refuse() {  # PACKAGE PATTERN
  ! grep -E -q -- "$2" <<<"$(contents "$1")" || fail "$(basename "$1") holds $2"
}
expect "$lib" /usr/lib/$ma/libVantroDll_1_X_X.so.1 /usr/lib/$ma/libVantroDll_1_X_X.so.1.0.0 \
  /usr/lib/$ma/libVantroDev.so.1 /usr/lib/$ma/libVantroDev.so.1.0.0
refuse "$lib" '^/usr/(include|bin)/|\.so$|pkgconfig|cmake'
expect "$dev" /usr/include/VantroDll.h /usr/lib/$ma/libVantroDll_1_X_X.so /usr/lib/$ma/pkgconfig/VantroDll.pc \
  /usr/include/VantroDev.h /usr/lib/$ma/libVantroDev.so \
  /usr/lib/$ma/cmake/VantroDll/VantroDllConfig.cmake /usr/share/man/man3/VantroDll.3.gz \
  /usr/share/man/man3/HubOpen.3.gz /usr/share/man/man3/EiGetMsg.3.gz
refuse "$dev" '\.so\.1'
expect "$tools" /usr/bin/vantro-hub /usr/bin/vantro-hubsim /usr/share/man/man1/vantro-hub.1.gz \
  /usr/share/man/man1/vantro-hubsim.1.gz /usr/share/bash-completion/completions/vantro-hub \
  /usr/share/bash-completion/completions/vantro-hubsim /usr/share/vantro/wireshark/vantro.lua
if [ -f "$src/udev/60-vantro-hub.rules" ]; then
  grep -E -q '/udev/rules\.d/60-vantro-hub\.rules$' <<<"$(contents "$tools")" || fail "vantro-tools lacks the udev rule"
fi
refuse "$tools" '^/usr/(include|lib/'"$ma"'/libVantroDll)'

field() { dpkg-deb -f "$1" "$2"; }
control() { dpkg-deb --ctrl-tarfile "$1" | tar -x -O "./$2" 2>/dev/null; }
# One maintainer, as configured; a synopsis of its own for each package, and
# no CMake list separator in any description.
synopses=()
for deb in "${all[@]}"; do
  [ "$(field "$deb" Maintainer)" = "$maintainer" ] || fail "$(basename "$deb") Maintainer: $(field "$deb" Maintainer)"
  ! grep -q ';' <<<"$(field "$deb" Description)" || fail "$(basename "$deb") description holds ';'"
  synopses+=("$(field "$deb" Description | sed -n 1p)")
done
[ "$(printf '%s\n' "${synopses[@]}" | sort -u | wc -l)" -eq ${#all[@]} ] ||
  fail "packages share a synopsis: $(printf '%s | ' "${synopses[@]}")"
# The libraries: an shlibs entry each, the loader cache by trigger, no script.
for soname in libVantroDll_1_X_X libVantroDev; do
  grep -qx "$soname 1 libvantrodll-1-x-x1 (>= $(field "$lib" Version))" <<<"$(control "$lib" shlibs)" ||
    fail "shlibs lacks $soname: $(control "$lib" shlibs)"
done
grep -qx 'activate-noawait ldconfig' <<<"$(control "$lib" triggers)" || fail "no ldconfig trigger"
for s in postinst postrm; do [ -z "$(control "$lib" $s)" ] || fail "runtime package has a $s"; done
# Each package's copyright (machine-readable) and changelog.
for deb in "$lib" "$dev" "$tools"; do
  p=$(field "$deb" Package)
  expect "$deb" /usr/share/doc/$p/copyright /usr/share/doc/$p/changelog.gz
done
copyright=$(dpkg-deb --fsys-tarfile "$lib" | tar -x -O ./usr/share/doc/libvantrodll-1-x-x1/copyright)
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"${copyright%%$'\n'*}" ||
  fail "copyright is not machine-readable"
[ "$(field "$lib" Package)" = libvantrodll-1-x-x1 ] || fail "runtime package name"
grep -q libftdi1 <<<"$(field "$lib" Depends)" || fail "runtime Depends lacks libftdi1: $(field "$lib" Depends)"
grep -q 'libvantrodll-1-x-x1 (= ' <<<"$(field "$dev" Depends)" || fail "dev Depends: $(field "$dev" Depends)"
grep -q 'libvantrodll-1-x-x1 (= ' <<<"$(field "$tools" Depends)" || fail "tools Depends: $(field "$tools" Depends)"
# No build-tree path may be baked into an installed binary.
for deb in "$lib" "$tools"; do
  dpkg-deb -x "$deb" "$work/x"
done
if readelf -d "$work"/x/usr/bin/* "$work"/x/usr/lib/$ma/*.so.1 | grep -E 'R(UN)?PATH'; then fail "RPATH in a package"; fi
# Stripped binaries; the debug information of each in a -dbgsym package,
# under its build ID.
for deb in "$libdbg" "$toolsdbg"; do
  dpkg-deb -x "$deb" "$work/x"
done
for bin in "$work"/x/usr/bin/* "$work"/x/usr/lib/$ma/*.so.1; do
  # Tools' output is taken whole before it is matched: a grep -q that quits
  # early can kill the writer with SIGPIPE, which pipefail takes for a failure.
  info=$(file -L "$bin")
  grep -q ', stripped' <<<"$info" || fail "$(basename "$bin") is not stripped: $info"
  id=$(readelf -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  dbg=$work/x/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -n "$id" ] && [ -f "$dbg" ] || fail "no debug information for $(basename "$bin") (build ID '$id')"
  sections=$(readelf -S "$dbg" 2>/dev/null) || true
  grep -q '\.debug_info' <<<"$sections" || fail "$(basename "$bin")'s debug file has no .debug_info"
done

# Installed by dpkg into a scratch root (its own database; the system's
# libraries stand in for the dependencies).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null \
  -i "${all[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
grep -q '^Status: install ok installed' <<<"$(dpkg --root="$root" -s vantro-tools)" || fail "vantro-tools not installed"
# Every file as its package's md5sums lists it.
dpkg --root="$root" --verify >"$work/verify.log" 2>&1 && [ ! -s "$work/verify.log" ] ||
  { cat "$work/verify.log"; fail "dpkg --verify"; }

export LD_LIBRARY_PATH=$root/usr/lib/$ma
version=$("$root/usr/bin/vantro-hub" --version)
grep -q "^library VantroDll_1_X_X $root/usr/lib/$ma/libVantroDll_1_X_X.so.1$" <<<"$version" ||
  fail "the installed client did not load the installed library: $version"
out=$("$root/usr/bin/vantro-hub" --emulate read-reg 0x10)
[ "$out" = "register 0x0010 = 0 (0x00)" ] || fail "installed client: $out"
page=$(zcat "$root/usr/share/man/man1/vantro-hub.1.gz")
grep -q "^\.SH COMMANDS$" <<<"$page" && grep -q "^\.B watch$" <<<"$page" || fail "man page lacks watch"

# A C program against the installed development files.
flags=$(PKG_CONFIG_PATH=$root/usr/lib/$ma/pkgconfig pkg-config --cflags --libs VantroDll)
"$cc" -std=c99 -Wall -Werror "$src/tests/install/consumer.c" -o "$work/consumer" $flags
grep -q "consumer ok" <<<"$("$work/consumer")" || fail "consumer"
echo "packaging: ok ($(basename "$lib") $(basename "$dev") $(basename "$tools"))"

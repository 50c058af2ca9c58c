#!/usr/bin/env bash
# The library in a QEMU guest on a real USB serial stack: an emulated FTDI
# bridge (usb-serial under a UHCI controller) whose far end is vantro-hubsim
# on this host. The guest's kernel and busybox come from Debian's packages,
# downloaded once and kept in the cache; the guest runs tests/vm/guest.sh and
# asks for unplug and replug on its console, which this script does through
# QEMU's monitor.
#   run_vm.sh SOURCE_DIR BUILD_DIR WORK_DIR
# Exit 0 when every guest check passed, 1 otherwise (logs stay in WORK_DIR),
# 77 when QEMU cannot run here at all.
set -uo pipefail
src=$1 build=$2 work=$3
boot_limit=${VM_BOOT_LIMIT:-90}   # s until the guest's init speaks
total_limit=${VM_TOTAL_LIMIT:-600} # s for the whole run
skip() { echo "SKIP: $*"; exit 77; }
die() { echo "vm: $*" >&2; exit 1; }

bash "$src/scripts/vm-deps.sh" || skip "QEMU is not installed and cannot be"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"

cache=${XDG_CACHE_HOME:-$HOME/.cache}/vantro-vm
mkdir -p "$cache/debs" || die "cannot make $cache"
fetch() { # fetch PACKAGE: its .deb in the cache, downloaded once
  compgen -G "$cache/debs/${1}_*.deb" >/dev/null && return 0
  (cd "$cache/debs" && apt-get download "$1" >/dev/null 2>&1) || {
    apt-get update -q >/dev/null 2>&1
    (cd "$cache/debs" && apt-get download "$1" >/dev/null 2>&1)
  }
}
if ! compgen -G "$cache/debs/linux-image-[0-9]*-amd64_*.deb" >/dev/null; then
  kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
  [ -n "$kpkg" ] || { apt-get update -q >/dev/null 2>&1; kpkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}'); }
  [ -n "$kpkg" ] && fetch "$kpkg" || skip "no guest kernel package can be had"
fi
for p in busybox-static udev libkmod2; do fetch $p || skip "package $p cannot be had"; done
root=$cache/root
stamp=$(cd "$cache/debs" && ls *.deb | sort | tr '\n' ' ')
if [ "$(cat "$root/.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$root" && mkdir -p "$root"
  for d in "$cache"/debs/*.deb; do
    case $d in
      # Of the kernel only itself and the USB drivers.
      */linux-image-*) dpkg-deb --fsys-tarfile "$d" |
        tar -x -C "$root" --wildcards './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/usb/*' ;;
      *) dpkg-deb -x "$d" "$root" ;;
    esac || die "cannot unpack $d"
  done
  echo "$stamp" >"$root/.stamp"
fi
kernel=$(ls "$root"/boot/vmlinuz-* | sed -n 1p)
kver=${kernel##*/vmlinuz-}
busybox=$root/bin/busybox

# The initramfs: busybox, the USB modules, the project's binaries and every
# library they load.
t_start=$SECONDS
rm -rf "$work" && mkdir -p "$work/initrd" || die "cannot make $work"
ird=$work/initrd
mkdir -p "$ird"/{bin,sbin,etc,proc,sys,dev,tmp,run,lib/modules,lib/systemd,lib64,lib/x86_64-linux-gnu,vm/bin,vm/lib}
cp "$busybox" "$ird/bin/busybox" && ln -s busybox "$ird/bin/sh"
for m in usb-common usbcore uhci-hcd usbserial ftdi_sio; do
  f=$(find "$root/lib/modules/$kver" -name "$m.ko*" -print -quit)
  [ -n "$f" ] || die "module $m not in the kernel package"
  case $f in
    *.xz) xz -dc "$f" >"$ird/lib/modules/$m.ko" ;;
    *.zst) zstd -qdc "$f" >"$ird/lib/modules/$m.ko" ;;
    *) cp "$f" "$ird/lib/modules/$m.ko" ;;
  esac
done
udevadm=$root/bin/udevadm
[ -x "$udevadm" ] || udevadm=$root/usr/bin/udevadm
cp "$build/tests/vm/vm_client" "$build/tools/vantro-hub" "$ird/vm/bin/" || die "binaries not built"
cp "$udevadm" "$ird/bin/udevadm" && ln -s ../../bin/udevadm "$ird/lib/systemd/systemd-udevd"
cp -P "$build"/libVantroDll_1_X_X.so* "$ird/vm/lib/"
libpath=$build:$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu
for elf in "$ird/vm/bin/vm_client" "$ird/vm/bin/vantro-hub" "$ird/bin/udevadm"; do
  LD_LIBRARY_PATH=$libpath ldd "$elf" | awk '/not found/ {print "missing " $1} /=> \// {print $3} /^\t\/lib64/ {print $1}'
done | sort -u | while read -r lib rest; do
  case $lib in
    missing) echo "vm: a library is missing for the guest: $rest" >&2 ;;
    */ld-linux*) cp -L "$lib" "$ird/lib64/" ;;
    *) cp -L "$lib" "$ird/lib/x86_64-linux-gnu/" ;;
  esac
done
cp "$src/tests/vm/init" "$ird/init" && chmod +x "$ird/init"
# The udev rule as cmake --install ships it.
cmake --install "$build" --component tools --prefix "$work/stage" >/dev/null || die "cmake --install failed"
rule=$work/stage/lib/udev/rules.d/60-vantro-hub.rules
[ -f "$rule" ] || die "cmake --install does not ship the udev rule"
cp "$src/tests/vm/guest.sh" "$src/tests/vm/apply-rule.sh" "$rule" "$ird/vm/"
# VM_GUEST_SCRIPT: another script in place of guest.sh, for working on one part.
[ -n "${VM_GUEST_SCRIPT:-}" ] && cp "$VM_GUEST_SCRIPT" "$ird/vm/guest.sh"
# Whole before matched: a grep -q quitting early can SIGPIPE ldd (pipefail).
libs=$(ldd "$ird/vm/bin/vm_client")
grep -q liblsan <<<"$libs" && touch "$ird/vm/lsan"
printf 'root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/tmp:/bin/sh\n' >"$ird/etc/passwd"
printf 'root:x:0:\ndialout:x:20:user\nplugdev:x:46:user\nuser:x:1000:\n' >"$ird/etc/group"
(cd "$ird" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1 >"$work/initrd.img") || die "cannot pack the initramfs"
t_image=$((SECONDS - t_start))

hubsim="" qemu="" mon_reader=""
cleanup() {
  [ -n "$qemu" ] && kill "$qemu" 2>/dev/null
  [ -n "$mon_reader" ] && kill "$mon_reader" 2>/dev/null
  [ -n "$hubsim" ] && kill "$hubsim" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

# One boot of the guest against a fresh hub; sets result, booted, t_run and
# qemu_status.
run_guest() {
  # The hub on this side of the bridge; reads of register 0x7777 come late
  # (the guest's late-reply check).
  "$build/tools/vantro-hubsim" --fault delay=600,reg=0x7777 >"$work/hubsim.out" 2>"$work/hubsim.err" &
  hubsim=$!
  local pty="" line
  for _ in $(seq 100); do
    line=$(head -n 1 "$work/hubsim.out" 2>/dev/null)
    if [ -n "$line" ]; then
      # VANTRO_SERIAL_PORTS=PATH|ID|DESC, quoted or not.
      pty=${line#VANTRO_SERIAL_PORTS=}
      pty=${pty#[\'\"]}
      pty=${pty%%|*}
      break
    fi
    sleep 0.1
  done
  [ -c "$pty" ] || die "vantro-hubsim gave no terminal: $(cat "$work/hubsim.out" "$work/hubsim.err")"

  local accel=tcg
  if grep -qE '\b(vmx|svm)\b' /proc/cpuinfo && [ -w /dev/kvm ]; then accel=kvm; fi
  rm -f "$work/mon.in" "$work/mon.out"
  mkfifo "$work/mon.in" "$work/mon.out" || die "no fifo"
  : >"$work/console.log"
  qemu-system-x86_64 -nodefaults -no-user-config -display none -no-reboot -accel $accel -m 512 -smp 1 \
    -kernel "$kernel" -initrd "$work/initrd.img" -append "console=ttyS0 quiet panic=-1" \
    -serial "file:$work/console.log" \
    -chardev "pipe,id=mon,path=$work/mon" -mon chardev=mon,mode=readline \
    -device piix3-usb-uhci,id=uhci \
    -chardev "serial,id=hub,path=$pty" \
    -device usb-serial,id=bridge,chardev=hub,bus=uhci.0,port=1,serial=VANTRO42,pcap=$work/usb.pcap \
    >"$work/qemu.log" 2>&1 &
  qemu=$!
  exec 7<>"$work/mon.in"
  cat "$work/mon.out" >"$work/monitor.log" &
  mon_reader=$!
  echo "vm: QEMU ($accel) pid $qemu, hub on $pty, logs in $work"

  local t_boot=$SECONDS handled=0 n what
  booted=""
  result=timeout
  while kill -0 "$qemu" 2>/dev/null; do
    if [ -z "$booted" ]; then
      if grep -q "VMTEST BOOTED" "$work/console.log"; then
        booted=$((SECONDS - t_boot))
      elif [ $((SECONDS - t_boot)) -ge "$boot_limit" ]; then
        result=boot-watchdog
        break
      fi
    fi
    n=$(grep -c '^VMCTL ' "$work/console.log")
    while [ "$handled" -lt "$n" ]; do
      handled=$((handled + 1))
      what=$(grep '^VMCTL ' "$work/console.log" | sed -n "${handled}p" | tr -d '\r')
      case $what in
        "VMCTL unplug") echo "device_del bridge" >&7 ;;
        "VMCTL replug") echo "device_add usb-serial,id=bridge,chardev=hub,bus=uhci.0,port=1,serial=VANTRO42" >&7 ;;
      esac
      echo "vm: $what at $((SECONDS - t_boot)) s"
    done
    if grep -q "VMTEST UPTIME" "$work/console.log"; then
      result=done
      break
    fi
    if [ $((SECONDS - t_start)) -ge "$total_limit" ]; then break; fi
    sleep 0.05
  done
  grep -q "VMTEST UPTIME" "$work/console.log" && result=done
  t_run=$((SECONDS - t_boot))
  for _ in $(seq 100); do kill -0 "$qemu" 2>/dev/null || break; sleep 0.1; done
  kill "$qemu" 2>/dev/null
  wait "$qemu"
  qemu_status=$?
  echo "qemu exit status $qemu_status" >>"$work/qemu.log"
  qemu=""
  exec 7>&-
  kill "$mon_reader" "$hubsim" 2>/dev/null
  wait "$mon_reader" "$hubsim" 2>/dev/null
  mon_reader="" hubsim=""
}

# QEMU 7.2 itself has been seen to die of SIGSEGV (status 139) at the
# monitor's device_del, on a loaded machine (once in some 35 runs). That is the
# emulator's fault, not the guest's: the guest runs once more, and only once;
# the first run's logs are kept beside the second's.
for attempt in 1 2; do
  run_guest
  case $qemu_status in
    134|135|139)
      if [ "$attempt" -eq 1 ] && [ "$result" != done ]; then
        for f in console.log qemu.log monitor.log; do mv "$work/$f" "$work/crashed-$f"; done
        echo "vm: QEMU itself died (status $qemu_status) at: $(tail -n 1 "$work/crashed-console.log" | tr -d '\r')"
        echo "vm: the guest runs once more"
        continue
      fi ;;
  esac
  break
done

tr -d '\r' <"$work/console.log" >"$work/console.txt"
grep -E '^(FAIL|BENCH)|^== ' "$work/console.txt"
grep '^BENCH' "$work/console.txt" >"$work/bench.txt"
fails=$(grep -c '^FAIL' "$work/console.txt")
oks=$(grep -c '^ok ' "$work/console.txt")
echo "vm: image ${t_image} s, boot ${booted:-?} s, run ${t_run} s; $(grep -E '^VMTEST (DONE|UPTIME)' "$work/console.txt" | tr '\n' ' ')"
if [ "$result" != done ] || [ "$fails" -ne 0 ] || ! grep -q "VMTEST DONE failures=0" "$work/console.txt"; then
  echo "vm: FAILED ($result, $fails failed checks, $oks passed); last of the console:"
  tail -n 60 "$work/console.txt"
  tail -n 20 "$work/qemu.log"
  echo "vm: logs kept in $work"
  exit 1
fi
echo "vm: $oks checks passed"
# The bridge's USB traffic as QEMU captured it (until the unplug): Wireshark's
# FTDI dissector takes the serial bytes out, the kit's dissector decodes the
# hub's packets from them.
if command -v tshark >/dev/null; then
  fields=$(HOME=$work tshark -n -r "$work/usb.pcap" -X "lua_script:$src/share/wireshark/vantro.lua" -Y vantro \
    -T fields -E separator='|' -e vantro.direction -e vantro.addr -e vantro.cmd -e vantro.cmd_name -e vantro.reg \
    -e vantro.value -e vantro.text 2>"$work/tshark.err")
  for want in '0|2|3|write-reg|0x0010|0x5a|' '0|2|2|read-reg|0x0010||' '1|2|2|read-reg||0x5a|' \
              '1|2|123|version|||QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200'; do
    grep -qxF -- "$want" <<<"$fields" || { echo "vm: FAILED: no packet '$want' decoded from the USB capture"; exit 1; }
  done
  echo "vm: the USB capture decodes to $(wc -l <<<"$fields") packets of the hub"
else
  echo "vm: no tshark (scripts/deps.sh --tests): the USB capture is not decoded"
fi
rm -rf "$ird" "$work/initrd.img"
exit 0

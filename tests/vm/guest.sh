#!/bin/sh
# Runs in the guest as root after /init has loaded the USB modules: the
# library on the kernel's FTDI driver and on libusb/libftdi1, as root and as
# an ordinary user, through unplug and replug. Every check prints "ok ..." or
# "FAIL ..."; the host counts them.
export PATH=/vm/bin:/bin:/sbin
export LD_LIBRARY_PATH=/vm/lib
RELABEL='/dev/ttyUSB0|3A170C42|QX4031X Hub'
LAT=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer
USER_ID=1000
DIALOUT=20
PLUGDEV=46
fails=0

fail() { echo "FAIL $*"; fails=$((fails + 1)); }
ok() { echo "ok $*"; }
# run NAME COMMAND...: a vm_client run whose own checks must all pass.
run() {
  name=$1
  shift
  echo "== $name"
  "$@" || fail "$name (exit $?)"
}
as_user() {
  g=$1
  shift
  vm_client --uid $USER_ID --gids $g "$@"
}
wait_for() { # wait_for FILE TEXT SECONDS
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt $(($3 * 20)) ] && return 1
    sleep 0.05
  done
}
wait_tty() {
  i=0
  while [ ! -c /dev/ttyUSB0 ]; do
    i=$((i + 1))
    [ $i -gt 300 ] && return 1
    sleep 0.05
  done
}
# The distribution's default for a USB serial port: group dialout.
default_perms() {
  wait_tty
  chown root:$DIALOUT /dev/ttyUSB0 && chmod 0660 /dev/ttyUSB0
  for n in /dev/bus/usb/*/*; do chmod 0664 "$n"; done
  chown root:root $LAT && chmod 0644 $LAT
}
# Runs `rest` with the bridge held by a `hold` client of backend $1 in the
# background; $2 is the expected result of `absent`.
held_by() {
  rm -f /tmp/vm-release /tmp/hold.log
  VANTRO_BACKENDS=$1 vm_client hold 20 >/tmp/hold.log 2>&1 &
  holder=$!
  wait_for /tmp/hold.log held 10 || fail "hold by $1: $(cat /tmp/hold.log)"
}
release() {
  touch /tmp/vm-release
  wait $holder || fail "holder: $(cat /tmp/hold.log)"
  cat /tmp/hold.log
}

t0=$(date +%s)
if [ -e /vm/lsan ]; then
  vm_client leak >/tmp/leak.log 2>&1
  grep -q "LeakSanitizer: detected memory leaks" /tmp/leak.log && ok "the leak check works" ||
    fail "the leak check does not work here: $(cat /tmp/leak.log)"
fi
wait_tty || fail "no /dev/ttyUSB0"
default_perms

echo "== root, on each backend"
for be in serial usb default; do
  if [ $be = default ]; then unset VANTRO_BACKENDS; else export VANTRO_BACKENDS=$be; fi
  echo 16 >$LAT
  run "$be pcom" vm_client pcom
  run "$be twice" vm_client twice
  run "$be cycles" vm_client cycles 10
  # The bridge's own USB metadata (QEMU's ID and product, our serial number), once.
  list=$(vantro-hub --json list 2>&1)
  n=$(echo "$list" | grep -o '"QEMU USB SERIAL"' | wc -l)
  [ "$n" = 1 ] && ok "$be lists the bridge once" || fail "$be lists the bridge $n times: $list"
  echo "$list" | grep -q '"VANTRO42"' && ok "$be shows the serial number" || fail "$be serial number: $list"
  wait_tty
done
export VANTRO_BACKENDS=serial
run "serial hub" env VANTRO_SERIAL_PORTS="$RELABEL" vm_client hub
unset VANTRO_BACKENDS
run "default hub" env VANTRO_SERIAL_PORTS="$RELABEL" vm_client hub

echo "== another process holds the bridge"
for holder_be in serial usb; do
  for other in serial usb default; do
    held_by $holder_be
    if [ $other = default ]; then unset VANTRO_BACKENDS; else export VANTRO_BACKENDS=$other; fi
    run "held by $holder_be, $other open refused" vm_client absent
    unset VANTRO_BACKENDS
    release
  done
  wait_tty
done

echo "== killed clients"
for be in serial usb; do
  VANTRO_BACKENDS=$be vm_client hold 30 >/tmp/hold.log 2>&1 &
  holder=$!
  wait_for /tmp/hold.log held 10 || fail "$be hold: $(cat /tmp/hold.log)"
  kill -9 $holder
  wait $holder 2>/dev/null
  run "$be open after a killed client" env VANTRO_BACKENDS=$be vm_client pcom
done
# A killed usb client cannot hand the bridge back to the kernel's driver:
# one more usb open and close does.
run "usb open and close gives the tty back" env VANTRO_BACKENDS=usb vm_client pcom
wait_tty || fail "tty not back"
default_perms

echo "== terminal settings given back at close"
stty -F /dev/ttyUSB0 9600 icanon echo -crtscts
before=$(stty -F /dev/ttyUSB0 -g)
run "serial pcom for settings" env VANTRO_BACKENDS=serial vm_client pcom
after=$(stty -F /dev/ttyUSB0 -g)
[ "$before" = "$after" ] && ok "settings given back" || fail "settings: $before -> $after"

echo "== ordinary user without the udev rule (group dialout)"
export VANTRO_BACKENDS=serial
echo 2 >$LAT
run "user, attribute reads 2" as_user $DIALOUT pcom
[ "$(cat $LAT)" = 2 ] && ok "attribute still 2" || fail "attribute $(cat $LAT)"
echo 16 >$LAT
run "user, attribute read-only: low-latency flag" env VM_LATENCY_MAX=2 vm_client --uid $USER_ID --gids $DIALOUT pcom
[ "$(cat $LAT)" = 16 ] && ok "low-latency flag given back at close" || fail "attribute after close $(cat $LAT)"
chmod 0600 /dev/ttyUSB0
out=$(VANTRO_SERIAL_PORTS="$RELABEL" vm_client --uid $USER_ID --gids $DIALOUT hub 2>&1)
echo "$out" | grep -q "CouldNotFindDev" && ok "user, port closed to the user: not found" || fail "closed port: $out"
echo "client says:"
su_out=$(VANTRO_SERIAL_PORTS="$RELABEL" as_user $DIALOUT exec vantro-hub version 2>&1)
st=$?
echo "$su_out"
[ $st -ne 0 ] && ok "client fails on a closed port" || fail "client exit 0 on a closed port"
# The reason and the fix.
echo "$su_out" | grep -q "permission denied" && echo "$su_out" | grep -q "60-vantro-hub.rules" &&
  ok "client gives the reason and the fix" || fail "client's message lacks the reason or the fix"
chmod 0660 /dev/ttyUSB0

echo "== ordinary user with the udev rule (group plugdev)"
/vm/apply-rule.sh || fail "rule not applied"
wait_tty
ls -l /dev/ttyUSB0 /dev/bus/usb/001/* $LAT
for be in serial usb; do
  export VANTRO_BACKENDS=$be
  echo 16 >$LAT 2>/dev/null
  run "user with rule, $be pcom" as_user $PLUGDEV pcom
  wait_tty
  /vm/apply-rule.sh >/dev/null  # the tty came back as a new node
done
export VANTRO_BACKENDS=serial
echo 16 >$LAT
run "user with rule, serial hub" env VANTRO_SERIAL_PORTS="$RELABEL" vm_client --uid $USER_ID --gids $PLUGDEV hub
unset VANTRO_BACKENDS
run "user with rule, default hub" env VANTRO_SERIAL_PORTS="$RELABEL" vm_client --uid $USER_ID --gids $PLUGDEV hub
[ "$(stat -c %G%a $LAT 2>/dev/null)" = plugdev664 ] && ok "attribute writable by plugdev" || fail "attribute $(ls -l $LAT)"

echo "== unplug and replug"
for be in serial usb; do
  export VANTRO_BACKENDS=$be
  run "$be unplug" vm_client unplug
  wait_tty
done
default_perms

echo "== round trip"
export VANTRO_BACKENDS=serial
echo 16 >$LAT
run "bench" env VANTRO_SERIAL_PORTS="$RELABEL" vm_client bench 300
for be in serial usb; do
  run "bench $be" env VANTRO_BACKENDS=$be vm_client benchpcom 300
  wait_tty
done
# Whether the emulated bridge honours the latency timer at all.
for l in 16 1; do
  echo $l >$LAT
  run "raw at latency $l" vm_client raw 300
done

echo "== late replies"
# The host's simulator answers reads of register 0x7777 600 ms late.
run "late replies on ttyUSB0" env VANTRO_BACKENDS=serial vm_client late 5

echo "VMTEST DONE failures=$fails seconds=$(($(date +%s) - t0))"

#!/bin/sh
# Puts the shipped udev rule into effect through udev itself, with the
# emulated bridge's USB ID (0403:6001) in place of the hub's.
mkdir -p /etc/udev/rules.d /run/udev
sed -e 's/"3a17"/"0403"/g' -e 's/"0c42"/"6001"/g' /vm/60-vantro-hub.rules >/etc/udev/rules.d/60-vantro-hub.rules
if [ ! -S /run/udev/control ]; then
  /lib/systemd/systemd-udevd --daemon --resolve-names=early >/tmp/udevd.log 2>&1 || { cat /tmp/udevd.log; exit 1; }
fi
udevadm control --reload || exit 1
udevadm trigger --action=add --subsystem-match=usb --subsystem-match=usb-serial --subsystem-match=tty || exit 1
udevadm settle --timeout=10

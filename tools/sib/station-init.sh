#!/bin/sh
# PID 1 of the station namespace: a private /dev with the simulators' serial
# lines, sysfs pieces as plain files, the host's file system read-only.
# Argument: the world directory.
set -eu
D=$1
S=$D/stage

mkdir -p "$S/dev" "$S/sys" "$S/class" "$S/module"
mount -t tmpfs -o mode=755,size=1m,nosuid stationdev "$S/dev"
for n in null zero urandom random tty; do : >"$S/dev/$n"; mount --bind "/dev/$n" "$S/dev/$n"; done
mkdir "$S/dev/pts"
mount --bind /dev/pts "$S/dev/pts"
ln -s pts/ptmx "$S/dev/ptmx"
mkdir "$S/dev/shm"
mount -t tmpfs -o mode=1777 stationshm "$S/dev/shm"
ln -s /proc/self/fd "$S/dev/fd"
while read -r name slave; do
  : >"$S/dev/$name"
  mount --bind "$slave" "$S/dev/$name"
done <"$D/ptys"
mount --move "$S/dev" /dev
mount -t proc proc /proc
# An ARM station program (the board's build) runs under qemu-arm through a
# binfmt_misc of this namespace's own; the machine's entries stay as they are.
if [ -e "$D/station.arm" ]; then
  mount -t binfmt_misc stationbinfmt /proc/sys/fs/binfmt_misc
  cat /usr/lib/binfmt.d/qemu-arm.conf >/proc/sys/fs/binfmt_misc/register
fi

# /sys: this namespace's interfaces, the GPIO directory shared with the modem
# simulator, and the usbfs parameter.
mount -t sysfs -o ro sysfs "$S/sys"
mount -t tmpfs stationclass "$S/class"
mkdir -p "$S/class/net" "$S/class/gpio"
mount --bind "$S/sys/class/net" "$S/class/net"
mount --bind "$D/gpio" "$S/class/gpio"
mount -t tmpfs stationmodule "$S/module"
mkdir -p "$S/module/usbcore/parameters"
echo 16 >"$S/module/usbcore/parameters/usbfs_memory_mb"
mount --move "$S/class" "$S/sys/class"
mount --move "$S/module" "$S/sys/module"
mount --move "$S/sys" /sys

mount --bind "$D/resolv.conf" /etc/resolv.conf
# reboot is a link to systemctl on the host: replace it through an overlay.
mkdir -p "$D/sbin.upper" "$D/sbin.work"
mount -t overlay -o "lowerdir=/usr/sbin,upperdir=$D/sbin.upper,workdir=$D/sbin.work" stationsbin /usr/sbin
rm -f /usr/sbin/reboot
cp "$D/fakebin/reboot" /usr/sbin/reboot
mount -t tmpfs stationrun /run
# What tells a development build of fieldrtu that it runs in a world of its own.
: >/run/fieldrtu-world
mount --bind /tmp /tmp
mount -o remount,bind,ro /

hostname station
ip link set lo up
touch "$D/station.ready"
while :; do sleep 3600 & wait $! || true; done

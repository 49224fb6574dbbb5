#!/bin/sh
# PID 1 of the carrier namespace: the network behind the station's modem.
# Argument: the world directory. Runs as namespace root; every file it writes
# stays inside the world directory.
set -eu
D=$1
C=$D/carrier

# A /dev of our own, built aside and moved into place.
mkdir -p "$C/dev"
mount -t tmpfs -o mode=755,size=1m,nosuid carrierdev "$C/dev"
for n in null zero urandom random; do : >"$C/dev/$n"; mount --bind "/dev/$n" "$C/dev/$n"; done
mount --move "$C/dev" /dev
mount -t proc proc /proc
mount -t tmpfs -o mode=755 carrierrun /run
mkdir -p /run/vsftpd/empty
# The world's users and resolver over the machine's /etc, as one directory: a
# mount on a single file is dropped by the kernel when the machine renames a
# new file over it (a package install that adds a user), and the FTP user with it.
mkdir -p "$C/etc.work"
mount -t overlay -o "lowerdir=/etc,upperdir=$C/etc,workdir=$C/etc.work" carrieretc /etc
mount --bind /tmp /tmp
mount -o remount,bind,ro /

ip link set lo up
if [ -f "$C/fleet" ]; then
  # A fleet: the stations and the broker nodes hang on one bridge, whose ports
  # the launcher adds.
  ip link add br0 type bridge
  net=br0
else
  # The veth ends are moved in by the launcher.
  until ip link show cs0 >/dev/null 2>&1 && ip link show cl0 >/dev/null 2>&1; do sleep 0.02; done
  ip link set cl0 up
  net=cs0
fi
# A fleet's bridge is a /23: room for its stations beside the carrier's own
# addresses in 192.168.77.0/24.
len=24
[ -f "$C/fleet" ] && len=23
ip addr add 192.168.77.1/$len dev $net
ip addr add 192.168.77.10/$len dev $net
ip link set $net up
chown 104:107 "$C/mosq"
chown 2000:2000 "$C/ftphome"

# A fleet's leases come from dnsmasq: udhcpd answers one packet at a time and
# probes each new address for 100 ms, too slow for stations powering up together.
if [ ! -f "$C/fleet" ]; then
  busybox udhcpd -f -a 100 "$C/udhcpd.conf" >"$C/udhcpd.log" 2>&1 &
fi
if [ -f "$C/haproxy.cfg" ]; then
  # The broker address belongs to the balancer in front of a broker cluster.
  haproxy -db -f "$C/haproxy.cfg" >"$C/haproxy.out" 2>&1 &
else
  mosquitto -c "$C/mosquitto.conf" >"$C/mosquitto.out" 2>&1 &
fi
vsftpd "$C/vsftpd.conf" >"$C/vsftpd.out" 2>&1 &
"$(cat "$C/chronyd.path")" -x -d -u root -f "$C/chrony.conf" >"$C/chronyd.log" 2>&1 &
dnsmasq -k -C "$C/dnsmasq.conf" >"$C/dnsmasq.out" 2>&1 &
busybox httpd -f -p 80 -h "$C/www" >"$C/httpd.log" 2>&1 &
touch "$C/ready"

# Stay PID 1 and reap whatever ends.
while :; do sleep 3600 & wait $! || true; done

#!/bin/sh
# PID 1 of a broker node's namespace in a fleet world: one RabbitMQ node of the
# cluster, which the launcher starts and stops inside. Arguments: the fleet
# directory and the node's number.
set -eu
F=$1
n=$2
R=$F/rabbit/rmq$n
mount -t proc proc /proc
mount -t tmpfs -o mode=755 noderun /run
mount --bind "$F/rabbit/hosts" /etc/hosts
mount --bind "$F/rabbit/resolv.conf" /etc/resolv.conf
mount --bind /tmp /tmp
mount -o remount,bind,ro /
hostname "rmq$n"
ip link set lo up
until ip link show eth0 >/dev/null 2>&1; do sleep 0.02; done
ip addr add "192.168.77.2$n/24" dev eth0
ip link set eth0 up
touch "$R/ready"
while :; do sleep 3600 & wait $! || true; done

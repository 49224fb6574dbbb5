#!/bin/bash
# A private world for the modem bring-up tests: a station namespace set (user,
# mount, pid, net, uts, ipc) with eth2, and a carrier namespace set at the other
# end of eth2 running a DHCP server. Nothing of the host is changed: the host only
# creates the veth pair straight into the two namespaces.
#
#   world.sh up DIR NET SIM SIM_ARGS...   NET: private | public; SIM: modem_sim path
#   world.sh run DIR CMD...           runs CMD inside the station
#   world.sh down DIR
set -euo pipefail

cmd=$1 D=$2
shift 2

nspid() { cat "$D/$1.pid"; }
run_in() { local t=$1; shift; nsenter -t "$(nspid "$t")" -U -m -n -p -u -i -r -w/ -- "$@"; }

ns_start() {  # TAG INIT_SCRIPT
  mkfifo "$D/$1.go"
  unshare --user --map-root-user --net --mount --pid --uts --ipc --fork --kill-child \
    --propagation private \
    sh -c 'read x < "$1"; shift; exec "$@"' sh "$D/$1.go" sh "$2" "$D" >"$D/$1.log" 2>&1 &
  local upid=$! cpid=""
  until cpid=$(tr -d ' ' </proc/$upid/task/$upid/children 2>/dev/null) && [ -n "$cpid" ]; do
    sleep 0.01
  done
  echo go >"$D/$1.go"
  echo $upid >"$D/$1.unshare.pid"
  echo $cpid >"$D/$1.pid"
}

wait_file() {  # PATH SECONDS
  local i=0
  until [ -e "$1" ]; do
    i=$((i + 1))
    [ $i -le $(($2 * 50)) ] || { echo "world: timed out waiting for $1" >&2; return 1; }
    sleep 0.02
  done
}

up() {
  local net=$1; shift
  local sim=$1; shift
  local prefix
  case $net in
    private) prefix=192.168.77 ;;
    public) prefix=198.51.100 ;;  # a documentation range, outside RFC 1918
    *) echo "world: unknown network $net" >&2; return 2 ;;
  esac
  mkdir -p "$D/gpio/gpio116" "$D/app"
  : >"$D/gpio/export"; : >"$D/gpio/unexport"
  echo in >"$D/gpio/gpio116/direction"; echo 0 >"$D/gpio/gpio116/value"
  echo "nameserver $prefix.1" >"$D/resolv.conf"
  cat >"$D/udhcpd.conf" <<CONF
start $prefix.100
end $prefix.150
interface cs0
max_leases 50
lease_file $D/udhcpd.leases
pidfile $D/udhcpd.pid
opt subnet 255.255.255.0
opt router $prefix.1
opt lease 3600
CONF
  : >"$D/udhcpd.leases"

  cat >"$D/carrier-init.sh" <<'INIT'
D=$1
mount -t proc proc /proc
mount --bind /tmp /tmp; mount -o remount,bind,ro /
until ip link show cs0 >/dev/null 2>&1; do sleep 0.02; done
ip link set lo up
ip addr add "$(cat $D/gateway)/24" dev cs0
ip link set cs0 up
busybox udhcpd -f -a 100 "$D/udhcpd.conf" >"$D/udhcpd.log" 2>&1 &
touch "$D/carrier.ready"
while :; do sleep 3600 & wait $!; done
INIT
  echo "$prefix.1" >"$D/gateway"

  cat >"$D/station-init.sh" <<'INIT'
D=$1 S=$1/stage
mkdir -p $S/dev $S/sys $S/class
mount -t tmpfs -o mode=755,size=1m,nosuid stationdev $S/dev
for n in null zero urandom random tty; do : >$S/dev/$n; mount --bind /dev/$n $S/dev/$n; done
mkdir $S/dev/pts; mount --bind /dev/pts $S/dev/pts; ln -s pts/ptmx $S/dev/ptmx
mkdir $S/dev/shm; mount -t tmpfs -o mode=1777 stationshm $S/dev/shm; ln -s /proc/self/fd $S/dev/fd
mount --move $S/dev /dev
mount -t proc proc /proc
mount -t sysfs -o ro sysfs $S/sys
mount -t tmpfs stationclass $S/class; mkdir -p $S/class/net $S/class/gpio
mount --bind $S/sys/class/net $S/class/net
mount --bind $D/gpio $S/class/gpio
mount --move $S/class $S/sys/class
mount --move $S/sys /sys
mount --bind $D/resolv.conf /etc/resolv.conf
mount -t tmpfs stationrun /run; touch /run/air720u-test-station
mount --bind /tmp /tmp; mount -o remount,bind,ro /
hostname station
ip link set lo up
touch $D/station.ready
while :; do sleep 3600 & wait $!; done
INIT

  ns_start carrier "$D/carrier-init.sh"
  ns_start station "$D/station-init.sh"
  ip link add eth2 netns "$(nspid station)" type veth peer name cs0 netns "$(nspid carrier)"
  wait_file "$D/carrier.ready" 10
  wait_file "$D/station.ready" 10
  # Other interfaces of the station: eth0 and eth10 are to go down, en0 and
  # wlan0 are to be left alone.
  run_in station sh -c 'ip link add eth0 type veth peer name en0 &&
    ip link add eth10 type veth peer name wlan0 &&
    for i in eth0 en0 eth10 wlan0; do ip link set $i up; done'
  run_in station "$sim" --bind /dev/ttyUSB0 --gpio-value /sys/class/gpio/gpio116/value \
    --slave-file "$D/slave" "$@" >"$D/sim.log" 2>&1 &
  echo $! >"$D/sim.nsenter.pid"
  wait_file "$D/slave" 10
}

down() {
  for t in station carrier; do
    [ -f "$D/$t.pid" ] || continue
    local pid upid
    pid=$(cat "$D/$t.pid") upid=$(cat "$D/$t.unshare.pid")
    if [ "$(awk '/^PPid:/{print $2}' /proc/$pid/status 2>/dev/null)" = "$upid" ]; then
      kill -KILL "$pid"
    fi
  done
  for t in station carrier; do
    [ -f "$D/$t.unshare.pid" ] || continue
    local upid i=0
    upid=$(cat "$D/$t.unshare.pid")
    while kill -0 "$upid" 2>/dev/null && [ $i -lt 250 ]; do
      [ "$(awk '/^State:/{print $2}' /proc/$upid/status 2>/dev/null)" = Z ] && break
      sleep 0.02; i=$((i + 1))
    done
  done
  rm -rf "$D"
}

case $cmd in
  up) up "$@" ;;
  run) run_in station "$@" ;;
  down) down ;;
  *) echo "usage: world.sh up|run|down DIR ..." >&2; exit 2 ;;
esac

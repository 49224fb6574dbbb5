#!/bin/bash
# The station's world inside the booted board, started at every boot before
# fieldrtu.service: the serial lines of the MCU and the GNSS receiver on the
# simulators' ptys at /dev/ttymxc2 and /dev/ttymxc6, the modem simulator on
# /dev/ttyUSB0 with its power line in /sys/class/gpio, and the carrier (DHCP,
# MQTT broker with the management-server stand-in, FTP, NTP, DNS, HTTP) in a
# namespace of its own at the other end of eth2: the station-in-a-box's own
# pieces (tools/sib/sib), with the station in the board's root namespace.
# The server side's files (FTP uploads, the stand-in's record) live on the
# host's share, so a power cut of the board leaves them whole.
set -euo pipefail
# shellcheck source=/dev/null
. /opt/board-vm/sib/sib
# Under /tmp: the carrier keeps /tmp writable below its read-only root.
D=/tmp/world
BUILD=/opt/board-vm/build
# The guard that write_station_files copies (the station itself is the .deb's).
SRC=/opt/board-vm/src
SHARE=/mnt/share
mountpoint -q "$SHARE" || die "the host's share is not mounted at $SHARE"
rm -rf "$D"
mkdir -p "$D"
echo "board.$(date +%s%N)" >"$D/id"
echo "$BUILD" >"$D/build"
MCU_STDIN="--stdin --poll-ms ${SIB_MCU_POLL_MS:-2000}"

write_carrier_files
rm -rf "$D/carrier/ftphome"
mkdir -p "$SHARE/ftphome"
ln -s "$SHARE/ftphome" "$D/carrier/ftphome"
write_station_files
write_camera_scenario one
: >"$D/camera_sim.out"
# The station's settings: the world's server addresses, the log in its file and
# on standard output (so journald has it too). The schedule only at the first
# boot: after that it is the station's own, which a power cut must not spoil.
sed -e 's/^Target = file/Target = all/' "$D/station/config/config.ini" >/etc/fieldrtu/config.ini.new
chmod 600 /etc/fieldrtu/config.ini.new
mv -f /etc/fieldrtu/config.ini.new /etc/fieldrtu/config.ini
if [ ! -e /var/lib/board-vm/schedule-written ]; then
  install -m 600 "$D/station/config/mcuparams.ini" /etc/fieldrtu/mcuparams.ini
  sync
  mkdir -p /var/lib/board-vm
  touch /var/lib/board-vm/schedule-written
  sync
fi

start_host_simulators
while read -r name slave; do
  : >"/dev/$name"
  mount --bind "$slave" "/dev/$name"
done <"$D/ptys"
mount --bind "$D/gpio" /sys/class/gpio

ns_start carrier "$HERE/carrier-init.sh" '0 0 1\n1 200001 65535\n'
ip link add eth2 type veth peer name cs0 netns "$(cat "$D/carrier.pid")"
ip link add eth0 type veth peer name cl0 netns "$(cat "$D/carrier.pid")"
wait_file "$D/carrier/ready" 20 || die "carrier did not come up (see $D/carrier.log)"

setsid "$BUILD/tools/modem_sim/modem_sim" --bind /dev/ttyUSB0 \
  --gpio-value /sys/class/gpio/gpio116/value </dev/null >"$D/modem_sim.out" 2>&1 &
wait_line "$D/modem_sim.out" '^modem on ' 20 || die "the modem simulator did not start"
start_ftp_proxy
# The stand-in's record of what the station sent, on the host.
touch "$SHARE/mgmt.out"
ln -s "$SHARE/mgmt.out" "$D/mgmt.out"
start_mgmt
echo "world up"

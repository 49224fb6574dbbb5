#!/bin/bash
# Work for the power cuts: MCU photo requests, the server's takephoto and
# setMCUParams calls (each version written to the host's share before it is
# sent, so the checks know every schedule the station may hold), and the
# station's own debug log. Runs until the power goes.
#   load.sh [refuse]: the FTP server refuses every upload meanwhile, so the
#   photos stay in cam_img, young, when the power goes (the next boot's world
#   has a fresh FTP proxy, and the catch-up sends them)
set -u
D=/tmp/world
SHARE=/mnt/share
dui=$(grep -aoE '登录成功, 设备DUI: [0-9]{14}' /var/lib/fieldrtu/log/fieldrtu.log | tail -n 1 | grep -oE '[0-9]{14}$')
n=$(( $(wc -l <"$SHARE/schedules" 2>/dev/null || echo 0) + 1 ))
if [ "${1:-}" = refuse ]; then echo "always refuse" >"$D/ftp.in"; fi
i=0
while :; do
  i=$((i + 1))
  echo poll:1 >"$D/mcu.in"
  if [ $((i % 2)) = 0 ]; then echo "call $dui takephoto" >"$D/mgmt.in"; fi
  if [ $((i % 3)) = 0 ]; then
    v="3.0.$((n / 256 % 256)).$((n % 256))"
    echo "$v" >>"$SHARE/schedules"
    sync "$SHARE/schedules" 2>/dev/null || true
    echo "call $dui setMCUParams {\"version\":\"$v\",\"ctrlMode\":\"2\",\"lightDuration\":\"$((n % 20))\",\"startHour\":\"5\",\"endHour\":\"22\",\"takePhotoIntervalMinutes\":\"30\"}" >"$D/mgmt.in"
    n=$((n + 1))
  fi
  sleep 1.5
done

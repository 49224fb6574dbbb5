# A stop ends in order within 5 s whatever runs when it comes, and the broker
# publishes the will within 1 s of it. One world; the station is started once
# per case and stopped at the moment the case names:
#   capture   a photo whose frames never come (SIGTERM)
#   reboot    a remote reboot whose command hangs (SIGTERM)
#   upload    a photo upload that crawls (SIGTERM)
#   tar       an upgrade whose unpacking hangs (SIGTERM)
#   offline   the link down, probes in flight (the MCU's power-off warning)
#   online    the link up, a probe cycle's ping under way (SIGTERM)
#   reset     a modem reset after a long outage, in its DHCP run (SIGTERM)
# STOP_CASES picks some of them (all but reset by default, which waits out a
# minute's outage and runs as stop_bound_reset); each prints its figures.
# The limits can be raised to measure a build that does not keep them.
STOP_LIMIT_MS=${STOP_LIMIT_MS:-5000}
WILL_LIMIT_MS=${WILL_LIMIT_MS:-1000}
WILL_TOPIC=/tarq/kiv-lo/notify/logout

now_ms() { echo $(($(date +%s%N) / 1000000)); }

wait_exists() {  # PATH SECONDS
  local i
  for ((i = 0; i < $2 * 20; i++)); do [ -e "$1" ] && return 0; sleep 0.05; done
  fail "no ${1#"$D"/} within $2 s"
}

# Waits until CMD succeeds inside the station; fails with WHAT after SECONDS.
wait_station() {  # WHAT SECONDS CMD...
  local what=$1 limit=$(($2 * 20)) i
  shift 2
  for ((i = 0; i < limit; i++)); do
    "$SIB" station "$D" "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "$what"
}

# Sends the stop (TERM or poweroff), then checks the bound, the will and the
# ordered end; CASE names the case in messages. With WILLS, the link is down:
# the broker publishes the will when its keep-alive runs out (the count of wills
# before the cut was WILLS), not at the stop.
stop_and_check() {  # CASE HOW [WILLS]
  local what=$1 how=$2 wills t0 now tw="" t1
  wills=$(count_in "$D/mgmt.out" "$WILL_TOPIC ")
  t0=$(now_ms)
  if [ "$how" = poweroff ]; then
    "$SIB" mcu "$D" poweroff
  else
    kill -TERM "$(station_pid)"
  fi
  while :; do
    now=$(now_ms)
    [ -z "$tw" ] && [ "$(count_in "$D/mgmt.out" "$WILL_TOPIC ")" -gt "$wills" ] && tw=$now
    if [ -f "$D/fieldrtu.rc" ]; then
      t1=$now
      break
    fi
    [ $((now - t0)) -lt $((STOP_LIMIT_MS + 60000)) ] || fail "$what: fieldrtu did not end"
    sleep 0.05
  done
  say "$what: stop took $((t1 - t0)) ms, the will came after $([ -n "$tw" ] && echo "$((tw - t0)) ms" || echo "the end")"
  expect_ordered_stop "$what"
  [ ! -e "$D/station/status/takephoto.lock" ] || fail "$what: the camera's lock file is still there"
  [ $((t1 - t0)) -le $STOP_LIMIT_MS ] || fail "$what: the stop took $((t1 - t0)) ms"
  if [ -n "${3:-}" ]; then
    wait_count "$D/mgmt.out" "$WILL_TOPIC " $(($3 + 1)) 30
    return 0
  fi
  wait_count "$D/mgmt.out" "$WILL_TOPIC " $((wills + 1)) 5
  [ -n "$tw" ] || tw=$(now_ms)
  [ $((tw - t0)) -le $WILL_LIMIT_MS ] || fail "$what: the will reached the broker after $((tw - t0)) ms"
}

# The hanging command whose station PID FILE holds is gone (its comm, sleep,
# is one the leftover check passes over).
expect_gone() {  # CASE FILE
  "$SIB" station "$D" test -d "/proc/$(cat "$2")" && fail "$1: the hanging command still runs"
  return 0
}

# The log of this run only: each start appends to the same file.
fresh_log() { [ -f "$LOG" ] && mv "$LOG" "$LOG.$1"; return 0; }

# start_and_login for a later start: the broker's log holds the subscriptions
# of the earlier ones, so the new one is counted. Returns once the catch-up of
# photos an earlier case left has ended, so that the station is idle.
restart_and_login() {
  local subs
  subs=$(count_in "$D/carrier/mosq/mosquitto.log" "/request (QoS 1)")
  start_and_login
  wait_count "$D/carrier/mosq/mosquitto.log" "/request (QoS 1)" $((subs + 1)) 15
  wait_for "$LOG" "[Reporter] 拍照补录上传任务结束" 60
}

case_capture() {
  "$SIB" camera "$D" noframes
  restart_and_login
  "$SIB" mcu "$D" poll:1
  wait_for "$LOG" "[Reporter] 拍照中, 稍后..." 60
  wait_exists "$D/station/status/takephoto.lock" 30
  stop_and_check capture TERM
  "$SIB" camera "$D" one
}

case_reboot() {
  # The station's PATH starts with fakebin: this reboot hangs, deaf to SIGTERM.
  cp "$D/fakebin/reboot" "$D/reboot.real"
  printf '#!/bin/sh\ntrap "" TERM\necho "$$" >"%s/reboot.hanging"\nexec sleep 45\n' "$D" >"$D/fakebin/reboot"
  chmod +x "$D/fakebin/reboot"
  restart_and_login
  "$SIB" call "$D" "$DUI" reboot
  wait_exists "$D/reboot.hanging" 30
  stop_and_check reboot TERM
  expect_gone reboot "$D/reboot.hanging"
  mv "$D/reboot.real" "$D/fakebin/reboot"
}

case_upload() {
  restart_and_login
  # Every FTP reply held back: the upload takes several seconds.
  "$SIB" ftp "$D" "always delay * 600"
  wait_for "$D/ftp_proxy.out" "ok always delay * 600" 10
  "$SIB" mcu "$D" poll:1
  wait_for "$LOG" "[Reporter] 正在上传照片文件" 120
  stop_and_check upload TERM
  "$SIB" ftp "$D" clear
}

case_tar() {
  restart_and_login
  mkdir -p "$D/next" "$D/carrier/ftphome/upgrade"
  cp "$BUILD/src/fieldrtu" "$D/next/fieldrtu"
  "${MAKE_UPGRADE_PACKAGE:?}" "$D/next" "$D/carrier/ftphome/upgrade/fieldrtu-${NEXT_VERSION:?}.tar.gz" \
    "ftp://stationftp:ftppass@192.168.77.1/upgrade/" >"$D/upgrade.out" || fail "tar: the package maker failed"
  chmod -R a+rX "$D/carrier/ftphome/upgrade"
  local params
  params=$(tail -n 1 "$D/upgrade.out" | sed -n 's/.*"params":\({[^}]*}\).*/\1/p')
  [ -n "$params" ] || fail "tar: no request printed"
  # The station's PATH starts with fakebin: this tar hangs, deaf to SIGTERM.
  printf '#!/bin/sh\ntrap "" TERM\necho "$$" >"%s/tar.hanging"\nexec sleep 45\n' "$D" >"$D/fakebin/tar"
  chmod +x "$D/fakebin/tar"
  "$SIB" call "$D" "$DUI" upgradeApp "$params"
  wait_exists "$D/tar.hanging" 120
  stop_and_check tar TERM
  expect_gone tar "$D/tar.hanging"
  rm -f "$D/fakebin/tar"
}

case_offline() {
  restart_and_login
  local wills
  wills=$(count_in "$D/mgmt.out" "$WILL_TOPIC ")
  "$SIB" link "$D" down
  # The probe cycle's name lookup waits for a resolver it cannot reach.
  wait_station "offline: no name lookup in flight" 30 \
    sh -c '[ -n "$(ss -Hun dst 192.168.77.1:53)" ]'
  stop_and_check offline poweroff "$wills"
  "$SIB" link "$D" up
}

case_online() {
  restart_and_login
  wait_for "$LOG" "[NetworkManager] NTP时间已同步" 30
  # A probe cycle under way: its ping takes two seconds on a good link.
  wait_station "online: no probe cycle's ping" 20 pgrep -x ping
  stop_and_check online TERM
}

case_reset() {
  restart_and_login
  local wills
  wills=$(count_in "$D/mgmt.out" "$WILL_TOPIC ")
  "$SIB" link "$D" down
  wait_for "$LOG" "[NetworkManager] 检测到网络长时间断开, 将重置4G模块!" 150
  # After the power cycle and the AT part, the bring-up's DHCP client waits
  # for a server it cannot reach.
  wait_count "$D/modem_sim.out" "modem present" 2 60
  wait_station "reset: the bring-up's DHCP client never ran" 30 pgrep -f "udhcpc -b -i eth2"
  stop_and_check reset TERM "$wills"
  "$SIB" link "$D" up
}

world_up
for c in ${STOP_CASES:-capture reboot upload tar offline online}; do
  say "case $c"
  fresh_log "$c"
  "case_$c"
done

# SIGKILL while the server's "setMCUParams" calls rewrite the schedule: after
# each kill "mcuparams.ini" is whole, either the old or one of the new
# schedules, and the next start hands exactly that schedule to the MCU.
world_up "SIB_MGMT_ARGS=--call-timeout-ms 2000"
INI=$D/station/config/mcuparams.ini
A='{"version":"2.1.0.9","ctrlMode":"2","lightDuration":"15","startHour":"5","endHour":"22","takePhotoIntervalMinutes":"30"}'
B='{"version":"3.0.0.1","ctrlMode":"1","lightDuration":"20","startHour":"7","endHour":"19","takePhotoIntervalMinutes":"45"}'
A_LINE="params answered version 2.1.0.9 mode 2 light 15 hours 5-22 photo 30 min"
B_LINE="params answered version 3.0.0.1 mode 1 light 20 hours 7-19 photo 45 min"
O_LINE="params answered version 1.0.0.3 mode 1 light 10 hours 6-20 photo 60 min"
SAVED='answer {"jsonrpc":"2.0","result":"Success"'

# The schedule the file holds, as the MCU would be told it; empty when the file
# is not one of the three whole schedules.
schedule_of_file() {
  local v m l s e p
  v=$(sed -n 's/^ *Version *= *//p' "$INI")
  m=$(sed -n 's/^ *CtrlMode *= *//p' "$INI")
  l=$(sed -n 's/^ *LightDuration *= *//p' "$INI")
  s=$(sed -n 's/^ *StartHour *= *//p' "$INI")
  e=$(sed -n 's/^ *EndHour *= *//p' "$INI")
  p=$(sed -n 's/^ *TakePhotoIntervalMinutes *= *//p' "$INI")
  local line="params answered version $v mode $m light $l hours $s-$e photo $p min"
  case "$line" in "$A_LINE" | "$B_LINE" | "$O_LINE") echo "$line" ;; esac
}

calls=0
for round in 1 2 3; do
  if [ $round -eq 1 ]; then start_and_login; else
    station_start
    wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " $round 90
    wait_count "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" $round 15
  fi
  # A burst of saves, alternating, and a kill somewhere inside it.
  saved=$(count_in "$D/mgmt.out" "$SAVED")
  for ((i = 0; i < 40; i++)); do
    if ((i % 2)); then echo "call $DUI setMCUParams $A"; else echo "call $DUI setMCUParams $B"; fi
  done >"$D/mgmt.in"
  calls=$((calls + 40))
  wait_count "$D/mgmt.out" "$SAVED" $((saved + 1)) 20
  sleep "0.$((RANDOM % 4))$((RANDOM % 10))"
  "$SIB" stop "$D" KILL || fail "fieldrtu did not die"
  say "round $round: killed after $(($(count_in "$D/mgmt.out" "$SAVED") - saved)) saves"
  want=$(schedule_of_file)
  [ -n "$want" ] || { cat "$INI"; fail "round $round: mcuparams.ini is not a whole schedule"; }
  # The MCU asks the next run for its schedule: it gets what the file says.
  station_start
  # The burst's last calls reach this run through the broker and may change the
  # file again; the MCU asks once they are all answered or given up.
  wait_count "$D/mgmt.out" " answer " "$calls" 150
  before=$(count_in "$D/mcu_sim.log" "params answered")
  for ((i = 0; i < 60; i++)); do
    "$SIB" mcu "$D" params
    sleep 1
    [ "$(count_in "$D/mcu_sim.log" "params answered")" -gt "$before" ] && break
  done
  [ "$(count_in "$D/mcu_sim.log" "params answered")" -gt "$before" ] || fail "round $round: the MCU link did not answer"
  got=$(grep -aF "params answered" "$D/mcu_sim.log" | tail -n 1 | sed 's/.*mcu-sim: //')
  now=$(schedule_of_file)
  [ "$got" = "$now" ] || fail "round $round: the MCU was told \"$got\", the file holds \"$now\" (\"$want\" at the kill)"
  "$SIB" stop "$D" TERM || fail "fieldrtu did not stop"
done

# Garbage and cut-off frames on all three serial lines for 60 s: the MCU's
# lines carry random bytes, cut frames and damaged ones between its polls, the
# GNSS receiver's sentences come with noise, cut sentences and bad checksums,
# and the modem's line hisses from the first AT command on. The station starts
# up through it, answers every whole poll, keeps its position and does not crash.
track=$(mktemp /tmp/sib-gnss-track.XXXXXX)
cat >"$track" <<'TRACK'
at lat=31.123456 lon=121.654321
set hdop=0.9 used=9 gps=8 bd=6 talker=gn
epochs 2
garbage 300
raw $GNGGA,092750.00,3107.40736,N,12139.25
epochs 1
raw $GNRMC,092751.00,A,0000.00000,N,00000.00000,E,0.0,0.0,010125,,,A*00\r\n
raw \xff\x00$$**\r\n$GPGGA,,,,,,,,,,,,,,*\r\n
set split=1
epochs 2
set split=0
raw $GNGGA,092752.00,9107.40736,N,12139.25926,E,1,09,0.9,10.0,M,0.0,M,,*4A\r\n
garbage 80
TRACK
world_up "SIB_GNSS_ARGS=--script $track" "SIB_MODEM_ARGS=--noise-ms 300"
rm -f "$track"
start_and_login
wait_for "$D/modem_sim.out" "noise bursts" 5
"$SIB" call "$D" "$DUI" getLocation
wait_re "$D/mgmt.out" 'answer \{"jsonrpc":"2.0","result":\{"lat":"31\.12[0-9]*","lon":"121\.65[0-9]*"' 60
polls0=$(count_in "$D/mcu_sim.log" "poll answered")
fails0=$(count_in "$D/mcu_sim.log" "FAIL")
end=$((SECONDS + 60))
round=0
while [ $SECONDS -lt $end ]; do
  round=$((round + 1))
  "$SIB" mcu "$D" "garbage:$((RANDOM % 200 + 1))" truncated poll:0 damaged split "garbage:$((RANDOM % 40 + 1))" poll:0
  sleep 0.5
done
# The simulator works through the queued rounds at its own pace on a loaded
# machine: count once it has sent them all (each poll logs its answer or a FAIL).
for ((i = 0; i < 120; i++)); do
  done_polls=$(($(count_in "$D/mcu_sim.log" "poll answered") + $(count_in "$D/mcu_sim.log" "FAIL") - polls0 - fails0))
  [ "$done_polls" -lt $((round * 2)) ] || break
  sleep 0.5
done
running() { [ -n "$(station_pid)" ]; }
holds 1 running || fail "fieldrtu ended"
fails=$(($(count_in "$D/mcu_sim.log" "FAIL") - fails0))
[ "$fails" -eq 0 ] || { grep -aF FAIL "$D/mcu_sim.log" | tail -n 5; fail "$fails MCU exchanges went wrong"; }
polls=$(($(count_in "$D/mcu_sim.log" "poll answered") - polls0))
[ "$polls" -ge $((round * 2)) ] || fail "$polls polls answered in $round rounds"
[ "$(count_in "$LOG" "discarded")" -gt 0 ] || fail "no garbage was discarded on the MCU line"
# The position stays where the antenna is.
n=$(count_in "$D/mgmt.out" '"result":{"lat":')
"$SIB" call "$D" "$DUI" getLocation
wait_count "$D/mgmt.out" '"result":{"lat":' $((n + 1)) 30
grep -aF '"result":{"lat":' "$D/mgmt.out" | tail -n 1 | grep -qE '"lat":"31\.12[0-9]*","lon":"121\.65[0-9]*"' ||
  fail "the position moved: $(grep -aF '"result":{"lat":' "$D/mgmt.out" | tail -n 1)"
# Samples still travel.
"$SIB" mcu "$D" now
wait_payload "/tarq/kiv-lo/notify/$DUI/envDataNow" 30
say "$round rounds of garbage, $polls polls answered"

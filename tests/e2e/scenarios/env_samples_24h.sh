# A group of 24 samples reaches the stand-in as one envData24h notification,
# in the order the MCU sent them.
world_up
start_and_login
"$SIB" mcu "$D" group:24
topic=/tarq/kiv-lo/notify/$DUI/envData24h
wait_payload "$topic" 30
group=
for n in $(seq 0 23); do group+=${group:+,}$(sample_json "$n"); done
want='{"imei":"'$IMEI'","envDataGroup":['$group']}'
got=$(payloads "$topic")
[ "$got" = "$want" ] || fail "envData24h payload
  got:  $got
  want: $want"
wait_for "$LOG" "[Reporter] 收到一组环境数据: [24]: 时间戳: $((1700000000 + 23 * 3600))(" 1
[ "$(grep -c 'FAIL group' "$D/mcu_sim.log")" -eq 0 ] || fail "the group was not acknowledged"

# The MCU sees the state word in its polls: bit 0 clear before the station is
# online and logged in, set afterwards.
# The stand-in answers the login late, so the first polls come before it.
world_up SIB_MGMT_ARGS="--delay 4000"
station_start
wait_for "$D/mcu_sim.log" "poll answered " 60
first=$(grep -ao 'poll answered [0-9a-f]*' "$D/mcu_sim.log" | head -n 1)
[ "$first" = "poll answered 00000000" ] || fail "first poll before login: $first"
wait_for "$LOG" "[Reporter] 登录成功, 设备DUI: " 90
wait_for "$D/mcu_sim.log" "poll answered 00000001" 15
# A sample sets the reception bit and clears both bits when reported; the word
# goes back to 1 afterwards.
"$SIB" mcu "$D" now
wait_for "$LOG" "[Reporter] 上报环境数据到服务器成功完成" 20
n=$(count_in "$D/mcu_sim.log" "poll answered 00000001")
wait_count "$D/mcu_sim.log" "poll answered 00000001" $((n + 1)) 15

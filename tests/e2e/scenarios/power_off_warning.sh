# The MCU's power-off warning leads to the orderly shutdown: "程序退出" is the
# last line, the lock file is gone, the exit status is 0, and the broker
# publishes the station's will.
world_up
start_and_login
[ -f "$D/station/status/fieldrtu.lock" ] || fail "no lock file while running"
"$SIB" mcu "$D" poweroff
wait_exit 30
[ "$RC" = 0 ] || fail "exit status $RC"
last=$(grep -av '^[[:space:]]*$' "$LOG" | tail -n 1)
case "$last" in *"[info]"*"程序退出") ;; *) fail "last log line: $last" ;; esac
[ ! -e "$D/station/status/fieldrtu.lock" ] || fail "the lock file is still there"
grep -q "poweroff answered 0000000[01]" "$D/mcu_sim.log" || fail "the warning was not answered with the state word"
wait_for "$D/mgmt.out" '/tarq/kiv-lo/notify/logout {"jsonrpc":"2.0","method":"logout","params":{"imei":"'$IMEI'"},"id":1}' 30

# SIGTERM while the modem bring-up waits for a modem that is powered off: the
# bring-up gives up, no later module starts, and the shutdown runs in order.
world_up SIB_MODEM_ARGS=--start-absent
station_start
# The port is missing, so the bring-up power-cycles the modem first (GPIO high).
wait_re "$D/gpio/gpio116/value" '^1$' 20
"$SIB" stop "$D" TERM || fail "fieldrtu did not end after SIGTERM"
wait_exit 30
[ "$RC" = 0 ] || fail "exit status $RC"
wait_for "$LOG" "Received signal: terminated" 1
last=$(grep -av '^[[:space:]]*$' "$LOG" | tail -n 1)
case "$last" in *"程序退出") ;; *) fail "last log line: $last" ;; esac
[ ! -e "$D/station/status/fieldrtu.lock" ] || fail "the lock file is still there"
for later in "[Air720U] 模块IMEI" "udhcpc" "[NetworkManager]" "ttymxc2" "[Reporter]"; do
  [ "$(count_in "$LOG" "$later")" -eq 0 ] || fail "a later start step ran: $(grep -aF -m1 -- "$later" "$LOG")"
done
[ "$(count_in "$D/mcu_sim.log" "answered")" -eq 0 ] || fail "the MCU link was started"

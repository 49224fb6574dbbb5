# The eth2 DHCP client dies: within 5 s it runs again and the address is logged.
world_up
station_start
wait_for "$LOG" '[Air720U] "eth2"分配的地址: ' 60
pidfile=$D/station/status/udhcpc.eth2.pid
old=$(tr -d ' \n' <"$pidfile")
"$SIB" station "$D" kill -KILL "$old" || fail "no DHCP client $old in the station"
killed=$(date +%s%N)
wait_re "$LOG" '\[Air720U\] "eth2"重新分配的地址: 192\.168\.77\.[0-9]+/255\.255\.255\.0!' 15
took=$((($(date +%s%N) - killed) / 1000000))
# One supervision period plus the time the client needs for its lease.
[ "$took" -le 8000 ] || fail "the client came back after $took ms"
new=$(tr -d ' \n' <"$pidfile")
[ -n "$new" ] && [ "$new" != "$old" ] || fail "pid file not renewed ($old -> $new)"
"$SIB" station "$D" kill -0 "$new" || fail "the new DHCP client $new does not run"
say "DHCP client back after $took ms"

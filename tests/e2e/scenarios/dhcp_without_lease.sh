# Starts without a DHCP lease, under the station's service loop (SIB_SERVICE=1):
# with the carrier's DHCP server stopped every start ends (no address on eth2,
# status 0) and leaves no DHCP client behind; once the server answers again,
# late, a start comes up with exactly one client, the one its pid file names.
export SIB_SERVICE=1
STARTS=${STARTS:-5}
PIDFILE=$D/station/status/udhcpc.eth2.pid

ended() { count_in "$D/fieldrtu.out" "service: fieldrtu ended with status"; }
clients() { "$SIB" station "$D" pgrep -x udhcpc || true; }

world_up
"$SIB" carrier "$D" sh -c 'pkill -f "[u]dhcpd -f"; while pgrep -f "[u]dhcpd -f" >/dev/null; do sleep 0.05; done'
station_start
for ((k = 1; k <= STARTS; k++)); do
  # The bring-up's DHCP client waits about 9 s before it gives up the foreground.
  for ((i = 0; i < 600 && $(ended) < k; i++)); do sleep 0.05; done
  [ "$(ended)" -ge "$k" ] || fail "start $k did not end within 30 s"
  # The loop starts the program again a second later: look now.
  left=$(clients)
  [ -z "$left" ] || fail "start $k left DHCP clients behind: $(echo $left) ($("$SIB" station "$D" ps -o pid,args -e | grep '[u]dhcpc'))"
  grep -a "service: fieldrtu ended with status" "$D/fieldrtu.out" | sed -n "${k}p" | grep -q 'status 0$' ||
    fail "start $k: $(grep -a 'service: fieldrtu ended' "$D/fieldrtu.out" | sed -n "${k}p")"
  last=$(grep -av '^[[:space:]]*$' "$LOG" | tail -n 1)
  case "$last" in *"程序退出") ;; *) fail "start $k: last log line: $last" ;; esac
  say "start $k ended without a lease, no DHCP client left"
done
[ "$(count_in "$LOG" '[Air720U] 读取"eth2"地址时发生错误: ')" -ge "$STARTS" ] ||
  fail "the starts did not end for the missing address"

# The server answers again, late: while a start's client may be asking, or
# after that start has given up.
sleep 3
"$SIB" carrier "$D" sh -c 'setsid busybox udhcpd -f -a 100 "$1/carrier/udhcpd.conf" >>"$1/carrier/udhcpd.log" 2>&1 </dev/null &' sh "$D"
wait_for "$LOG" "[Reporter] 登录成功, 设备DUI: " 90
left=$(clients)
[ "$(echo $left | wc -w)" = 1 ] || fail "DHCP clients after the late lease: $(echo $left)"
[ "$left" = "$(tr -d ' \n' <"$PIDFILE")" ] || fail "the client $left is not the one of the pid file ($(cat "$PIDFILE"))"
"$SIB" stop "$D" || fail "the service loop did not end"
expect_ordered_stop "the stop after the late lease"

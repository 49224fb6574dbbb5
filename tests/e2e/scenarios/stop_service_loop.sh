# Stops under the station's service loop (SIB_SERVICE=1) at moments where a
# wait of a library used to outlast them; each ends in order within 5 s with
# nothing of the station left in its namespace:
#   download  SIGTERM while the FTP server holds its reply after the data of an
#             upgrade package (libcurl waits for that reply on its own)
#   poweroff  the MCU's power-off warning with the carrier's end of the link
#             down, while the HTTP probe's name lookup waits for a name server
#             it cannot reach (libcurl's resolver thread)
STOP_LIMIT_MS=${STOP_LIMIT_MS:-5000}
export SIB_SERVICE=1

now_ms() { echo $(($(date +%s%N) / 1000000)); }
ended() { count_in "$D/fieldrtu.out" "service: fieldrtu ended with status"; }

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

# What the last stop left: "程序退出" as the last log line, no lock file and
# nothing of fieldrtu's running in the station (the loop's own sleep aside).
check_left() {  # CASE
  local last left
  last=$(grep -av '^[[:space:]]*$' "$LOG" | tail -n 1)
  case "$last" in *"程序退出") ;; *) fail "$1: last log line: $last" ;; esac
  [ ! -e "$D/station/status/fieldrtu.lock" ] || fail "$1: the lock file is still there"
  left=$(station_leftovers)
  [ -z "$left" ] || fail "$1: processes left in the station: $(echo $left)"
}

case_download() {
  mkdir -p "$D/next" "$D/carrier/ftphome/upgrade"
  cp "$BUILD/src/fieldrtu" "$D/next/fieldrtu"
  "${MAKE_UPGRADE_PACKAGE:?}" "$D/next" "$D/carrier/ftphome/upgrade/fieldrtu-${NEXT_VERSION:?}.tar.gz" \
    "ftp://stationftp:ftppass@192.168.77.1/upgrade/" >"$D/upgrade.out" || fail "download: the package maker failed"
  chmod -R a+rX "$D/carrier/ftphome/upgrade"
  local params data t0 t1
  params=$(tail -n 1 "$D/upgrade.out" | sed -n 's/.*"params":\({[^}]*}\).*/\1/p')
  [ -n "$params" ] || fail "download: no request printed"
  start_and_login
  # The data goes through; the "226" that ends the retrieval never comes.
  "$SIB" ftp "$D" "drop RETR 226"
  wait_for "$D/ftp_proxy.out" "ok drop RETR 226" 10
  data=$(count_in "$D/ftp_proxy.out" "data to-server 0 to-client ")
  "$SIB" call "$D" "$DUI" upgradeApp "$params"
  wait_for "$D/ftp_proxy.out" "drop reply to RETR" 60
  wait_count "$D/ftp_proxy.out" "data to-server 0 to-client " $((data + 1)) 60
  sleep 1
  grep -aq " answer .*\"id\":100}" "$D/mgmt.out" && fail "download: the call was answered without the reply"
  t0=$(now_ms)
  "$SIB" stop "$D" || fail "download: the service loop did not end"
  t1=$(now_ms)
  say "download: stop took $((t1 - t0)) ms"
  wait_exit 10
  [ "$RC" = 0 ] || fail "download: the service loop ended with $RC"
  grep -aq "service: fieldrtu ended with status 0" "$D/fieldrtu.out" || fail "download: fieldrtu's exit: $(tail -n 1 "$D/fieldrtu.out")"
  check_left download
  [ $((t1 - t0)) -le $STOP_LIMIT_MS ] || fail "download: the stop took $((t1 - t0)) ms"
  "$SIB" ftp "$D" clear
}

case_poweroff() {
  local n t0 t1
  start_and_login
  n=$(ended)
  "$SIB" link "$D" down
  # One probe cycle: the DNS probe's lookup, the TCP probe's connect to the
  # resolver, then the HTTP probe's lookup, which waits for the same resolver.
  wait_station "poweroff: no TCP probe" 60 sh -c '[ -n "$(ss -Htn state syn-sent dst 192.168.77.1:53)" ]'
  wait_station "poweroff: the TCP probe does not end" 30 sh -c '[ -z "$(ss -Htn state syn-sent dst 192.168.77.1:53)" ]'
  wait_station "poweroff: no HTTP probe's lookup" 30 sh -c '[ -n "$(ss -Hun dst 192.168.77.1:53)" ]'
  t0=$(now_ms)
  "$SIB" mcu "$D" poweroff
  while [ "$(ended)" -le "$n" ]; do
    [ $(($(now_ms) - t0)) -lt $((STOP_LIMIT_MS + 60000)) ] || fail "poweroff: fieldrtu did not end"
    sleep 0.02
  done
  t1=$(now_ms)
  # The loop starts the program again a second later: look now.
  check_left poweroff
  say "poweroff: stop took $((t1 - t0)) ms"
  grep -a "service: fieldrtu ended with status" "$D/fieldrtu.out" | tail -n 1 | grep -q 'status 0$' ||
    fail "poweroff: fieldrtu's exit: $(tail -n 1 "$D/fieldrtu.out")"
  [ $((t1 - t0)) -le $STOP_LIMIT_MS ] || fail "poweroff: the stop took $((t1 - t0)) ms"
  "$SIB" link "$D" up
  "$SIB" stop "$D" || fail "poweroff: the service loop did not end"
}

world_up
for c in ${STOP_CASES:-download poweroff}; do
  say "case $c"
  [ -f "$LOG" ] && mv "$LOG" "$LOG.before-$c"
  "case_$c"
done

# rtuctl status tells what is true now: a configuration the station refuses is
# the link's last error (and check-config says so); the starts and the last
# run's end; the MCU's poll period, state bits and its silence; an unplugged
# camera at the next capture, in words; eth2's lost carrier and lost address
# with the last one seen. Each truth within a few seconds of the fault.
world_up
R() { "$SIB" station "$D" "$D/station/rtuctl" "$@"; }
st_json() { R status --json >"$D/status.json" 2>"$D/rtuctl.err" || fail "rtuctl status: $(cat "$D/rtuctl.err")"; }
q() { jq -r "$1" "$D/status.json"; }
# until SECONDS JQ: status until JQ is true.
until_true() {
  local i
  for ((i = 0; i < $1 * 5; i++)); do
    st_json
    [ "$(q "$2")" = true ] && return 0
    sleep 0.2
  done
  cp "$D/status.json" "$D/status-last.out"
  fail "status did not show $2 within $1 s: $(cat "$D/status.json")"
}

# TLS files beside a plain broker address: refused, and said everywhere.
cfg=$D/station/config/config.ini
cp "$cfg" "$D/config.ini.good"
printf '\n[MQTTSrv]\nCAFile = ca.pem\n' >>"$cfg"
check=$(R check-config) && fail "check-config passed a configuration the station refuses: $check"
case "$check" in *"error:   config.ini:"*"need an ssl:// or mqtts:// address"*"the station will start, but will not work"*) ;;
  *) fail "check-config: $check" ;; esac
station_start
wait_for "$LOG" "[Reporter] 服务器连接失败: [MQTTSrv] CAFile, CertFile and KeyFile need" 90
until_true 5 '.status.server.lastError | startswith("configuration: [MQTTSrv] CAFile, CertFile and KeyFile need an ssl://")'
[ "$(q .status.server.loggedIn)" = false ] || fail "logged in with a refused configuration"
R status >"$D/status.txt" || fail "rtuctl status (screen)"
grep -q "last error: configuration: \[MQTTSrv\] CAFile" "$D/status.txt" || fail "screen: $(cat "$D/status.txt")"
"$SIB" stop "$D"
cp "$D/config.ini.good" "$cfg"

# The second start knows the first and how it ended.
start_and_login
until_true 10 '.status.mcu.pollPeriodMs != null and (.status.mcu.stateBits | index("logged in")) != null'
[ "$(q .status.station.starts)" = 2 ] || fail "starts: $(q .status.station.starts), want 2"
[ "$(q .status.station.lastExit)" = "a stop signal" ] || fail "last exit: $(q .status.station.lastExit)"
[ "$(q .status.mcu.silent)" = false ] || fail "the MCU counts as silent while it polls"
[ "$(q '.status.mcu.port + " " + .status.gnss.port + " " + .status.modem.port')" = \
  "/dev/ttymxc2 /dev/ttymxc6 /dev/ttyUSB0" ] || fail "ports: $(q '[.status.mcu.port, .status.gnss.port, .status.modem.port]')"
[ "$(q '.status.ftp.address + " " + .status.ftp.user')" = "192.168.77.1:21 stationftp" ] ||
  fail "FTP server: $(q .status.ftp)"
[ "$(q .status.modem.eth2Link)" = up ] || fail "eth2 link: $(q .status.modem.eth2Link)"
[ "$(q .status.server.failedAttempts)" = 0 ] || fail "failed tries after a login: $(q .status.server.failedAttempts)"
grep -q 'ftppass' "$D/status.json" && fail "the status shows the FTP password"

# The camera unplugged: the next capture says so, in words, and the count follows.
"$SIB" camera "$D" none
out=$(R photo 2>&1) && fail "rtuctl photo succeeded without a camera: $out"
case "$out" in *"(-3): not exactly one USB camera"*) ;; *) fail "rtuctl photo without a camera: $out" ;; esac
until_true 5 '.status.camera.found == 0 and (.status.camera.lastCapture | endswith("(-3): not exactly one USB camera"))'
"$SIB" camera "$D" one

# The carrier's end of eth2 down: no carrier, at once.
"$SIB" link "$D" down
until_true 5 '.status.modem.eth2Link == "up, no carrier"'
"$SIB" link "$D" up
until_true 10 '.status.modem.eth2Link == "up"'

# The DHCP server stopped, the client killed, the address gone: the status
# shows no address and the last one seen, and the client's real state.
was=$(q .status.modem.eth2)
"$SIB" carrier "$D" sh -c 'kill $(cat "$1")' sh "$D/carrier/udhcpd.pid"
"$SIB" station "$D" sh -c 'kill -KILL $(cat "$1")' sh "$D/station/status/udhcpc.eth2.pid"
"$SIB" station "$D" ip -4 addr flush dev eth2
until_true 5 ".status.modem.eth2 == null and .status.modem.eth2Last == \"$was\""
R status >"$D/status.txt"
grep -q "eth2 NO address (last $was at " "$D/status.txt" || fail "screen: $(grep eth2 "$D/status.txt")"

# The MCU goes silent: within three of its poll periods.
kill -STOP "$(cat "$D/mcu_sim.pid")"
until_true 10 '.status.mcu.silent == true'
R status >"$D/status.txt"
grep -q "MCU      (/dev/ttymxc2) SILENT, last frame" "$D/status.txt" || fail "screen: $(grep MCU "$D/status.txt")"
kill -CONT "$(cat "$D/mcu_sim.pid")"
until_true 10 '.status.mcu.silent == false'

"$SIB" stop "$D"
expect_ordered_stop "stop after the status truths"
say "status truths: all shown"

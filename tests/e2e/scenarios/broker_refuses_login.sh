# The broker refuses the station's user name: every refused connect is logged
# and tried again 3 s later, without spinning; once the broker knows the name
# the station logs in.
world_up
sed -i 's/^Username = station$/Username = fieldstation/' "$D/station/config/config.ini"
station_start
wait_for "$LOG" "[Reporter] 服务器连接失败: " 90
pid=$(station_pid)
[ -n "$pid" ] || fail "fieldrtu does not run"
n0=$(count_in "$LOG" "[Reporter] 服务器连接失败: ")
cpu0=$(cpu_ticks "$pid")
sleep 15
n1=$(count_in "$LOG" "[Reporter] 服务器连接失败: ")
cpu1=$(cpu_ticks "$pid")
tries=$((n1 - n0))
# One try every 3 s and the connect's own round trip: four or five in 15 s.
[ "$tries" -ge 3 ] && [ "$tries" -le 6 ] || fail "$tries refused connects in 15 s, want one every 3 s"
# Everything the station does in 15 s without a server link (MCU polls, GNSS,
# network checks) stays far below a second of CPU; a spinning retry would not.
used=$((cpu1 - cpu0))
[ "$used" -lt 150 ] || fail "fieldrtu used $used ticks of CPU in 15 s"
grep -aE '\[Reporter\] 服务器连接失败: .*!!$' "$LOG" >/dev/null || fail "the refused-connect line does not end in '!!'"
[ "$(count_in "$LOG" "[Reporter] 登录成功")" -eq 0 ] || fail "logged in although refused"

# The status says why in words, and how many tries failed since.
"$SIB" station "$D" "$D/station/rtuctl" status --json >"$D/status.json" || fail "rtuctl status"
jq -e '.status.server.lastError | test("CONNACK return code \\(not authorised: user name or password refused\\)$")' \
  "$D/status.json" >/dev/null || fail "last error: $(jq -r .status.server.lastError "$D/status.json")"
jq -e '.status.server.failedAttempts >= 3 and .status.server.loggedIn == false' "$D/status.json" >/dev/null ||
  fail "failed tries: $(jq -c .status.server "$D/status.json")"

# The broker learns the name (its password file is read again on SIGHUP).
mosquitto_passwd -b "$D/carrier/mosquitto.passwd" fieldstation mqttpass
chmod 644 "$D/carrier/mosquitto.passwd"
"$SIB" carrier "$D" sh -c 'kill -HUP $(pidof mosquitto)'
wait_for "$LOG" "[Reporter] 登录成功, 设备DUI: " 30
say "$tries refused connects in 15 s, $used CPU ticks"

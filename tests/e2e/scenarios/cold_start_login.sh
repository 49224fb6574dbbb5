# Cold start to login: modem bring-up, eth2 address by DHCP, probes green, the
# clock set through date, login with the modem's identity, DUI, RPC topic subscribed.
world_up
start_and_login

for line in "[Air720U] 模块IMEI: $IMEI" "[Air720U] 模块RSSI: 24" "[Air720U] SIM卡状态: true" \
    "[Air720U] SIM卡ICCID: $ICCID" "[Reporter] 服务器连接成功"; do
  wait_for "$LOG" "$line" 1
done
wait_re "$LOG" '\[Air720U\] "eth2"分配的地址: 192\.168\.77\.(1[0-4][0-9]|150)/255\.255\.255\.0' 1
# The bring-up powers nothing: the modem answered at once.
[ "$(count_in "$D/modem_sim.out" "modem absent")" -eq 0 ] || fail "the modem was power-cycled at a cold start"
"$SIB" station "$D" ip -4 -br addr show eth2 | grep -q '192\.168\.77\.' || fail "eth2 holds no carrier address"
"$SIB" station "$D" ip -br link show eth0 | grep -q DOWN || fail "eth0 was not set down"

wait_for "$LOG" "[NetworkManager] 联网检测: DNS OK=true, PING OK=true, TCP OK=true, HTTP OK=true" 1
wait_for "$LOG" "[NetworkManager] NTP时间已同步" 1
grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' "$D/date.log" ||
  fail "date -s was not called with a local time text (date.log: $(cat "$D/date.log" 2>/dev/null))"
[ "$(wc -l <"$D/date.log")" -eq 1 ] || fail "the clock was set more than once"

# The modem's identity went into the login request, exactly.
want='{"jsonrpc":"2.0","method":"login","params":{"deviceType":"33","imei":"'$IMEI'","iccid":"'$ICCID'","rssi":"24","appVersion":"1.0.0.7"},"id":1}'
payloads /tarq/kiv-lo/server/rpc/request | grep -qxF -- "$want" ||
  fail "login request differs: $(payloads /tarq/kiv-lo/server/rpc/request | head -n 1)"

# The broker saw the subscription to the station's RPC topic.
wait_for "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" 10

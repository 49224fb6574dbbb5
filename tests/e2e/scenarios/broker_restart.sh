# The broker restarts in the carrier: one lost-connection line, a new login and
# the RPC topic subscribed again under the new login's DUI.
world_up
start_and_login
wait_for "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" 10
"$SIB" broker-restart "$D"
wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " 2 60
wait_count "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" 2 15
lost_once() { [ "$(count_in "$LOG" "[Reporter] 服务器连接丢失: ")" -eq 1 ]; }
holds 3 lost_once || fail "$(count_in "$LOG" "[Reporter] 服务器连接丢失: ") lost-connection lines, want 1"
grep -aE '\[Reporter\] 服务器连接丢失: .*!$' "$LOG" >/dev/null || fail "the lost-connection line does not end in '!'"

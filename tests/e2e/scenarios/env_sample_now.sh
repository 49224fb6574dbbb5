# A single sample from the MCU reaches the stand-in as the exact envDataNow JSON.
world_up
start_and_login
"$SIB" mcu "$D" now
topic=/tarq/kiv-lo/notify/$DUI/envDataNow
wait_payload "$topic" 30
want='{"imei":"'$IMEI'","envData":'$(sample_json 0)'}'
got=$(payloads "$topic")
[ "$got" = "$want" ] || fail "envDataNow payload
  got:  $got
  want: $want"
wait_for "$LOG" "[Reporter] 收到一条环境数据: 时间戳: 1700000000(" 1
wait_for "$LOG" "[Reporter] 上报环境数据到服务器成功完成, 用时: " 5

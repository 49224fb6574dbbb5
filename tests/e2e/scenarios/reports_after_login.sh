# After login the station reports the MCU schedule and its GNSS position.
world_up
start_and_login
topic=/tarq/kiv-lo/notify/$DUI/mcuParams
wait_payload "$topic" 30
want='{"imei": "'$IMEI'", "version": "1.0.0.3", "ctrlMode": "1", "lightDuration": "10", "startHour": "6", "endHour": "20", "takePhotoIntervalMinutes": "60"}'
got=$(payloads "$topic")
[ "$got" = "$want" ] || fail "mcuParams payload
  got:  $got
  want: $want"
wait_for "$LOG" "[Reporter] 主动上报MCU参数任务结束(" 5

topic=/tarq/kiv-lo/notify/$DUI/location
wait_payload "$topic" 60
want='{"imei": "'$IMEI'", "lat": "31.123456", "lon": "121.654321"}'
got=$(payloads "$topic")
[ "$got" = "$want" ] || fail "location payload
  got:  $got
  want: $want"
wait_for "$LOG" "[Reporter] 主动上报当前GPS位置信息任务结束(" 5

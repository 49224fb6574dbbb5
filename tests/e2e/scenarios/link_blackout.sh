# The LTE link of the field goes dark for 20 s: the session ends after its
# keep-alive and ping time-out, the station is logged in again within 3 s of
# the link's return, remote calls are answered before and after, and the photo
# taken across the blackout is whole on the server or waits in cam_img.
. "$HERE/link_lib.sh"
world_up
"$SIB" link-profile "$D" lte || fail "no link emulator"
start_and_login
rpc_listen
rpc_send 1 getMCUParams
for ((i = 0; i < 100; i++)); do [ -n "$(rpc_answer 1)" ] && break; sleep 0.1; done
[ -n "$(rpc_answer 1)" ] || fail "getMCUParams before the blackout: no answer"

# A photo whose upload the blackout interrupts (the camera's own 2 s save first).
"$SIB" camera "$D" slowsave
rpc_send 2 takephoto
wait_for "$LOG" "[Reporter] 正在上传照片文件" 30
"$SIB" mcu "$D" now
"$SIB" link-blackout "$D" 20
back=$(awk '$2 == "back" { print int($1) }' "$D/wf/events" | tail -n 1)
wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " 2 30
relogin=$(stamp_epoch "$(grep -a '\[Reporter\] 登录成功, 设备DUI: ' "$LOG" | tail -n 1)")
[ "$(count_in "$LOG" "[Reporter] 服务器连接丢失: ")" -eq 1 ] ||
  fail "$(count_in "$LOG" "[Reporter] 服务器连接丢失: ") lost-connection lines, want 1"
# Log stamps are whole seconds: the link came back at $back.x.
[ $((relogin - back)) -le 3 ] || fail "logged in again $((relogin - back)) s after the link came back"
say "link back at $back, logged in again at $relogin"

wait_count "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" 2 15
rpc_send 3 getMCUParams
for ((i = 0; i < 100; i++)); do [ -n "$(rpc_answer 3)" ] && break; sleep 0.1; done
[ -n "$(rpc_answer 3)" ] || fail "getMCUParams after the blackout: no answer"
# The sample after the return reaches the server.
before=$(payloads "/tarq/kiv-lo/notify/$DUI/envDataNow" | wc -l)
"$SIB" mcu "$D" now
for ((i = 0; i < 150; i++)); do
  [ "$(payloads "/tarq/kiv-lo/notify/$DUI/envDataNow" | wc -l)" -gt "$before" ] && break
  sleep 0.1
done
[ "$(payloads "/tarq/kiv-lo/notify/$DUI/envDataNow" | wc -l)" -gt "$before" ] || fail "no sample after the blackout"
# The photo: answered (uploaded, or failed and kept), never lost.
for ((i = 0; i < 600; i++)); do [ -n "$(rpc_answer 2)" ] && break; sleep 0.1; done
[ -n "$(rpc_answer 2)" ] || fail "takephoto across the blackout: no answer"
[ "$(photos_lost)" = 0 ] || fail "$(photos_lost) photos neither on the server nor in cam_img"
[ -z "$(failed_but_whole)" ] || fail "reported failed though the server holds it whole: $(failed_but_whole)"
say "takephoto answered after $(rpc_seconds 2) s: $(rpc_answer 2 | cut -d' ' -f2-)"
say "photos on the server: $(ls -l "$D/carrier/ftphome/$DUI" 2>/dev/null | awk 'NR > 1 { print $5, $9 }' | tr '\n' ' ')"

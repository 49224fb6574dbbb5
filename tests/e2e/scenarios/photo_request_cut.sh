# The MCU asks for a photo: the camera takes it, its upload is cut on the way and
# resumed, and the photo arrives whole under the DUI on the carrier's server
# while the local file goes.
world_up
start_and_login
"$SIB" ftp "$D" "cut 10000"
wait_for "$D/ftp_proxy.out" "ok cut 10000" 10
"$SIB" mcu "$D" poll:1
wait_re "$LOG" '\[Reporter\] (照片文件上传成功|拍照失败: |照片文件".*"上传失败)' 120
line=$(grep -aoE '照片文件上传成功, 用时: [0-9]+毫秒, 本地文件: ".*"已删除' "$LOG" | tail -n 1)
[ -n "$line" ] || fail "the photo was not uploaded"
local_path=$(printf '%s' "$line" | sed -E 's/.*本地文件: "(.*)"已删除/\1/')
name=${local_path##*/}
server=$D/carrier/ftphome/$DUI/$name
[ -s "$server" ] || fail "no $DUI/$name on the carrier's server"
wait_for "$D/ftp_proxy.out" "cut data connection after 10000 bytes" 1
size=$(grep -aoE "文件\"[^\"]*$name\"上传进度: 100.00%, 剩余: 0字节, 总大小: [0-9]+字节" "$LOG" |
  tail -n 1 | grep -oE '[0-9]+字节$' | grep -oE '[0-9]+')
[ "$(stat -c %s "$server")" = "$size" ] || fail "the server's copy has $(stat -c %s "$server") bytes, the photo $size"
# A whole JPEG begins with FF D8 and ends with FF D9.
[ "$(head -c 2 "$server" | od -An -tx1 | tr -d ' \n')" = ffd8 ] || fail "the server's copy is no JPEG"
[ "$(tail -c 2 "$server" | od -An -tx1 | tr -d ' \n')" = ffd9 ] || fail "the server's copy is cut short"
[ ! -e "$local_path" ] || fail "the local photo is still there"
[ -z "$(ls -A "$D/station/cam_img")" ] || fail "cam_img is not empty"

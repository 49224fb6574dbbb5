# The MCU warns of a power cut while a photo is being uploaded. The station
# answers with the upload bit in its state word and is not told; the warning
# repeated after the upload stops it in order. The photo is then whole on the
# server, or still on disk for the next catch-up.
world_up
start_and_login
# Every FTP reply held back: the upload takes several seconds.
"$SIB" ftp "$D" "always delay * 600"
wait_for "$D/ftp_proxy.out" "ok always delay * 600" 10
"$SIB" mcu "$D" poll:1
wait_for "$LOG" "[Reporter] 正在上传照片文件" 120
"$SIB" mcu "$D" poweroff
wait_for "$D/mcu_sim.log" "poweroff answered" 10
answer=$(grep -aF "poweroff answered" "$D/mcu_sim.log" | tail -n 1 | grep -oE '[0-9a-f]{8}$')
# Bit 3: a photo is being uploaded.
[ $((0x$answer & 8)) -ne 0 ] || fail "the warning during the upload was answered with $answer"
[ ! -f "$D/fieldrtu.rc" ] || fail "fieldrtu stopped in the middle of the upload"
# The board keeps warning until the station lets it cut the power.
for ((i = 0; i < 60; i++)); do
  [ -f "$D/fieldrtu.rc" ] && break
  "$SIB" mcu "$D" poweroff
  sleep 1
done
expect_ordered_stop "power-off warning"
name=$(grep -aoE '拍照完成, 输出到本地文件: ".*/[^"/]+\.jpg"' "$LOG" | tail -n 1 | sed -E 's/.*\/([^"/]+\.jpg)"$/\1/')
[ -n "$name" ] || fail "no photo was taken"
local_file=$D/station/cam_img/$name
server_file=$D/carrier/ftphome/$DUI/$name
whole_jpeg() { [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' \n')" = ffd8 ] &&
  [ "$(tail -c 2 "$1" | od -An -tx1 | tr -d ' \n')" = ffd9 ]; }
if [ -f "$local_file" ]; then
  whole_jpeg "$local_file" || fail "the photo left on disk is not whole"
  say "the photo waits on disk for the catch-up"
else
  [ -f "$server_file" ] && whole_jpeg "$server_file" || fail "the photo is neither on disk nor whole on the server"
  say "the photo is whole on the server"
fi

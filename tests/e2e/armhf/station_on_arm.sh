# The board's own build (ARMv7, under qemu-arm-static in the station) as the
# whole station: bring-up, login, a sample, a photo taken and uploaded, and an
# ordered stop that the broker answers with the station's will.
# The armhf stage (ctest --preset e2e-armhf, which sets E2E_ARMHF_REQUIRED)
# builds what this needs; any other run skips it without that build.
need() {  # WHY
  [ "${E2E_ARMHF_REQUIRED:-0}" = 1 ] && fail "$1"
  skip "$1 (cmake --build --preset armhf-sib --target fieldrtu, then ctest --preset e2e-armhf)"
}
[ -x "${SIB_STATION_BUILD:-}/src/fieldrtu" ] || need "no armhf station program in $SIB_STATION_BUILD"
[ -f /usr/lib/binfmt.d/qemu-arm.conf ] || need "no qemu-user-static for the ARM station program"
world_up
[ -e "$D/station.arm" ] || fail "the station's program is not an ARM program"
start_and_login
pid=$(station_pid)
grep -q qemu-arm "/proc/$pid/maps" 2>/dev/null || grep -q qemu "/proc/$pid/cmdline" ||
  fail "fieldrtu does not run under the emulator"

"$SIB" mcu "$D" now
topic=/tarq/kiv-lo/notify/$DUI/envDataNow
wait_payload "$topic" 30
want='{"imei":"'$IMEI'","envData":'$(sample_json 0)'}'
[ "$(payloads "$topic")" = "$want" ] || fail "envDataNow payload: $(payloads "$topic")"

"$SIB" mcu "$D" poll:1
wait_re "$LOG" '\[Reporter\] (照片文件上传成功|拍照失败: |照片文件".*"上传失败)' 120
line=$(grep -aoE '照片文件上传成功, 用时: [0-9]+毫秒, 本地文件: ".*"已删除' "$LOG" | tail -n 1)
[ -n "$line" ] || fail "the photo was not uploaded"
local_path=$(printf '%s' "$line" | sed -E 's/.*本地文件: "(.*)"已删除/\1/')
server=$D/carrier/ftphome/$DUI/${local_path##*/}
[ -s "$server" ] || fail "no photo on the carrier's server"
[ "$(head -c 2 "$server" | od -An -tx1 | tr -d ' \n')" = ffd8 ] || fail "the server's copy is no JPEG"
[ "$(tail -c 2 "$server" | od -An -tx1 | tr -d ' \n')" = ffd9 ] || fail "the server's copy is cut short"

"$SIB" stop "$D"
expect_ordered_stop "SIGTERM"
wait_for "$D/mgmt.out" '/tarq/kiv-lo/notify/logout {"jsonrpc":"2.0","method":"logout","params":{"imei":"'$IMEI'"},"id":1}' 30

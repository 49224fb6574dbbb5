# A usbfs limit that cannot be raised: five attempts, the camera's error line
# after network supervision, no MCU or server link, and the shutdown in order.
LIMIT=/sys/module/usbcore/parameters/usbfs_memory_mb
world_up
# A directory in its place can be neither read nor written.
"$SIB" station "$D" sh -c "rm $LIMIT && mkdir $LIMIT" || fail "cannot replace the usbfs file"
station_start
wait_for "$LOG" '[TakePhoto] 无法将系统"usbfs"的内存大小设置为: 200MB, 相机模块初始化失败!!' 90
wait_exit 30
[ "$RC" = 0 ] || fail "exit status $RC"
last=$(grep -av '^[[:space:]]*$' "$LOG" | tail -n 1)
case "$last" in *"程序退出") ;; *) fail "last log line: $last" ;; esac
# Start order: network supervision ran before the camera; nothing after it did.
net=$(grep -anF -m1 "[NetworkManager]" "$LOG" | cut -d: -f1)
cam=$(grep -anF -m1 "[TakePhoto]" "$LOG" | cut -d: -f1)
[ -n "$net" ] && [ "$net" -lt "$cam" ] || fail "the camera started before network supervision"
for later in "ttymxc2" "[MCUCtrlBoard]" "[Reporter]"; do
  [ "$(count_in "$LOG" "$later")" -eq 0 ] || fail "a later start step ran: $(grep -aF -m1 -- "$later" "$LOG")"
done
[ "$(count_in "$D/mcu_sim.log" "answered")" -eq 0 ] || fail "the MCU link was started"
[ ! -e "$D/station/status/fieldrtu.lock" ] || fail "the lock file is still there"

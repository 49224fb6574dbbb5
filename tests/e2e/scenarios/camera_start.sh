# The camera module at start: the usbfs limit in the station's sysfs goes from 16
# to 200 after network supervision, and the start goes on to the MCU and server links.
LIMIT=/sys/module/usbcore/parameters/usbfs_memory_mb
world_up
[ "$("$SIB" station "$D" cat $LIMIT)" = 16 ] || fail "the world's usbfs limit is not 16"
start_and_login
[ "$("$SIB" station "$D" cat $LIMIT)" = 200 ] || fail "the usbfs limit was not raised: $("$SIB" station "$D" cat $LIMIT)"
[ "$(count_in "$LOG" "[TakePhoto]")" -eq 0 ] || fail "the camera module complained: $(grep -aF -m1 "[TakePhoto]" "$LOG")"
[ ! -e "$D/station/status/takephoto.lock" ] || fail "a camera lock file is left"

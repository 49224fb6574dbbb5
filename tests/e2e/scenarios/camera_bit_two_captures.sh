# Two captures at once: a technician's photo held up by late frames, then a
# photo request of the MCU, which finds the camera taken and fails. The MCU's
# state word keeps the camera bit (05 beside the login bit) until the
# technician's photo is over, and only then goes back to 01.
world_up
start_and_login
R() { "$SIB" station "$D" "$D/station/rtuctl" "$@"; }
# About 6 s of frames before the exposure settles.
"$SIB" camera "$D" auto frame_delay_ms=400 settle_frames=15
R photo >"$D/aim.out" 2>&1 &
aim=$!
polled() {  # WORD: the next poll answers WORD
  local n
  n=$(count_in "$D/mcu_sim.log" "poll answered ")
  "$SIB" mcu "$D" poll:0
  wait_count "$D/mcu_sim.log" "poll answered " $((n + 1)) 10
  [ "$(grep -ao 'poll answered [0-9a-f]*' "$D/mcu_sim.log" | tail -n 1)" = "poll answered $1" ]
}
for ((i = 0; i < 50; i++)); do polled 00000005 && break; sleep 0.1; done
polled 00000005 || fail "the camera bit never came with the technician's photo"

failed=$(count_in "$LOG" "[Reporter] 拍照失败: ")
"$SIB" mcu "$D" poll:1
wait_count "$LOG" "[Reporter] 拍照失败: " $((failed + 1)) 20
grep -aF "[Reporter] 拍照失败: " "$LOG" | tail -n 1 | grep -qF -- "(-2)" ||
  fail "the second capture did not fail on the camera's lock: $(grep -aF '拍照失败' "$LOG" | tail -n 1)"
kill -0 $aim 2>/dev/null || fail "the technician's photo ended before the second capture failed"
for ((i = 0; i < 3; i++)); do
  polled 00000005 || fail "the failed capture cleared the camera bit of the running one"
done
kill -0 $aim 2>/dev/null || fail "the technician's photo ended before the polls (the check proves nothing)"

wait $aim || fail "rtuctl photo failed: $(cat "$D/aim.out")"
polled 00000001 || fail "the camera bit stayed after both captures"
[ -s "$D/station/var/aim.jpg" ] || fail "no aiming photo"

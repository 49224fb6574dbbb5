# Without NTP the station takes the MCU's time, and the MCU's clock is an hour
# off, first behind, then ahead. The station's timers, retries and its measure
# of how long the network has been away run on regardless: samples travel,
# NTP is tried again a second after each failed cycle (a cycle with its probes
# takes a few seconds here), the session stays up, and the modem is reset
# after a minute without network, neither at once nor an hour late.
world_up
# No NTP server: the clock is left to the MCU.
"$SIB" carrier "$D" sh -c 'kill $(pidof chronyd)'
SIB_SETTABLE_CLOCK=1 start_and_login
ntp_retries() { count_in "$LOG" "[NetworkManager] 同步NTP时间时有错误发生"; }

jump() {  # SECONDS relative to the machine's clock
  local n
  n=$(count_in "$D/clock.log" "clock set to")
  "$SIB" mcu "$D" "time:$(($(date +%s) + $1))"
  wait_count "$D/clock.log" "clock set to" $((n + 1)) 10
  say "station clock: $(tail -n 1 "$D/clock.log")"
}

# Timers and retries keep their pace after a step.
check_running() {  # WHAT
  local r0 s0 lost0
  r0=$(ntp_retries)
  lost0=$(count_in "$LOG" "[Reporter] 服务器连接丢失")
  s0=$(payloads "/tarq/kiv-lo/notify/$DUI/envDataNow" | wc -l)
  sleep 12
  # A timer waiting for the old wall-clock time would stall for an hour: none.
  [ $(($(ntp_retries) - r0)) -ge 2 ] || fail "$1: NTP tried $(($(ntp_retries) - r0)) times in 12 s"
  "$SIB" mcu "$D" now
  for ((i = 0; i < 300; i++)); do
    [ "$(payloads "/tarq/kiv-lo/notify/$DUI/envDataNow" | wc -l)" -gt "$s0" ] && break
    sleep 0.1
  done
  [ "$(payloads "/tarq/kiv-lo/notify/$DUI/envDataNow" | wc -l)" -gt "$s0" ] || fail "$1: no sample reached the server"
  # The keep-alive ran across the step without a false alarm.
  [ "$(count_in "$LOG" "[Reporter] 服务器连接丢失")" -eq "$lost0" ] || fail "$1: the session was lost"
}

jump -3600
grep -aqF "with MCU clock" "$LOG" || fail "the station did not take the MCU's time"
check_running "an hour back"
jump 3600
check_running "an hour ahead"

# The network goes away; the clock steps back and forth while it is away.
checks0=$(count_in "$LOG" "TCP OK=false")
"$SIB" link "$D" down
off=$(date +%s)
# The outage counts from the end of the first check that fails.
wait_count "$LOG" "TCP OK=false" $((checks0 + 1)) 60
first=$(date +%s)
wait_for "$LOG" "[Reporter] 服务器连接丢失" 40
sleep 5
jump -3600
sleep 5
jump 7200
wait_for "$LOG" "[NetworkManager] 检测到网络长时间断开, 将重置4G模块!" 180
now=$(date +%s)
# At least 60 s after that check, and at the end of a later check: a check with
# every probe timing out takes about 20 s here, more on a loaded machine. A
# measure on the stepped clock would reset at once or an hour late.
[ $((now - first)) -ge 59 ] && [ $((now - off)) -le 160 ] ||
  fail "modem reset $((now - first)) s after the first failed check ($((now - off)) s after the cut), want 60 s and one check more at most"
"$SIB" link "$D" up
wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " 2 120
say "modem reset $((now - first)) s after the first failed check, $((now - off)) s after the cut; logged in again"

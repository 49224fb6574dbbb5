# SIGTERM in each phase of the start: the GNSS link, the modem bring-up, the
# wait for the network, the camera, the MCU link and the server link. Every
# time the station stops in order: exit status 0, "程序退出" last, no lock file,
# no process of its own (DHCP client, tools) left in the station.
world_up "SIB_MODEM_ARGS=--silent"
runs=0

# Starts the station and sends SIGTERM once FILE shows TEXT for this run.
term_when() {  # WHAT FILE TEXT SECONDS
  local before
  before=$(count_in "$2" "$3")
  runs=$((runs + 1))
  station_start
  wait_count "$2" "$3" $((before + 1)) "$4"
  "$SIB" stop "$D" TERM || fail "$1: fieldrtu did not end after SIGTERM"
  expect_ordered_stop "$1"
  wait_count "$LOG" "Received signal: terminated" $runs 1
  say "$1: stopped in order"
}

# Modem bring-up: the modem does not answer, so it is power-cycled (GPIO high).
# It answers again after its first power cycle, so this run comes first.
term_when "modem bring-up" "$D/modem_sim.out" "modem absent" 60
[ "$(count_in "$LOG" "[Air720U] 模块IMEI")" -eq 0 ] || fail "the bring-up went on after SIGTERM"
# GNSS: the first thing after the lock and the start line.
term_when "GNSS link" "$LOG" "程序开始运行..." 30
# Wait for the network: DNS fails, so the network never counts as available.
"$SIB" carrier "$D" sh -c 'kill $(pidof dnsmasq)'
term_when "network wait" "$LOG" "[NetworkManager] 联网检测: DNS OK=false" 90
"$SIB" carrier "$D" sh -c 'dnsmasq -k -C "$1/carrier/dnsmasq.conf" >/dev/null 2>&1 &' sh "$D"
# Camera: a usbfs limit that cannot be raised keeps it retrying.
LIMIT=/sys/module/usbcore/parameters/usbfs_memory_mb
"$SIB" station "$D" sh -c "rm $LIMIT && mkdir $LIMIT" || fail "cannot replace the usbfs file"
term_when "camera" "$LOG" "[NetworkManager] NTP时间已同步" 90
"$SIB" station "$D" sh -c "rmdir $LIMIT && echo 200 >$LIMIT" || fail "cannot restore the usbfs file"
# MCU link: as soon as its port is opened.
term_when "MCU link" "$LOG" "/dev/ttymxc2" 90
# Server link: the server application is away, so the login never completes.
"$SIB" carrier "$D" sh -c 'kill $(pidof mgmt_server)'
logins=$(count_in "$LOG" "[Reporter] 登录成功")
term_when "server link" "$LOG" "[Reporter] 服务器连接成功" 90
[ "$(count_in "$LOG" "[Reporter] 登录成功")" -eq "$logins" ] || fail "logged in without a server"

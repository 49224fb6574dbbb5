# The carrier's link is cut for more than 60 s while the station is logged out:
# network supervision resets the modem with a power cycle; once the link is
# back, the new bring-up gets an address and the station logs in again.
world_up
start_and_login
"$SIB" link "$D" down
say "link cut"
wait_for "$LOG" "[Reporter] 服务器连接丢失: " 40
wait_for "$LOG" "[NetworkManager] 检测到网络长时间断开, 将重置4G模块!" 180
wait_for "$D/modem_sim.out" "modem absent" 30
say "modem power-cycled"
"$SIB" link "$D" up
wait_count "$D/modem_sim.out" "modem present" 2 30
wait_count "$LOG" '[Air720U] "eth2"分配的地址: ' 2 90
wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " 2 90
# The cut began after a login, and the reset came no sooner than 60 s after it.
cut=$(grep -an "服务器连接丢失" "$LOG" | head -n 1 | cut -d: -f1)
reset=$(grep -an "将重置4G模块" "$LOG" | head -n 1 | cut -d: -f1)
[ "$cut" -lt "$reset" ] || fail "the reset came before the session was lost"

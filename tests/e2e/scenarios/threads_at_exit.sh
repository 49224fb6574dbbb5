# No thread outlives the stop: fieldrtu runs under gdb, which lists the
# process's threads where main has written its last log line and closed the
# log (SafeExit). Only main is left, and at most the signal watcher, which
# SafeExit joins.
command -v gdb >/dev/null || skip "gdb is not installed"
world_up
cat >"$D/threads.gdb" <<'GDB'
set pagination off
set confirm off
handle SIGTERM SIGUSR1 SIGPIPE nostop noprint pass
break baseapp::SafeExit
run
echo --- threads\n
info threads
echo --- backtraces\n
thread apply all bt 8
echo --- end\n
continue
GDB
SIB_WRAP="gdb -q -batch -nx -x $D/threads.gdb --args" station_start
wait_for "$LOG" "[Reporter] 登录成功, 设备DUI: " 120
# Threads of every module at work: a sample on its way to the server, the
# reports after the login, network supervision, the modem's DHCP supervision.
"$SIB" mcu "$D" now
wait_for "$LOG" "[Reporter] 上报环境数据到服务器成功完成" 30
"$SIB" station "$D" sh -c 'kill -TERM "$(pidof fieldrtu)"' || fail "could not signal fieldrtu"
wait_exit 60
out=$D/fieldrtu.out
grep -q -- '--- end' "$out" || fail "gdb did not stop at SafeExit: $(tail -n 20 "$out")"
threads=$(awk '/^--- threads/ { f = 1; next } /^--- backtraces/ { f = 0 } f && / Thread /' "$out")
count=$(printf '%s\n' "$threads" | grep -c ' Thread ')
backtraces=$(awk '/^--- backtraces/ { f = 1; next } /^--- end/ { f = 0 } f' "$out")
say "threads at the end of main: $count"
case $count in
  1) ;;
  2) grep -q WatchSignals <<<"$backtraces" ||
       fail "a thread besides main outlived the stop:"$'\n'"$threads"$'\n'"$backtraces" ;;
  *) fail "$count threads at the end of main:"$'\n'"$threads"$'\n'"$backtraces" ;;
esac
last=$(grep -av '^[[:space:]]*$' "$LOG" | tail -n 1)
case "$last" in *"程序退出") ;; *) fail "last log line: $last" ;; esac
wait_for "$D/mgmt.out" '/tarq/kiv-lo/notify/logout {"jsonrpc":"2.0","method":"logout","params":{"imei":"'$IMEI'"},"id":1}' 30

#!/bin/sh
# Runs as PID 1 of the private namespaces made by station_process_test.sh.
set -eu
D=$1
A=$D/app
LOG=$A/log/fieldrtu.log
LOCK=$A/status/fieldrtu.lock

# A world of its own, which a development build looks for before it starts.
mount -t tmpfs stationrun /run
: >/run/fieldrtu-world
# Nothing outside the test directory can change from here on.
mount --bind /tmp /tmp
mount -o remount,bind,ro /

fail() {
  echo "FAIL: $*"
  if [ -f "$LOG" ]; then echo "--- log:"; cat "$LOG"; fi
  exit 1
}

# Options print only, byte for byte, and create nothing.
printf '\n-h 显示帮助提示\n-v 当前程序版本\n\n' >"$D/help.want"
"$A/fieldrtu" -h >"$D/h.out" || fail "-h exit status"
cmp "$D/h.out" "$D/help.want" || fail "-h text"
"$A/fieldrtu" -v -h >"$D/vh.out" || fail "-v -h exit status"
cmp "$D/vh.out" "$D/help.want" || fail "-v -h prints only the help"
"$A/fieldrtu" -v >"$D/v.out" || fail "-v exit status"
# The build time is that of the sources, in one fixed shape.
[ "$(sed -n 1p "$D/v.out")" = "程序版本: 1.0.0.7 " ] || fail "-v version line: $(cat "$D/v.out")"
sed -n 2p "$D/v.out" | grep -Eq '^构建时间: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$' ||
  fail "-v build time line: $(cat "$D/v.out")"
[ "$(wc -l <"$D/v.out")" -eq 2 ] || fail "-v prints two lines"
for d in log status var cam_img; do
  [ ! -e "$A/$d" ] || fail "options created $d"
done

# Start, and wait for the lock file to hold the PID.
"$A/fieldrtu" >"$D/first.out" 2>&1 &
pid=$!
i=0
until [ -f "$LOCK" ] && [ "$(cat "$LOCK")" = "$pid" ] && grep -q '程序开始运行' "$LOG" 2>/dev/null; do
  i=$((i + 1))
  [ $i -lt 600 ] || fail "first instance did not start"
  sleep 0.05
done

# A second instance leaves the first alone and exits with 0.
rc=0
"$A/fieldrtu" >"$D/second.out" 2>&1 || rc=$?
[ $rc -eq 0 ] || fail "second instance exit status $rc: $(cat "$D/second.out")"
grep -q '\[warning\]: Another instance is already running!$' "$LOG" || fail "no warning of the second instance"
grep -q '\[info\]: Exited$' "$LOG" || fail "no Exited line"
[ "$(cat "$LOCK")" = "$pid" ] || fail "lock file changed by the second instance"
kill -0 "$pid" || fail "first instance died"

# SIGTERM stops in order.
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
[ $rc -eq 0 ] || fail "exit status $rc after SIGTERM"
[ ! -e "$LOCK" ] || fail "lock file left behind"
sig=$(grep -n 'Received signal: terminated$' "$LOG" | cut -d: -f1)
bye=$(grep -n '\[info\]: 程序退出$' "$LOG" | cut -d: -f1)
[ -n "$sig" ] && [ -n "$bye" ] || fail "missing signal or exit line"
[ "$sig" -lt "$bye" ] || fail "exit line before the signal line"
tail -n 1 "$LOG" | grep -q '程序退出$' || fail "log does not end with the exit line"
[ ! -s "$D/first.out" ] || fail "console output with Target = file: $(cat "$D/first.out")"

# A log write to a closed standard output fails with an error line on standard
# error instead of ending the station: the stop still runs in order.
printf '[Log]\nLevel = info\nTarget = console\n' >"$A/config/config.ini"
mkfifo "$D/out.fifo"
exec 3<>"$D/out.fifo"
"$A/fieldrtu" >"$D/out.fifo" 2>"$D/pipe.err" 3<&- &
pid=$!
i=0
until [ -f "$LOCK" ] && [ "$(cat "$LOCK")" = "$pid" ]; do
  i=$((i + 1))
  [ $i -lt 600 ] || fail "instance with a pipe on stdout did not start"
  sleep 0.05
done
exec 3<&-  # the only reader goes away
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
[ $rc -eq 0 ] || fail "exit status $rc with a closed stdout: $(cat "$D/pipe.err")"
[ ! -e "$LOCK" ] || fail "lock file left behind with a closed stdout"
grep -q '^Failed to write to log, write /dev/stdout: broken pipe$' "$D/pipe.err" ||
  fail "no write failure reported: $(cat "$D/pipe.err")"
echo "station process test passed"

#!/usr/bin/env bash
# rtuctl's one-line answers when there is no station to talk to: none at the
# socket, one that never answers (2 s), one of another version; and check-config
# without a station.
set -uo pipefail
RTUCTL=${1:?rtuctl}
t=$(mktemp -d /tmp/rtuctl-client.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$t"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# run WANT_STATUS WANT_TEXT ARGS..: rtuctl's status and its one line on stderr.
run() {
  local want=$1 text=$2 out rc
  shift 2
  out=$("$RTUCTL" "$@" 2>&1)
  rc=$?
  [ "$rc" = "$want" ] || fail "rtuctl $*: status $rc, want $want ($out)"
  case "$out" in *"$text"*) ;; *) fail "rtuctl $*: \"$out\" lacks \"$text\"" ;; esac
  [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "rtuctl $*: more than one line: $out"
}

# listen NAME SHELL_COMMAND: a stand-in at $t/NAME.sock; returns once it listens.
listen() {
  socat "UNIX-LISTEN:$t/$1.sock,fork" "SYSTEM:$2" &
  pids+=($!)
  local i
  for ((i = 0; i < 100; i++)); do [ -S "$t/$1.sock" ] && return; sleep 0.05; done
  fail "socat did not listen"
}

run 3 "the station is not running" -s "$t/none.sock" status
listen silent "cat >/dev/null"
start=$(date +%s%N)
run 3 "the station did not answer within 2000 ms" -s "$t/silent.sock" status
elapsed=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed" -lt 10000 ] || fail "the silent station held rtuctl for $elapsed ms"
# (socat takes commas in its addresses for its own, so the answers come from files)
echo '{"ok":true,"version":"0.0.0.1","status":{}}' >"$t/other.reply"
listen other "read l; cat $t/other.reply"
run 3 "the station runs version 0.0.0.1, this rtuctl is" -s "$t/other.sock" status
listen garbage "read l; echo 'HTTP/1.0 400 Bad Request'"
run 3 "not one this rtuctl understands" -s "$t/garbage.sock" log -n 5
run 2 "status takes only --json" status --bogus

mkdir "$t/cfg"
out=$("$RTUCTL" check-config "$t/cfg")
[ $? = 1 ] || fail "check-config of an empty directory: status 0"
case "$out" in *"config.ini: cannot be read"*"the station will NOT start"*) ;; *) fail "check-config: $out" ;; esac
cp "$(dirname "$0")/../../config/"*.ini "$t/cfg/"
# The shipped example starts a station that cannot work until its placeholders go.
out=$("$RTUCTL" check-config "$t/cfg")
[ $? = 1 ] || fail "check-config of the shipped files: status 0 ($out)"
case "$out" in *"error:   config.ini:"*"is still the example's placeholder"*"the station will start, but will not work"*) ;;
  *) fail "check-config of the shipped files: $out" ;; esac
sed -i 's/broker.example.net/broker.field.lan/; s/ftp.example.net/ftp.field.lan/; s/replace-me/pw-7f3a/' "$t/cfg/config.ini"
out=$("$RTUCTL" check-config "$t/cfg") || fail "check-config of the filled-in files: $out"
case "$out" in *"nothing to report"*) ;; *) fail "check-config of the filled-in files: $out" ;; esac
# The log of a station that is not running, read from its file: past the NUL
# run a power cut left, with the level filter, the serial traffic of a debug log
# left out unless asked for, and no control character printed raw.
mkdir -p "$t/st/status" "$t/st/log"
{
  printf '[2027-01-05 02:00:00, PID: 7] [info]: 程序版本: 1.0.0.1 构建时间: x\n程序开始运行...\n'
  for i in 1 2 3; do
    printf '[2027-01-05 02:00:01, PID: 7] [debug] (mcu_ctrl_board.cpp:455): [MCUCtrlBoard] /dev/ttymxc2 received a request(9 bytes)\n'
    printf '[2027-01-05 02:00:01, PID: 7] [debug] (mcu_ctrl_board.cpp:193): [MCUCtrlBoard] /dev/ttymxc2 sent a response(12 bytes)(hex): 7e01010000000000\n'
  done
  printf '[2027-01-05 02:00:01, PID: 7] [trace] (from air530z.cpp:90): [Air530Z] [/dev/ttymxc6:9600(no parity)] received a frame(20 bytes): $GNGGA,1\n'
  printf '[2027-01-05 02:00:02, PID: 7] [error] (reporter.cpp:1): [Reporter] 服务器连接失败: odd\033[2J\007\302\233 text!!\n'
  printf '[2027-01-05 02:00:03, PID: 7] [info]: [Reporter] half a li'
  head -c 4096 /dev/zero
  printf '[2027-01-05 02:05:00, PID: 8] [info]: 程序开始运行...\n'
  printf '[2027-01-05 02:05:01, PID: 8] [warning]: [Air720U] a warning!\n'
} >"$t/st/log/fieldrtu.log"
L() { "$RTUCTL" -s "$t/st/status/fieldrtu.sock" log "$@" >"$t/log.out" 2>"$t/log.err"; }
L -n 50 || fail "rtuctl log without a station: status $? ($(cat "$t/log.err"))"
grep -q "the station is not running; reading $t/st/log/fieldrtu.log" "$t/log.err" || fail "log: $(cat "$t/log.err")"
[ "$(tr -cd '\000\033\007' <"$t/log.out" | wc -c)" = 0 ] || fail "log printed control characters raw"
[ "$(grep -c '程序开始运行' "$t/log.out")" = 2 ] || fail "log lost the entries around the NUL run: $(cat "$t/log.out")"
grep -qF '4096 NUL bytes here' "$t/log.out" || fail "log did not mark the NUL run"
grep -qF '服务器连接失败: odd\x1b[2J\x07\u009b text!!' "$t/log.out" || fail "log did not escape: $(cat "$t/log.out")"
grep -qF -e 'received a request' -e 'GNGGA' "$t/log.out" && fail "log showed the serial traffic without -a"
[ "$(sed -n 2p "$t/log.out")" = "程序开始运行..." ] || fail "log split an entry: $(head -n 3 "$t/log.out")"
L -a -n 50 && [ "$(grep -c -e 'received a request' -e 'GNGGA' "$t/log.out")" = 4 ] || fail "log -a lacks the serial traffic"
L -l warn -n 50 || fail "log -l warn"
[ "$(grep -c 'PID: ' "$t/log.out")" = 2 ] && grep -q '\[error\]' "$t/log.out" && grep -q '\[warning\]' "$t/log.out" ||
  fail "log -l warn: $(cat "$t/log.out")"
L -n 1 && [ "$(cat "$t/log.out")" = "[2027-01-05 02:05:01, PID: 8] [warning]: [Air720U] a warning!" ] ||
  fail "log -n 1: $(cat "$t/log.out")"
# Following the file: a new entry shows, a half-written one only once it is whole.
"$RTUCTL" -s "$t/st/status/fieldrtu.sock" log -f -n 0 >"$t/follow.out" 2>/dev/null &
pids+=($!)
sleep 0.3
printf '[2027-01-05 02:06:00, PID: 8] [info]: [Reporter] new\n[2027-01-05 02:06:01, PID: 8] [info]: [Reporter] ha' \
  >>"$t/st/log/fieldrtu.log"
for ((i = 0; i < 40; i++)); do grep -q 'new$' "$t/follow.out" && break; sleep 0.1; done
grep -q '\[Reporter\] new$' "$t/follow.out" || fail "log -f did not follow the file: $(cat "$t/follow.out")"
grep -q 'ha' "$t/follow.out" && fail "log -f printed half an entry"
printf 'lf\n' >>"$t/st/log/fieldrtu.log"
for ((i = 0; i < 40; i++)); do grep -q 'half$' "$t/follow.out" && break; sleep 0.1; done
grep -q '\[Reporter\] half$' "$t/follow.out" || fail "log -f lost the rest of an entry: $(cat "$t/follow.out")"
run 2 "-l takes a level" -s "$t/st/status/fieldrtu.sock" log -l loud
echo "passed"

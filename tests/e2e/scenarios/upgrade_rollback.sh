# Kept until proven, rolled back by itself, under the station's service loop:
# a good package commits after a minute logged in; packages that cannot run
# here are refused before anything is replaced; a program that exits at once
# or crashes is rolled back after three starts, to the good version before it.
NEXT_PROGRAM=$BUILD/tests/e2e/next/fieldrtu
BAD=$BUILD/tests/e2e/bad
[ -x "$NEXT_PROGRAM" ] || fail "no $NEXT_PROGRAM (target fieldrtu_next)"
export SIB_SERVICE=1
world_up
start_and_login
success() { printf '{"jsonrpc":"2.0","result":"Success","id":%d}' "$1"; }
refused='{"jsonrpc":"2.0","error":{"code":-32001,"message":"解压升级包失败"},"id":'
logins() { count_in "$LOG" "[Reporter] 登录成功, 设备DUI: "; }
# Calls wait for the request subscription of the session that logged in last.
subscribed() { count_in "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)"; }

# The good one: installed, started by the loop, logged in, committed.
upgrade_with "$NEXT_PROGRAM" "fieldrtu-$NEXT_VERSION"
[ "$ANSWER" = "$(success 100)" ] || fail "good package: $ANSWER"
[ "$(record_field state)" = pending ] && [ -f "$D/station/var/upgrade-kept/fieldrtu" ] ||
  fail "no pending record with the kept program: $(cat "$D/station/var/upgrade-state")"
n=$(logins) subs=$(subscribed)
restart_program
wait_for "$LOG" "程序版本: $NEXT_VERSION 构建时间: " 30
wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " $((n + 1)) 90
wait_for "$LOG" "[Upgrade] upgrade to version $NEXT_VERSION committed" 120
[ "$(record_field state)" = committed ] || fail "record: $(cat "$D/station/var/upgrade-state")"
[ ! -e "$D/station/var/upgrade-kept" ] || fail "the kept copy is still there"
wait_count "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" $((subs + 1)) 15

# Refused before anything is replaced: another machine, a missing library.
cp "$BAD/exit1/fieldrtu" "$D/other"
printf '\267\000' | dd of="$D/other" bs=1 seek=18 conv=notrunc status=none  # e_machine: AArch64
upgrade_with "$D/other" fieldrtu-other
[ "$ANSWER" = "${refused}101}" ] || fail "program for another machine: $ANSWER"
wait_for "$LOG" "解压升级包失败: the new program is built for another machine" 5
upgrade_with "$BAD/nolib/fieldrtu" fieldrtu-nolib
[ "$ANSWER" = "${refused}102}" ] || fail "program without its library: $ANSWER"
wait_for "$LOG" "解压升级包失败: the new program does not start: exit status 127" 5
cmp -s "$D/station/fieldrtu" "$NEXT_PROGRAM" || fail "a refused package replaced the program"
[ "$(record_field state)" = committed ] || fail "a refused package changed the record"

# Exits at once, crashes: three starts, then the guard puts the good one back.
id=103
for bad in exit1 segv; do
  upgrade_with "$BAD/$bad/fieldrtu" "fieldrtu-$bad"
  [ "$ANSWER" = "$(success $id)" ] || fail "$bad package: $ANSWER"
  id=$((id + 1))
  version=$(sed -n 's/^to=//p' "$D/station/var/upgrade-state")
  # A photo waiting for its upload while the bad version runs: the old one
  # delivers it after the rollback.
  photo=2020-01-01_00-00-0$id.000.jpg
  { printf '\377\330'; head -c 20000 /dev/urandom; printf '\377\331'; } >"$D/station/cam_img/$photo"
  n=$(logins) subs=$(subscribed)
  restart_program
  wait_for "$LOG" "[Upgrade] the upgrade from version $NEXT_VERSION to $version was rolled back: 3 starts of version $version without a commit" 90
  wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " $((n + 1)) 90
  cmp -s "$D/station/fieldrtu" "$NEXT_PROGRAM" || fail "$bad: not rolled back to $NEXT_VERSION"
  for ((i = 0; i < 600; i++)); do [ -s "$D/carrier/ftphome/$DUI/$photo" ] && break; sleep 0.1; done
  [ -s "$D/carrier/ftphome/$DUI/$photo" ] || fail "$bad: the waiting photo was not delivered"
  [ "$(record_field state)" = rolledback ] || fail "$bad: record: $(cat "$D/station/var/upgrade-state")"
  wait_count "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" $((subs + 1)) 15
done
ended() { grep -acx "service: fieldrtu ended with status $1" "$D/fieldrtu.out" || true; }
[ "$(ended 1)" -eq 3 ] ||
  fail "exit1: $(grep -a 'service:' "$D/fieldrtu.out")"
[ "$(ended 139)" -eq 3 ] ||
  fail "segv: $(grep -a 'service:' "$D/fieldrtu.out")"
last=$(payloads /tarq/kiv-lo/server/rpc/request | grep -a '"method":"login"' | tail -n 1)
case "$last" in *'"appVersion":"'"$NEXT_VERSION"'"'*) ;; *) fail "last login: $last" ;; esac

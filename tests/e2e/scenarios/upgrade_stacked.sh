# A second upgrade while the first still waits for its commit, under the
# station's service loop: the new version runs and logs in, then a package whose
# program answers -v but exits 1 at every start arrives within its first minute.
# The running version never commits the second one's record; after the restart
# the guard counts the second version's starts and goes back to the version
# proven before both. (A second upgrade after the commit: upgrade_rollback.)
NEXT_PROGRAM=$BUILD/tests/e2e/next/fieldrtu
BAD=$BUILD/tests/e2e/bad
[ -x "$NEXT_PROGRAM" ] || fail "no $NEXT_PROGRAM (target fieldrtu_next)"
export SIB_SERVICE=1
world_up
start_and_login
old_version=$(grep -ao '程序版本: [0-9.]*' "$LOG" | head -n 1 | cut -d' ' -f2)
bad_version=9.9.9.1  # what the exit1 program prints for -v
success() { printf '{"jsonrpc":"2.0","result":"Success","id":%d}' "$1"; }
logins() { count_in "$LOG" "[Reporter] 登录成功, 设备DUI: "; }
subscribed() { count_in "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)"; }

upgrade_with "$NEXT_PROGRAM" "fieldrtu-$NEXT_VERSION"
[ "$ANSWER" = "$(success 100)" ] || fail "first package: $ANSWER"
n=$(logins) subs=$(subscribed)
restart_program
wait_for "$LOG" "程序版本: $NEXT_VERSION 构建时间: " 30
wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " $((n + 1)) 90
wait_count "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" $((subs + 1)) 15
grep -aq "\[Upgrade\] version $NEXT_VERSION waits for its commit" "$LOG" || fail "the new version watches no commit"

# Within the new version's first minute: the second package.
upgrade_with "$BAD/exit1/fieldrtu" fieldrtu-exit1
[ "$ANSWER" = "$(success 101)" ] || fail "second package: $ANSWER"
[ "$(record_field to)" = "$bad_version" ] && [ "$(record_field from)" = "$old_version" ] ||
  fail "record after the second package: $(cat "$D/station/var/upgrade-state")"

# The running version's minute logged in passes without a commit; nothing of
# the way back is lost.
wait_for "$LOG" "[Upgrade] version $NEXT_VERSION leaves the upgrade uncommitted: a newer upgrade to version $bad_version waits for its own commit" 100
! grep -aq 'committed: logged in for' "$LOG" || fail "committed: $(grep -a 'committed: logged in' "$LOG")"
[ "$(record_field state)" = pending ] || fail "record: $(cat "$D/station/var/upgrade-state")"
[ -f "$D/station/var/upgrade-list" ] || fail "the list of names is gone"
cmp -s "$D/station/var/upgrade-kept/fieldrtu" "$BUILD/src/fieldrtu" || fail "the kept program is not the proven one"

# The second version exits at each of its three starts; the guard brings back
# the version proven before both, which logs in with its own version.
n=$(logins)
restart_program
wait_for "$LOG" "[Upgrade] the upgrade from version $old_version to $bad_version was rolled back: 3 starts of version $bad_version without a commit" 90
wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " $((n + 1)) 90
cmp -s "$D/station/fieldrtu" "$BUILD/src/fieldrtu" || fail "the proven program is not back"
[ "$(grep -acx 'service: fieldrtu ended with status 1' "$D/fieldrtu.out")" -eq 3 ] ||
  fail "starts of the bad version: $(grep -a 'service:' "$D/fieldrtu.out")"
[ "$(record_field state)" = rolledback ] || fail "record: $(cat "$D/station/var/upgrade-state")"
[ ! -e "$D/station/var/upgrade-kept" ] || fail "the kept files are still there"
wait_payload /tarq/kiv-lo/server/rpc/request
last=$(payloads /tarq/kiv-lo/server/rpc/request | grep -a '"method":"login"' | tail -n 1)
case "$last" in *'"appVersion":"'"$old_version"'"'*) ;; *) fail "last login: $last" ;; esac

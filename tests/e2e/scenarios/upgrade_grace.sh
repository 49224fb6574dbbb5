# A new version that runs but never logs in stops in order once the network
# has been available for the grace period ([Upgrade] GraceSeconds, shortened
# here); after three such starts the guard restores the old version, which
# logs the rollback and logs in with its own version.
NEXT_PROGRAM=$BUILD/tests/e2e/next/fieldrtu
[ -x "$NEXT_PROGRAM" ] || fail "no $NEXT_PROGRAM (target fieldrtu_next)"
export SIB_SERVICE=1
world_up
printf '\n[Upgrade]\n GraceSeconds = 15\n' >>"$D/station/config/config.ini"
start_and_login
old_version=$(grep -ao '程序版本: [0-9.]*' "$LOG" | head -n 1 | cut -d' ' -f2)
upgrade_with "$NEXT_PROGRAM" "fieldrtu-$NEXT_VERSION"
[ "$ANSWER" = '{"jsonrpc":"2.0","result":"Success","id":100}' ] || fail "answer: $ANSWER"

# The broker no longer knows the station: the new version cannot log in.
sed -i 's/^Username = station$/Username = fieldstation/' "$D/station/config/config.ini"
restart_program
wait_count "$LOG" "[Upgrade] the new version has not logged in with the network available" 3 150
wait_for "$LOG" "[Upgrade] the upgrade from version $old_version to $NEXT_VERSION was rolled back: 3 starts of version $NEXT_VERSION without a commit" 60
[ "$(grep -ac '\[warning\] .*\[Upgrade\] the upgrade from .* was rolled back' "$LOG")" -ge 1 ] || fail "the rollback is not a warning"
cmp -s "$D/station/fieldrtu" "$BUILD/src/fieldrtu" || fail "the old program is not back"

# The old version, with its login back, logs in with its own version.
sed -i 's/^Username = fieldstation$/Username = station/' "$D/station/config/config.ini"
restart_program
wait_for "$D/mgmt.out" '"appVersion":"'"$old_version"'"' 90
last=$(payloads /tarq/kiv-lo/server/rpc/request | grep -a '"method":"login"' | tail -n 1)
case "$last" in *'"appVersion":"'"$old_version"'"'*) ;; *) fail "last login: $last" ;; esac

# The upgrade path end to end: a package made by the project's package maker,
# whose program carries the next version, served by the carrier's FTP server,
# installed through the upgradeApp call; after a restart the station runs the
# new program and logs in with its version.
NEXT_PROGRAM=$BUILD/tests/e2e/next/fieldrtu
[ -x "$NEXT_PROGRAM" ] || fail "no $NEXT_PROGRAM (target fieldrtu_next)"
world_up
start_and_login
old_version=$(grep -ao '程序版本: [0-9.]*' "$LOG" | head -n 1 | cut -d' ' -f2)
[ -n "$old_version" ] && [ "$old_version" != "${NEXT_VERSION:?}" ] ||
  fail "the versions do not differ ($old_version, $NEXT_VERSION)"

# The next version's station directory, packed where the FTP server serves it.
mkdir -p "$D/next" "$D/carrier/ftphome/upgrade"
cp "$NEXT_PROGRAM" "$D/next/fieldrtu"
"${MAKE_UPGRADE_PACKAGE:?}" "$D/next" "$D/carrier/ftphome/upgrade/fieldrtu-$NEXT_VERSION.tar.gz" \
  "ftp://stationftp:ftppass@192.168.77.1/upgrade/" >"$D/upgrade.out" || fail "the package maker failed"
chmod -R a+rX "$D/carrier/ftphome/upgrade"
params=$(tail -n 1 "$D/upgrade.out" | sed -n 's/.*"params":\({[^}]*}\).*/\1/p')
[ -n "$params" ] || fail "no request printed: $(tail -n 1 "$D/upgrade.out")"

"$SIB" call "$D" "$DUI" upgradeApp "$params"
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","result":"Success","id":100}' 120
cmp -s "$D/station/fieldrtu" "$NEXT_PROGRAM" || fail "the station's program was not replaced"
! ls "$D/station/var/fieldrtu-$NEXT_VERSION"*.tar.gz >/dev/null 2>&1 || fail "the package was not deleted"
[ "$(grep -c '^Password = ftppass$' "$D/station/config/config.ini")" -eq 1 ] ||
  fail "the station's settings changed"

# The running program is not restarted by the call; an ordered stop and a new
# start bring the new one up.
"$SIB" stop "$D" TERM || fail "fieldrtu did not end after SIGTERM"
wait_exit 60
[ "$RC" = 0 ] || fail "exit status $RC"
rm -f "$D/fieldrtu.rc"
station_start
wait_for "$LOG" "程序版本: $NEXT_VERSION 构建时间: " 30
wait_for "$D/mgmt.out" '"appVersion":"'"$NEXT_VERSION"'"' 90
last=$(payloads /tarq/kiv-lo/server/rpc/request | grep -a '"method":"login"' | tail -n 1)
case "$last" in *'"appVersion":"'"$NEXT_VERSION"'"'*) ;; *) fail "last login: $last" ;; esac

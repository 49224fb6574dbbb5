# A power cut (SIGKILL of the station) at each step of the swap: gdb stops the
# station at the chosen call of the swap and kills it there (it ends with the
# station's SIGKILL when its commands run out), and at the next start under the service loop the guard puts the old
# files back; the old version logs the rollback and logs in again.
NEXT_PROGRAM=$BUILD/tests/e2e/next/fieldrtu
[ -x "$NEXT_PROGRAM" ] || fail "no $NEXT_PROGRAM (target fieldrtu_next)"
command -v gdb >/dev/null || skip "no gdb"
world_up
S=$D/station
original=$(md5sum <"$S/fieldrtu")
# The package: the next program and two new files in a new directory, so the
# swap has several steps (first names kept, then three renames).
mkdir -p "$D/pkgsrc/zz"
cp "$NEXT_PROGRAM" "$D/pkgsrc/fieldrtu"
echo a >"$D/pkgsrc/zz/a"
echo b >"$D/pkgsrc/zz/b"
"${MAKE_UPGRADE_PACKAGE:?}" "$D/pkgsrc" "$D/carrier/ftphome/upgrade/cut.tar.gz" \
  "ftp://stationftp:ftppass@192.168.77.1/upgrade/" >"$D/upgrade.out" || fail "the package maker failed"
chmod -R a+rX "$D/carrier/ftphome/upgrade"
params=$(tail -n 1 "$D/upgrade.out" | sed -n 's/.*"params":\({[^}]*}\).*/\1/p')

# SYSCALL:N — the N-th such call of the request's thread is held; READY: a
# shell test that is true once the swap waits there.
for cut in "linkat:1:[ \"\$(record_field step)\" = keep ]" \
           "renameat:1:[ \"\$(record_field step)\" = swap ]" \
           "renameat:2:[ \"\$(md5sum <\$S/fieldrtu)\" != \"\$original\" ]" \
           "renameat:3:[ -e \$S/zz/a ]"; do
  call=${cut%%:*} rest=${cut#*:}
  n=${rest%%:*} ready=${rest#*:}
  say "power cut at $call #$n"
  rm -f "$S/var/upgrade-state"
  printf 'set pagination off\nset breakpoint pending on\nbreak %s\nignore 1 %d\nrun\n' \
    "$call" $((n - 1)) >"$D/cut.gdb"
  SIB_WRAP="gdb -q -batch -x $D/cut.gdb --args" start_and_login
  "$SIB" call "$D" "$DUI" upgradeApp "$params"
  for ((i = 0; i < 300; i++)); do eval "$ready" && break; sleep 0.1; done
  eval "$ready" || fail "the swap never reached $call #$n: $(cat "$S/var/upgrade-state" 2>/dev/null)"
  pid=$(program_pid)
  [ -z "$pid" ] || kill -KILL "$pid"
  wait_exit 30
  logins=$(count_in "$LOG" "[Reporter] 登录成功, 设备DUI: ")
  warned=$(count_in "$LOG" "was rolled back: the swap was interrupted")
  SIB_SERVICE=1 station_start
  wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " $((logins + 1)) 90
  [ "$(md5sum <"$S/fieldrtu")" = "$original" ] || fail "$call #$n: the old program is not back"
  [ ! -e "$S/zz" ] || fail "$call #$n: the added files are still there"
  [ "$(record_field state)" = rolledback ] || fail "$call #$n: record: $(cat "$S/var/upgrade-state")"
  case "$call" in
    linkat) reason="the swap was interrupted before it began" ;;
    *) reason="the swap was interrupted" ;;
  esac
  [ "$(record_field reason)" = "$reason" ] || fail "$call #$n: reason $(record_field reason)"
  wait_count "$LOG" "was rolled back: $reason" $((warned + 1)) 5
  "$SIB" stop "$D" TERM || fail "the service loop did not end"
  wait_exit 60
done

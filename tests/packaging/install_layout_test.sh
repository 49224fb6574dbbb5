#!/usr/bin/env bash
# cmake --install lays out the station's directory: the program, config/ with
# the examples (owner-only, never replacing a station's own), the unit and the
# init script naming that directory.
#   install_layout_test.sh BUILD_DIR CROSSCOMPILING(0|1)
set -euo pipefail
build=$1 cross=$2
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# Into a staging root, as for a board image: the files name the prefix alone.
# (The prefix lies in the scratch directory too, so nothing lands outside it.)
prefix=$t/opt/station
base=$t/root$prefix
DESTDIR=$t/root cmake --install "$build" --prefix "$prefix" >"$t/install.log" ||
  { cat "$t/install.log"; fail "install"; }
[ ! -e "$prefix" ] || fail "installed into the prefix itself, not under DESTDIR"

[ -x "$base/fieldrtu" ] && [ -f "$base/fieldrtu" ] || fail "no program"
[ -x "$base/rtuctl" ] && [ -f "$base/rtuctl" ] || fail "no rtuctl beside the program"
if [ "$cross" = 1 ]; then
  file -L "$base/fieldrtu" | grep -q 'ARM, EABI5' || fail "not an ARM EABI5 program: $(file -L "$base/fieldrtu")"
fi
[ "$(stat -c %a "$base/config")" = 700 ] || fail "config/ is $(stat -c %a "$base/config")"
for f in config.ini mcuparams.ini; do
  [ "$(stat -c %a "$base/config/$f")" = 600 ] || fail "config/$f missing or not owner-only"
done
# The program makes these itself at start.
for d in log status var cam_img; do [ ! -e "$base/$d" ] || fail "$d/ installed"; done

grep -qx "ExecStart=$prefix/fieldrtu" "$base/fieldrtu.service" || fail "unit: $(grep Exec "$base/fieldrtu.service")"
grep -qx "WorkingDirectory=$prefix" "$base/fieldrtu.service" || fail "unit: no working directory"
for line in Restart=always KillSignal=SIGTERM TimeoutStopSec=90 After=network.target Type=notify WatchdogSec=120; do
  grep -qx "$line" "$base/fieldrtu.service" || fail "unit lacks $line"
done
grep -qx "ExecStartPre=$prefix/fieldrtu-guard $prefix" "$base/fieldrtu.service" || fail "unit runs no guard"
[ -x "$base/fieldrtu-guard" ] || fail "no start guard"
[ "$(readlink "$t/root/etc/systemd/system/fieldrtu.service")" = "$prefix/fieldrtu.service" ] ||
  fail "the unit is not linked where systemd reads it"
[ -x "$base/fieldrtu.init" ] || fail "init script not executable"
grep -q '^### BEGIN INIT INFO' "$base/fieldrtu.init" || fail "init script without an LSB header"
grep -q 'fieldrtu-guard" "$BASEDIR"' "$base/fieldrtu.init" || fail "init script runs no guard"
grep -qx "BASEDIR=$prefix" "$base/fieldrtu.init" || fail "init script names another directory"
sh -n "$base/fieldrtu.init" || fail "init script does not parse"

# Installing again over a station keeps its settings.
echo "[Log]" >"$base/config/config.ini"
DESTDIR=$t/root cmake --install "$build" --prefix "$prefix" >"$t/install.log"
[ "$(cat "$base/config/config.ini")" = "[Log]" ] || fail "a second install replaced config.ini"
echo "passed"

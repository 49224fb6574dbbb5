#!/bin/sh
# A development build started outside a station-in-a-box world refuses at once
# and touches nothing: run in private namespaces that hold an eth0 that is up
# and a running DHCP client, as a workstation would.
# Usage: host_guard_test.sh <fieldrtu binary>
set -eu
bin=$1
D=$(mktemp -d /tmp/fieldrtu-guard.XXXXXX)
trap 'rm -rf "$D"' EXIT INT TERM
mkdir -p "$D/app/config"
cp "$bin" "$D/app/fieldrtu"
printf '[Log]\nLevel = debug\nTarget = file\n' >"$D/app/config/config.ini"

cat >"$D/inner.sh" <<'INNER'
set -eu
D=$1
A=$D/app
fail() { echo "FAIL: $*"; exit 1; }
mount --bind /tmp /tmp
mount -o remount,bind,ro /
ip link set lo up
ip link add eth0 type veth peer name peer0
ip link set peer0 up
ip link set eth0 up
busybox udhcpc -f -i eth0 -s /bin/true -t 100000 -T 1 >"$D/udhcpc.out" 2>&1 &
dhcp=$!

# -h and -v still print as always.
"$A/fieldrtu" -v >"$D/v.out" || fail "-v exit status"
grep -q '^程序版本: ' "$D/v.out" || fail "-v: $(cat "$D/v.out")"
"$A/fieldrtu" -h >/dev/null || fail "-h exit status"

rc=0
timeout 10 "$A/fieldrtu" --help >"$D/out" 2>"$D/err" || rc=$?
[ $rc -eq 1 ] || fail "exit status $rc, not 1"
[ "$(wc -l <"$D/err")" -eq 1 ] || fail "not one line: $(cat "$D/err")"
grep -q 'runs only inside a station-in-a-box world' "$D/err" || fail "why: $(cat "$D/err")"
[ ! -s "$D/out" ] || fail "standard output: $(cat "$D/out")"
for d in log status var cam_img; do
  [ ! -e "$A/$d" ] || fail "created $d"
done
ip -o link show eth0 | grep -q '[<,]UP[,>]' || fail "eth0 is down: $(ip -o link show eth0)"
kill -0 "$dhcp" || fail "the DHCP client was killed"
kill "$dhcp"
echo PASS
INNER

out=$(timeout -s KILL 60 unshare --user --map-root-user --mount --pid --net --fork --kill-child \
  --mount-proc --propagation private sh "$D/inner.sh" "$D" 2>&1) || true
echo "$out"
[ "$(echo "$out" | tail -n 1)" = PASS ]

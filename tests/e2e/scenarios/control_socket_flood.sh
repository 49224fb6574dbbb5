# The control socket under a flood: 300 slow "sample" requests at once hold at
# most four threads of the station (the rest are told it is busy), and the
# threads go again when they end; sixteen log followers do not lock a
# technician out (the oldest makes room), and the station still answers.
world_up
start_and_login
command -v python3 >/dev/null || skip "python3 is needed for the socket clients"
R() { "$SIB" station "$D" "$D/station/rtuctl" "$@"; }
SOCK=$D/station/status/fieldrtu.sock
PID=$(station_pid)
threads() { ls "/proc/$PID/task" | wc -l; }
before=$(threads)

cat >"$D/flood.py" <<'PY'
import json, socket, sys, time
path, cmd, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
held, first = [], {}
for i in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall((json.dumps(json.loads(cmd)) + "\n").encode())
    f = s.makefile("r")
    a = json.loads(f.readline())
    key = "pending" if a.get("pending") else a.get("error", "ok")
    first[key] = first.get(key, 0) + 1
    if a.get("pending") or a.get("ok"):
        held.append((s, f))
    else:
        s.close()
print(json.dumps(first), flush=True)
# Held until standard input ends; then what the oldest held client gets until
# the station closes it or 20 s pass.
sys.stdin.read()
for s, f in held[:1]:
    s.settimeout(20)
    try:
        for line in f:
            print(line.strip(), flush=True)
    except (socket.timeout, OSError):
        pass
PY

# Slow requests: a few run, the rest are refused at once.
mkfifo "$D/flood.in"
python3 "$D/flood.py" "$SOCK" '{"cmd":"sample"}' 300 <"$D/flood.in" >"$D/flood.out" 2>&1 &
flood=$!
exec 7>"$D/flood.in"
wait_for "$D/flood.out" '{' 60
counts=$(head -n 1 "$D/flood.out")
say "slow requests: $counts; threads before $before, now $(threads)"
[ "$(jq -r '.pending' <<<"$counts")" = 4 ] || fail "not four slow requests running: $counts"
[ "$(jq -r '."busy: 4 slow requests are running, try again shortly"' <<<"$counts")" = 296 ] ||
  fail "the others were not told busy: $counts"
[ "$(threads)" -le $((before + 4 + 2)) ] || fail "$(threads) threads with four slow requests, $before before"
R status >/dev/null || fail "no status during the flood"
exec 7>&-
wait $flood
for ((i = 0; i < 100; i++)); do [ "$(threads)" -le $((before + 2)) ] && break; sleep 0.2; done
[ "$(threads)" -le $((before + 2)) ] || fail "$(threads) threads after the flood, $before before"

# Sixteen followers fill every place; a technician still gets in.
rm -f "$D/flood.in" && mkfifo "$D/flood.in"
python3 "$D/flood.py" "$SOCK" '{"cmd":"log","n":1,"follow":true}' 16 <"$D/flood.in" >"$D/follow.out" 2>&1 &
flood=$!
exec 7>"$D/flood.in"
wait_for "$D/follow.out" '{' 30
R status >/dev/null || fail "sixteen log followers locked rtuctl status out"
exec 7>&-
wait $flood
grep -qF '"error":"too many clients: the oldest log follower makes room"' "$D/follow.out" ||
  fail "the oldest follower was not told why it was let go: $(cat "$D/follow.out")"

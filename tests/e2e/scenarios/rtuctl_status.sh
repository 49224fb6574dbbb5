# rtuctl inside the station: every status field against what the world knows,
# a sample and a photo on request, a log follower beside other clients, a silent
# and a garbage client, no password in any answer; after a broker restart the
# reconnect and its cause; a stopped station answers in one line.
world_up
# A mistyped key holding a password: the station starts, and says so at once.
printf '\n[MQTTSrv]\nPasswrod = typo-secret\n' >>"$D/station/config/config.ini"
start_and_login
R() { "$SIB" station "$D" "$D/station/rtuctl" "$@"; }
wait_for "$LOG" 'unknown key "Passwrod" in [MQTTSrv]; the station ignores it (did you mean "Password"?)!' 1
check=$(R check-config) || fail "check-config refused a configuration the station starts with: $check"
case "$check" in *'unknown key "Passwrod"'*) ;; *) fail "check-config: $check" ;; esac
SOCK=$D/station/status/fieldrtu.sock
[ "$(stat -c %a "$SOCK")" = 600 ] || fail "control socket mode $(stat -c %a "$SOCK"), want 600"

# Photos waiting (the catch-up ran at login, so these stay until the next one).
for n in 2026-12-30_10-00-00.000 2026-12-31_10-00-00.000; do
  echo "not a real photo" >"$D/station/cam_img/$n.jpg"
done
# An upgrade record, as the upgrade path leaves one in var/.
echo '{"state":"committed","version":"1.0.0.7"}' >"$D/station/var/upgrade.json"
"$SIB" mcu "$D" now
wait_payload "/tarq/kiv-lo/notify/$DUI/envDataNow" 30
wait_payload "/tarq/kiv-lo/notify/$DUI/location" 30

# What the station publishes shortly after login (the first probe, a GNSS fix).
st_json() { R status --json >"$D/status.json" 2>"$D/rtuctl.err" || fail "rtuctl status: $(cat "$D/rtuctl.err")"; }
q() { jq -r "$1" "$D/status.json"; }
for ((i = 0; i < 300; i++)); do
  st_json
  [ "$(q '.status.network.probedAt != null and .status.gnss.fix and .status.samples.published == 1')" = true ] && break
  sleep 0.1
done
expect() {  # JQ WANT
  local got
  got=$(q "$1")
  [ "$got" = "$2" ] || fail "status $1: got \"$got\", want \"$2\""
}
loc=$(payloads "/tarq/kiv-lo/notify/$DUI/location" | head -n 1)
expect .version "$(grep -aoE '程序版本: [0-9.]+' "$LOG" | head -n 1 | cut -d' ' -f2)"
expect '.uptime >= 0' true
expect .status.modem.imei "$IMEI"
expect .status.modem.iccid "$ICCID"
expect .status.modem.registration home
expect .status.modem.sim true
expect .status.modem.dhcp true
expect .status.modem.bringups 1
expect '.status.modem.eth2 | startswith("192.168.77.")' true
expect .status.network.internet true
expect '.status.network.probe | [.dns, .ping, .tcp, .http] | all' true
expect .status.network.clockSynced true
expect .status.server.broker tcp://192.168.77.1:1883
expect .status.server.tls false
expect .status.server.loggedIn true
expect .status.server.dui "$DUI"
expect '.status.server.reconnects // 0' 0
expect '.status.mcu.lastFrame > 0' true
expect .status.mcu.schedule.Version 1.0.0.3
expect .status.gnss.fix true
expect '.status.gnss.hdop > 0 and .status.gnss.lastSentence > 0' true
expect .status.gnss.lat "$(echo "$loc" | jq -r .lat)"
expect .status.gnss.lon "$(echo "$loc" | jq -r .lon)"
expect .status.camera.found 1
expect .status.photos.waiting "$(ls "$D/station/cam_img" | grep -c '\.jpg$')"
expect .status.photos.oldest 2026-12-30_10-00-00.000.jpg
expect .status.samples.received 1
expect .status.samples.published 1
expect '.status.samples.last | startswith("时间戳: 1700000000(")' true
expect '.status.upgrade["upgrade.json"].state' committed
R status >"$D/status.txt" || fail "rtuctl status (screen) failed"
grep -q "IMEI $IMEI" "$D/status.txt" || fail "the status screen lacks the IMEI: $(cat "$D/status.txt")"
grep -q "logged in, DUI $DUI" "$D/status.txt" || fail "the status screen lacks the login"

# A follower of the log, a silent client and a garbage client, all at once.
R log -f -n 0 >"$D/follow.out" 2>&1 &
follower=$!
"$SIB" station "$D" socat -u "UNIX-CONNECT:$SOCK" - </dev/null >"$D/silent.out" 2>&1 &
silent=$!
garbage=$("$SIB" station "$D" sh -c 'printf "\001\377{no json\n" | socat -t 2 - "UNIX-CONNECT:$1"' sh "$SOCK")
case "$garbage" in *'"error":"not a JSON object"'*) ;; *) fail "garbage client got: $garbage" ;; esac
sample=$(R sample) || fail "rtuctl sample failed"
case "$sample" in "时间戳: "*) ;; *) fail "rtuctl sample printed: $sample" ;; esac
wait_for "$D/follow.out" "[Reporter] 收到一条环境数据: " 10
photo=$(R photo) || fail "rtuctl photo failed"
[ "$photo" = "$D/station/var/aim.jpg" ] && [ -s "$photo" ] || fail "rtuctl photo printed: $photo"
[ "$(ls "$D/station/cam_img" | grep -c '\.jpg$')" = 2 ] || fail "the test photo went into cam_img"
R level info >/dev/null || fail "rtuctl level info"
R level loud 2>/dev/null && fail "rtuctl level accepted an unknown word"
kill "$follower" "$silent" 2>/dev/null || true
wait "$follower" "$silent" 2>/dev/null || true

# No secret in any answer.
R log -n 1000 >"$D/log.out"
st_json
echo "$check" >"$D/check.out"
for secret in mqttpass ftppass typo-secret; do
  grep -q "$secret" "$D/status.json" "$D/status.txt" "$D/log.out" "$D/check.out" "$LOG" &&
    fail "an answer or the log shows the password $secret"
done

# After a broker restart: one reconnect and why.
"$SIB" broker-restart "$D"
wait_count "$LOG" "[Reporter] 登录成功, 设备DUI: " 2 60
st_json
expect .status.server.reconnects 1
expect '.status.server.lastError | startswith("connection lost: ")' true
expect .status.server.loggedIn true

"$SIB" stop "$D"
expect_ordered_stop "stop after rtuctl"
[ ! -e "$SOCK" ] || fail "the control socket is left after the stop"
out=$(R status 2>&1) && fail "rtuctl status succeeded without a station"
case "$out" in "rtuctl: the station is not running"*) ;; *) fail "rtuctl without a station: $out" ;; esac

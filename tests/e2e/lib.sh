# Shared steps of the end-to-end scenarios; sourced by run-scenario.
#
# Each scenario builds its own station-in-a-box world, starts the unchanged
# fieldrtu in it and checks what the simulators, the stand-in and the logs saw.
# On failure the world's files are kept under $E2E_ARTIFACTS before teardown.

SIB=${SIB:?}
# The scenarios send remote calls and read the answers from mgmt.out themselves.
export SIB_CALL_WAIT=0
BUILD=${BUILD:?}
LOG_WAIT=${LOG_WAIT:-60}
IMEI=866714041234565
ICCID=89860321245512345678

say() { printf '[%s] %s\n' "$(date +%T)" "$*"; }

# Exit status 77 makes CTest report the scenario as skipped.
skip() {
  echo "SKIPPED: $*"
  exit 77
}

can_make_namespaces() {
  [ "$(id -u)" -eq 0 ] || return 1
  unshare --user --net --mount --pid --fork --map-root-user true 2>/dev/null || return 1
  command -v nsenter >/dev/null && command -v ip >/dev/null
}

e2e_begin() {  # NAME
  NAME=$1
  can_make_namespaces ||
    skip "this machine cannot make user, network, mount and PID namespaces as root (needed by station-in-a-box)"
  D=$(mktemp -u -d "/tmp/sib-$NAME.XXXXXX")
  LOG=$D/station/log/fieldrtu.log
  trap e2e_end EXIT
  trap 'exit 130' INT TERM
}

e2e_end() {
  local rc=$?
  if [ $rc -ne 0 ] && [ $rc -ne 77 ] && [ -d "$D" ]; then
    if [ -n "${E2E_ARTIFACTS:-}" ]; then
      local keep=$E2E_ARTIFACTS/$NAME
      rm -rf "$keep"
      mkdir -p "$keep"
      cp -r "$D"/*.out "$D"/*.log "$D/station/log" "$D/carrier/mosq" "$keep/" 2>/dev/null || true
      echo "the world's logs are kept in $keep"
    fi
  fi
  "$SIB" down "$D" || true
  exit $rc
}

# Prints the last log lines that matter (serial traffic left out) and fails.
fail() {
  echo "FAILED: $*"
  if [ -f "$LOG" ]; then
    echo "--- fieldrtu log (last lines, serial traffic left out)"
    grep -av -e '\[debug\]' -e '^7d' -e '^[[:space:]]*$' "$LOG" | tail -n 25 | cut -c1-240
  fi
  [ -f "$D/mgmt.out" ] && { echo "--- management-server stand-in"; tail -n 12 "$D/mgmt.out" | cut -c1-240; }
  [ -f "$D/mcu_sim.log" ] && { echo "--- MCU simulator"; tail -n 6 "$D/mcu_sim.log"; }
  [ -f "$D/modem_sim.out" ] && { echo "--- modem simulator"; tail -n 6 "$D/modem_sim.out"; }
  exit 1
}

world_up() {  # [SIB_xxx=VALUE...]: the world, with extra simulator arguments
  say "building the world in $D"
  env "$@" SIB_OWNER=$$ "$SIB" up "$D" "$BUILD" || fail "the world did not come up"
}

# A fresh start: the exit status of an earlier run is forgotten.
station_start() {
  rm -f "$D/fieldrtu.rc"
  "$SIB" start "$D" "$@"
}

# Lines of FILE that contain TEXT (fixed string), counted.
count_in() { grep -aF -c -- "$2" "$1" 2>/dev/null || true; }

# Waits until FILE holds a line with TEXT (fixed string); fails after SECONDS.
wait_for() {  # FILE TEXT [SECONDS]
  local limit=$((${3:-$LOG_WAIT} * 10)) i
  for ((i = 0; i < limit; i++)); do
    grep -aqF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line with \"$2\" in ${1#"$D"/} within ${3:-$LOG_WAIT} s"
}

# The same with an extended regular expression.
wait_re() {  # FILE REGEX [SECONDS]
  local limit=$((${3:-$LOG_WAIT} * 10)) i
  for ((i = 0; i < limit; i++)); do
    grep -aqE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matching /$2/ in ${1#"$D"/} within ${3:-$LOG_WAIT} s"
}

# Waits until COUNT lines of FILE contain TEXT.
wait_count() {  # FILE TEXT COUNT [SECONDS]
  local limit=$((${4:-$LOG_WAIT} * 10)) i
  for ((i = 0; i < limit; i++)); do
    [ "$(count_in "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.1
  done
  fail "fewer than $3 lines with \"$2\" in ${1#"$D"/} within ${4:-$LOG_WAIT} s"
}

# For "nothing happens": runs COMMAND every 0.1 s for SECONDS and returns 1
# the first time it fails, 0 when it held throughout.
holds() {  # SECONDS COMMAND...
  local limit=$(($1 * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" || return 1
    sleep 0.1
  done
  "$@"
}

# The station's log after the first line containing TEXT.
log_after() { awk -v t="$1" 'f; index($0, t) { f = 1 }' "$LOG"; }

# Starts the station and waits for its login; sets DUI.
start_and_login() {
  station_start
  wait_for "$LOG" "[Reporter] 登录成功, 设备DUI: " 90
  DUI=$(grep -aoE '\[Reporter\] 登录成功, 设备DUI: [0-9]{14}' "$LOG" | tail -n 1 | grep -oE '[0-9]{14}$')
  [ -n "$DUI" ] || fail "the login line carries no 14-digit DUI"
  # The login line comes before the RPC subscription; calls wait for the latter.
  wait_for "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" 15
  say "logged in, DUI $DUI"
}

# Messages the stand-in received on TOPIC: their payloads, one a line.
payloads() {  # TOPIC
  awk -v t="$1" '$2 == t { sub(/^[^ ]+ [^ ]+ /, ""); print }' "$D/mgmt.out"
}

wait_payload() {  # TOPIC [SECONDS]
  local limit=$((${2:-$LOG_WAIT} * 10)) i
  for ((i = 0; i < limit; i++)); do
    [ -n "$(payloads "$1")" ] && return 0
    sleep 0.1
  done
  fail "nothing reached the stand-in on $1 within ${2:-$LOG_WAIT} s"
}

# The text form the station must send for the MCU simulator's n-th sample.
sample_json() {  # N
  awk -v n="$1" 'BEGIN {
    ts = 1700000000 + n * 3600
    t = (n % 700) - 300
    h = (n * 37) % 1001
    l = (n * 7919) % 200000
    if (n % 5 == 1) l = 32126 + n
    v = 110 + n % 30
    printf "{\"timestamp\":\"%d\",\"temperature\":\"%.1f\",\"humidity\":\"%.1f\",", ts, t / 10, h / 10
    printf "\"illuminance\":\"%d\",\"voltage\":\"%.1f\"}", l, v / 10
  }'
}

# Waits until fieldrtu has ended; its exit status in RC.
wait_exit() {  # SECONDS
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    if [ -f "$D/fieldrtu.rc" ]; then
      RC=$(cat "$D/fieldrtu.rc")
      return 0
    fi
    sleep 0.1
  done
  fail "fieldrtu did not end within $1 s"
}

# The station's fieldrtu as the host sees it (empty when it does not run).
station_pid() {
  local np
  np=$(cat "$D/fieldrtu.nsenter.pid" 2>/dev/null) || return 0
  tr -d ' ' <"/proc/$np/task/$np/children" 2>/dev/null | head -c 32
}

# CPU time the process PID has used, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Processes in the station namespace other than the world's own (its init and
# sleep, the modem simulator, this query): what fieldrtu left behind.
station_leftovers() {
  "$SIB" station "$D" ps -e -o pid=,comm= | awk '$1 != 1 && $2 !~ /^(sh|sleep|modem_sim|ps|nsenter)$/'
}

# Checks that fieldrtu stopped in order: status 0, "程序退出" as the last log
# line, no lock file, nothing of its own left running in the station.
expect_ordered_stop() {  # WHAT
  wait_exit 60
  [ "$RC" = 0 ] || fail "$1: exit status $RC"
  local last
  last=$(grep -av '^[[:space:]]*$' "$LOG" | tail -n 1)
  case "$last" in *"程序退出") ;; *) fail "$1: last log line: $last" ;; esac
  [ ! -e "$D/station/status/fieldrtu.lock" ] || fail "$1: the lock file is still there"
  local left
  left=$(station_leftovers)
  [ -z "$left" ] || fail "$1: processes left in the station: $(echo $left)"
}

# ---- Upgrades under the service loop (SIB_SERVICE=1) ----

CALL_ID=100  # the stand-in numbers its calls from 100

# Packs PROGRAM as the station's program, serves it, calls upgradeApp and
# waits for the answer; the answer in ANSWER.
upgrade_with() {  # PROGRAM NAME
  rm -rf "$D/pkgsrc"
  mkdir -p "$D/pkgsrc" "$D/carrier/ftphome/upgrade"
  cp "$1" "$D/pkgsrc/fieldrtu"
  "${MAKE_UPGRADE_PACKAGE:?}" "$D/pkgsrc" "$D/carrier/ftphome/upgrade/$2.tar.gz" \
    "ftp://stationftp:ftppass@192.168.77.1/upgrade/" >"$D/upgrade.out" || fail "the package maker failed for $2"
  chmod -R a+rX "$D/carrier/ftphome/upgrade"
  local params
  params=$(tail -n 1 "$D/upgrade.out" | sed -n 's/.*"params":\({[^}]*}\).*/\1/p')
  [ -n "$params" ] || fail "no request printed: $(tail -n 1 "$D/upgrade.out")"
  "$SIB" call "$D" "$DUI" upgradeApp "$params"
  wait_re "$D/mgmt.out" " answer .*\"id\":$CALL_ID}$" 120
  ANSWER=$(grep -a " answer .*\"id\":$CALL_ID}$" "$D/mgmt.out" | tail -n 1 | sed 's/^.* answer //')
  CALL_ID=$((CALL_ID + 1))
}

# The running fieldrtu under the service loop (a child of the loop we started).
program_pid() { pgrep -P "$(station_pid)" -x fieldrtu || true; }

# Ends the running program (SIG, default TERM); the loop starts it again.
restart_program() {  # [SIG]
  local pid
  pid=$(program_pid)
  [ -n "$pid" ] || fail "fieldrtu does not run under the service loop"
  kill -"${1:-TERM}" "$pid"
}

# The upgrade record's field.
record_field() { sed -n "s/^$1=//p" "$D/station/var/upgrade-state" 2>/dev/null; }

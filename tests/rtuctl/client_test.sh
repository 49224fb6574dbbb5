#!/usr/bin/env bash
# rtuctl's one-line answers when there is no station to talk to: none at the
# socket, one that never answers (2 s), one of another version; and check-config
# without a station.
set -uo pipefail
RTUCTL=${1:?rtuctl}
t=$(mktemp -d /tmp/rtuctl-client.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$t"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# run WANT_STATUS WANT_TEXT ARGS..: rtuctl's status and its one line on stderr.
run() {
  local want=$1 text=$2 out rc
  shift 2
  out=$("$RTUCTL" "$@" 2>&1)
  rc=$?
  [ "$rc" = "$want" ] || fail "rtuctl $*: status $rc, want $want ($out)"
  case "$out" in *"$text"*) ;; *) fail "rtuctl $*: \"$out\" lacks \"$text\"" ;; esac
  [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "rtuctl $*: more than one line: $out"
}

# listen NAME SHELL_COMMAND: a stand-in at $t/NAME.sock; returns once it listens.
listen() {
  socat "UNIX-LISTEN:$t/$1.sock,fork" "SYSTEM:$2" &
  pids+=($!)
  local i
  for ((i = 0; i < 100; i++)); do [ -S "$t/$1.sock" ] && return; sleep 0.05; done
  fail "socat did not listen"
}

run 3 "the station is not running" -s "$t/none.sock" status
listen silent "cat >/dev/null"
start=$(date +%s%N)
run 3 "the station did not answer within 2000 ms" -s "$t/silent.sock" status
elapsed=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed" -lt 10000 ] || fail "the silent station held rtuctl for $elapsed ms"
# (socat takes commas in its addresses for its own, so the answers come from files)
echo '{"ok":true,"version":"0.0.0.1","status":{}}' >"$t/other.reply"
listen other "read l; cat $t/other.reply"
run 3 "the station runs version 0.0.0.1, this rtuctl is" -s "$t/other.sock" status
listen garbage "read l; echo 'HTTP/1.0 400 Bad Request'"
run 3 "not one this rtuctl understands" -s "$t/garbage.sock" log -n 5
run 2 "status takes only --json" status --bogus

mkdir "$t/cfg"
out=$("$RTUCTL" check-config "$t/cfg")
[ $? = 1 ] || fail "check-config of an empty directory: status 0"
case "$out" in *"config.ini: cannot be read"*"the station will NOT start"*) ;; *) fail "check-config: $out" ;; esac
cp "$(dirname "$0")/../../config/"*.ini "$t/cfg/"
# The shipped example starts a station that cannot work until its placeholders go.
out=$("$RTUCTL" check-config "$t/cfg")
[ $? = 1 ] || fail "check-config of the shipped files: status 0 ($out)"
case "$out" in *"error:   config.ini:"*"is still the example's placeholder"*"the station will start, but will not work"*) ;;
  *) fail "check-config of the shipped files: $out" ;; esac
sed -i 's/broker.example.net/broker.field.lan/; s/ftp.example.net/ftp.field.lan/; s/replace-me/pw-7f3a/' "$t/cfg/config.ini"
out=$("$RTUCTL" check-config "$t/cfg") || fail "check-config of the filled-in files: $out"
case "$out" in *"nothing to report"*) ;; *) fail "check-config of the filled-in files: $out" ;; esac
echo "passed"

#!/bin/sh
# Runs the station binary the way the field does: options, start, a second
# instance, and a stop by SIGTERM. The binary only ever runs inside private
# user, mount, PID and network namespaces made here.
# Usage: station_process_test.sh <fieldrtu binary>
set -eu
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
D=$(mktemp -d /tmp/fieldrtu-process.XXXXXX)
trap 'rm -rf "$D"' EXIT INT TERM
mkdir -p "$D/app/config"
cp "$bin" "$D/app/fieldrtu"
cat >"$D/app/config/config.ini" <<'EOF'
[Log]
Level = info
Target = file
EOF
timeout -s KILL 120 unshare --user --map-root-user --mount --pid --net --fork --kill-child --mount-proc \
  --propagation private sh "$here/station_process_inner.sh" "$D"

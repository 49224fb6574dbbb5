#!/bin/bash
# The host's command channel (virtio-serial port "ctl"): one line per command,
# "ID BASE64-SCRIPT"; the answer is the script's output as one base64 line,
# then "@@done ID STATUS".
port=/dev/virtio-ports/ctl
while :; do
  if ! exec 3<>"$port"; then sleep 1; continue; fi
  while IFS= read -r line <&3; do
    id=${line%% *}
    printf '%s' "${line#* }" | base64 -d >/run/ctl.script 2>/dev/null || continue
    bash /run/ctl.script </dev/null >/run/ctl.out 2>&1
    rc=$?
    { base64 -w0 /run/ctl.out; echo; echo "@@done $id $rc"; } >&3
  done
  exec 3<&-
  sleep 0.2
done

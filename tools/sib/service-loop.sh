#!/bin/sh
# The station's service loop in the station-in-a-box, as systemd (Restart=always
# with ExecStartPre=) or the init script run it on a board: the upgrade guard,
# then the program, and again a second after it ends, until a SIGTERM.
#   service-loop.sh PROGRAM [ARG..]   (run in the station's directory)
stop=0
child=
trap 'stop=1; [ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM
while [ "$stop" = 0 ]; do
  ./fieldrtu-guard "$PWD"
  "$@" &
  child=$!
  wait "$child"
  rc=$?
  # A trapped signal ends the wait early: wait again until the program is gone.
  while kill -0 "$child" 2>/dev/null; do
    wait "$child"
    rc=$?
  done
  child=
  echo "service: fieldrtu ended with status $rc"
  [ "$stop" = 0 ] && sleep 1
done
exit 0

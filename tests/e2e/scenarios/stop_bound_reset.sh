# The stop during a modem reset (see stop_bound), in a world of its own: the
# reset follows a minute's outage.
STOP_CASES=reset
. "$HERE/scenarios/stop_bound.sh"

# Eight minutes on the "lte" link with a 20 s blackout every 2 minutes: each
# blackout ends the session, the station is logged in again within 3 s of the
# link's return, and no photo is lost.
. "$HERE/link_lib.sh"
link_run lte "${LINK_MINUTES:-8}" 20

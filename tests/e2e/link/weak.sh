# Ten minutes on the "weak" link: samples and getMCUParams every 30 s, a 336 kB
# takephoto every 60 s: no session lost, every call answered, photos beyond
# the bound answered busy at once, no photo reported failed that the server
# holds whole, every photo whole on the server or waiting in cam_img.
. "$HERE/link_lib.sh"
link_run weak "${LINK_MINUTES:-10}"

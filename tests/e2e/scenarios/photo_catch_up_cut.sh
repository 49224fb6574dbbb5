# A photo left in cam_img goes up with the catch-up after the login although its
# data connection is cut on the way: it arrives whole on the carrier's server and
# the local file goes; a file that is no photo (.JPG) stays. What a power cut
# leaves of a photo (empty, or cut short) never goes up: it is set aside with a
# warning and counted in rtuctl status.
world_up
photo=2025-03-07_14-05-09.042.jpg
# A whole JPEG as far as the catch-up looks: start marker, data, end marker.
{ printf '\377\330'; head -c 3000000 /dev/urandom; printf '\377\331'; } >"$D/photo.orig"
cp "$D/photo.orig" "$D/station/cam_img/$photo"
echo keep >"$D/station/cam_img/2025-03-07_14-05-10.000.JPG"
: >"$D/station/cam_img/2025-03-07_14-00-00.000.jpg"
head -c 20000 "$D/photo.orig" >"$D/station/cam_img/2025-03-07_14-00-01.000.jpg"
"$SIB" ftp "$D" "cut 1000000"
wait_for "$D/ftp_proxy.out" "ok cut 1000000" 10
start_and_login
wait_for "$LOG" "[Reporter] 拍照补录上传任务结束, 本次共上传1张照片" 90
wait_for "$D/ftp_proxy.out" "cut data connection after 1000000 bytes" 1
grep -aqE "REST [0-9]+" "$LOG" "$D/carrier/vsftpd.log" || fail "the upload did not resume"
cmp -s "$D/photo.orig" "$D/carrier/ftphome/$DUI/$photo" || fail "the server's copy differs from the photo"
[ ! -e "$D/station/cam_img/$photo" ] || fail "the uploaded photo is still in cam_img"
[ -e "$D/station/cam_img/2025-03-07_14-05-10.000.JPG" ] || fail "the .JPG file was touched"
for n in 2025-03-07_14-00-00.000 2025-03-07_14-00-01.000; do
  [ -e "$D/station/cam_img/$n.jpg.bad" ] && [ ! -e "$D/station/cam_img/$n.jpg" ] || fail "$n.jpg was not set aside"
  [ ! -e "$D/carrier/ftphome/$DUI/$n.jpg" ] || fail "$n.jpg went up"
done
grep -aqF "photo file \"$D/station/cam_img/2025-03-07_14-00-00.000.jpg\" is no whole JPEG (empty): not uploaded" "$LOG" ||
  fail "no warning for the empty photo"
grep -aqF "2025-03-07_14-00-01.000.jpg\" is no whole JPEG (no end marker)" "$LOG" || fail "no warning for the cut photo"
aside=$("$SIB" station "$D" "$D/station/rtuctl" status --json | jq -r .status.photos.setAside) || fail "rtuctl status"
[ "$aside" = 2 ] || fail "rtuctl status counts $aside photos set aside, want 2"

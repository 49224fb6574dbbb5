# A photo left in cam_img goes up with the catch-up after the login although its
# data connection is cut on the way: it arrives whole on the carrier's server and
# the local file goes; a file that is no photo (.JPG) stays.
world_up
photo=2025-03-07_14-05-09.042.jpg
head -c 3000000 /dev/urandom >"$D/photo.orig"
cp "$D/photo.orig" "$D/station/cam_img/$photo"
echo keep >"$D/station/cam_img/2025-03-07_14-05-10.000.JPG"
"$SIB" ftp "$D" "cut 1000000"
wait_for "$D/ftp_proxy.out" "ok cut 1000000" 10
start_and_login
wait_for "$LOG" "[Reporter] 拍照补录上传任务结束, 本次共上传1张照片" 90
wait_for "$D/ftp_proxy.out" "cut data connection after 1000000 bytes" 1
grep -aqE "REST [0-9]+" "$LOG" "$D/carrier/vsftpd.log" || fail "the upload did not resume"
cmp -s "$D/photo.orig" "$D/carrier/ftphome/$DUI/$photo" || fail "the server's copy differs from the photo"
[ ! -e "$D/station/cam_img/$photo" ] || fail "the uploaded photo is still in cam_img"
[ -e "$D/station/cam_img/2025-03-07_14-05-10.000.JPG" ] || fail "the .JPG file was touched"

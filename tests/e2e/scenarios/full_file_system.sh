# The log and photo directories sit on file systems that are full. The station
# keeps its links (MCU polls, samples to the server, remote calls), reports the
# log lines it cannot write, loses none of the photos already on disk, and once
# there is room again it logs and takes photos as before.
world_up
S=$D/station
in_station() { "$SIB" station "$D" "$@"; }
# Small file systems of their own, seen only inside the station.
in_station mount -t tmpfs -o size=256k sibfulllog "$S/log" || fail "cannot mount the log file system"
in_station mount -t tmpfs -o size=1m sibfullimg "$S/cam_img" || fail "cannot mount the photo file system"
# Two photos from before, waiting for the catch-up; the FTP server refuses the
# login for now, so they stay.
for n in 2020-01-01_00-00-00.000 2020-01-01_00-00-01.000; do
  in_station sh -c 'printf "\377\330" >"$1"; head -c 30000 /dev/urandom >>"$1"; printf "\377\331" >>"$1"' sh "$S/cam_img/$n.jpg"
done
sums=$(in_station sh -c 'cd "$1" && md5sum *.jpg' sh "$S/cam_img")
"$SIB" ftp "$D" "always answer PASS 530 Login incorrect."
wait_for "$D/ftp_proxy.out" "ok always answer PASS" 10
# Fill both (the fillers are no photos: never uploaded, never deleted).
in_station sh -c 'dd if=/dev/zero of="$1/zz-filler" bs=4k 2>/dev/null; dd if=/dev/zero of="$2/zz-filler" bs=4k 2>/dev/null; true' sh "$S/cam_img" "$S/log"
in_station df "$S/log" "$S/cam_img" | tail -n 2
station_start
mosq=$D/carrier/mosq/mosquitto.log
wait_re "$mosq" '/tarq/kiv-lo/device/rpc/[0-9]{14}/request \(QoS 1\)' 90
DUI=$(grep -aoE '/tarq/kiv-lo/device/rpc/[0-9]{14}/request' "$mosq" | head -n 1 | cut -d/ -f6)
say "logged in as $DUI with nowhere to log"
wait_for "$D/fieldrtu.out" "Failed to write to log" 10

# The links work.
polls=$(count_in "$D/mcu_sim.log" "poll answered 00000001")
"$SIB" mcu "$D" now
wait_payload "/tarq/kiv-lo/notify/$DUI/envDataNow" 30
wait_count "$D/mcu_sim.log" "poll answered 00000001" $((polls + 2)) 20
# A photo has no room: the call fails, the photos on disk stay as they were.
"$SIB" call "$D" "$DUI" takephoto
wait_re "$D/mgmt.out" 'answer \{"jsonrpc":"2.0","error":' 120
[ "$(in_station sh -c 'cd "$1" && md5sum *.jpg' sh "$S/cam_img" | grep -F -c -f <(echo "$sums"))" -eq 2 ] ||
  fail "a photo already on disk changed or went"
pid=$(station_pid)
[ -n "$pid" ] || fail "fieldrtu ended"

# Room again, and the FTP server takes logins again.
in_station rm -f "$S/log/zz-filler" "$S/cam_img/zz-filler"
"$SIB" ftp "$D" clear
"$SIB" call "$D" "$DUI" takephoto
wait_re "$D/mgmt.out" 'answer \{"jsonrpc":"2.0","result":\{"filename":"' 120
in_station grep -aqF "[Reporter] 照片文件上传成功" "$S/log/fieldrtu.log" ||
  fail "the log takes no lines again after room was made"
# The next login's catch-up sends the old photos, unchanged.
"$SIB" broker-restart "$D"
for n in 2020-01-01_00-00-00.000 2020-01-01_00-00-01.000; do
  for ((i = 0; i < 600; i++)); do [ -f "$D/carrier/ftphome/$DUI/$n.jpg" ] && ! in_station test -e "$S/cam_img/$n.jpg" && break; sleep 0.1; done
  sum=$(md5sum <"$D/carrier/ftphome/$DUI/$n.jpg" 2>/dev/null | cut -d' ' -f1)
  echo "$sums" | grep -qF "$sum  $n.jpg" || fail "$n.jpg did not reach the server whole"
done

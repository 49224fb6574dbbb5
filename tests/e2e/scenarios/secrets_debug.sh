# At debug level, with the broker reached over TLS, no configured password shows
# anywhere the station writes or runs: not in its log, not on its console, not
# on the command line of any process in its namespace. The calls that carry a
# password in an upgrade URL, one of them refused by the server, are included.
world_up SIB_TLS=1
sed -i 's/^Target = file$/Target = all/' "$D/station/config/config.ini"
grep -q '^Level = debug$' "$D/station/config/config.ini" || fail "the world's log level is not debug"

# Every process of the station's namespace, sampled until the end of the run.
(
  while [ ! -e "$D/ps.stop" ]; do
    "$SIB" station "$D" sh -c 'for f in /proc/[0-9]*/cmdline; do tr "\0" " " <"$f"; echo; done' \
      >>"$D/ps.out" 2>/dev/null
    sleep 0.2
  done
) &
sampler=$!

start_and_login
wait_re "$D/carrier/mosq/mosquitto.log" 'New connection from 192\.168\.77\.[0-9]+:[0-9]+ on port 8883' 5

"$SIB" call "$D" "$DUI" takephoto
wait_re "$D/mgmt.out" 'answer \{"jsonrpc":"2.0","result":\{"filename":"'"$DUI"'/[^"]+"\},"id":100\}' 90

mkdir -p "$D/pkgsrc" "$D/carrier/ftphome/pkg"
echo "upgraded notes" >"$D/pkgsrc/notes.txt"
tar -czf "$D/carrier/ftphome/pkg/up.tar.gz" -C "$D/pkgsrc" notes.txt
chmod -R a+rX "$D/carrier/ftphome/pkg"
md5=$(md5sum "$D/carrier/ftphome/pkg/up.tar.gz" | cut -d' ' -f1)
"$SIB" call "$D" "$DUI" upgradeApp '{"url":"ftp://stationftp:ftppass@192.168.77.1/pkg/up.tar.gz","md5":"'"$md5"'"}'
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","result":"Success","id":101}' 120
# A password the server refuses goes through the error paths too.
"$SIB" call "$D" "$DUI" upgradeApp '{"url":"ftp://stationftp:Wr0ng-S3cret@192.168.77.1/pkg/up.tar.gz","md5":"'"$md5"'"}'
wait_re "$D/mgmt.out" '"error":\{[^}]*\},"id":102\}' 120

"$SIB" stop "$D" TERM || fail "fieldrtu did not end after SIGTERM"
wait_exit 60
touch "$D/ps.stop"
wait "$sampler"

grep -aq 'fieldrtu' "$D/ps.out" || fail "the process list was not captured"
[ -s "$D/fieldrtu.out" ] || fail "nothing on the console"
for pw in mqttpass ftppass Wr0ng-S3cret; do
  for f in "$D"/station/log/* "$D/fieldrtu.out" "$D/ps.out"; do
    n=$(zgrep -aF -c -- "$pw" "$f" 2>/dev/null || true)
    [ "${n:-0}" -eq 0 ] || fail "the password $pw is in ${f#"$D"/} ($n lines)"
  done
done

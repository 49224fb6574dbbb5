# The remote calls that go through the carrier's FTP server: "takephoto" leaves
# the photo there under the DUI; "upgradeApp" downloads a package from there
# and replaces a file in the station's directory; an unsafe package is refused.
world_up
start_and_login

"$SIB" call "$D" "$DUI" takephoto
wait_re "$D/mgmt.out" 'answer \{"jsonrpc":"2.0","result":\{"filename":"'"$DUI"'/[^"]+"\},"id":100\}' 90
name=$(grep -aoE '"filename":"[^"]+"' "$D/mgmt.out" | tail -n 1 | sed 's/^"filename":"//; s/"$//')
[ -s "$D/carrier/ftphome/$name" ] || fail "the photo $name is not on the FTP server"

# A package from the FTP server replaces a file; its checksum in capitals matches.
mkdir -p "$D/pkgsrc" "$D/carrier/ftphome/pkg"
echo "old notes" >"$D/station/notes.txt"
echo "upgraded notes" >"$D/pkgsrc/notes.txt"
tar -czf "$D/carrier/ftphome/pkg/fieldrtu-upgrade.tar.gz" -C "$D/pkgsrc" notes.txt
chmod -R a+rX "$D/carrier/ftphome/pkg"
md5=$(md5sum "$D/carrier/ftphome/pkg/fieldrtu-upgrade.tar.gz" | cut -d' ' -f1 | tr a-f A-F)
"$SIB" call "$D" "$DUI" upgradeApp '{"url":"FTP://stationftp:ftppass@192.168.77.1/pkg/fieldrtu-upgrade.tar.gz","md5":"'"$md5"'"}'
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","result":"Success","id":101}' 120
[ "$(cat "$D/station/notes.txt")" = "upgraded notes" ] || fail "notes.txt was not replaced"
[ ! -e "$D/station/var/fieldrtu-upgrade.tar.gz" ] || fail "the package was not deleted"
wait_for "$LOG" '"url":"FTP://stationftp:xxxxx@192.168.77.1/pkg/fieldrtu-upgrade.tar.gz"' 5
[ "$(count_in "$LOG" ftppass)" -eq 0 ] || fail "the FTP password is in the log"

# A package with a link out of the station's directory is refused whole.
ln -s /tmp "$D/pkgsrc/escape"
echo "never" >"$D/pkgsrc/more.txt"
tar -czf "$D/carrier/ftphome/pkg/evil.tar.gz" -C "$D/pkgsrc" more.txt escape
chmod a+r "$D/carrier/ftphome/pkg/evil.tar.gz"
md5=$(md5sum "$D/carrier/ftphome/pkg/evil.tar.gz" | cut -d' ' -f1)
"$SIB" call "$D" "$DUI" upgradeApp '{"url":"ftp://stationftp:ftppass@192.168.77.1/pkg/evil.tar.gz","md5":"'"$md5"'"}'
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","error":{"code":-32001,"message":"解压升级包失败"},"id":102}' 120
[ ! -e "$D/station/more.txt" ] && [ ! -e "$D/station/escape" ] || fail "a refused package left files behind"
[ ! -e "$D/station/var/evil.tar.gz" ] || fail "the refused package was not deleted"

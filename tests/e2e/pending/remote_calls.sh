# Remote calls from the stand-in are answered: position, schedule, a request for
# the current sample (which then arrives as envDataNow) and a reboot (the fake).
world_up
start_and_login
"$SIB" call "$D" "$DUI" getMCUParams
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","result":{"version":"1.0.0.3","ctrlMode":"1","lightDuration":"10","startHour":"6","endHour":"20","takePhotoIntervalMinutes":"60"},"id":100}' 30
wait_payload "/tarq/kiv-lo/notify/$DUI/location" 60
"$SIB" call "$D" "$DUI" getLocation
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","result":{"lat":"31.123456","lon":"121.654321"},"id":101}' 30
"$SIB" call "$D" "$DUI" getCurrentEnvData
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","result":"Success","id":102}' 30
wait_payload "/tarq/kiv-lo/notify/$DUI/envDataNow" 30
"$SIB" call "$D" "$DUI" noSuchMethod
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":103}' 30
"$SIB" call "$D" "$DUI" reboot
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","result":"Success","id":104}' 30
grep -q " reboot" "$D/reboot.log" || fail "the reboot command did not run"

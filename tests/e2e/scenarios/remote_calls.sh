# Remote calls from the stand-in are answered: position, schedule read and
# write, a request for the current sample (which then arrives as envDataNow),
# an unknown method and a reboot (the station's fake).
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

# A new schedule is stored, reported at once, and read by the MCU at its next query.
"$SIB" call "$D" "$DUI" setMCUParams '{"version":"2.1.0.9","ctrlMode":"2","lightDuration":"15","startHour":"5","endHour":"22","takePhotoIntervalMinutes":"30"}'
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","result":"Success","id":104}' 30
wait_for "$D/mgmt.out" "/tarq/kiv-lo/notify/$DUI/mcuParams {\"imei\": \"$IMEI\", \"version\": \"2.1.0.9\", \"ctrlMode\": \"2\", \"lightDuration\": \"15\", \"startHour\": \"5\", \"endHour\": \"22\", \"takePhotoIntervalMinutes\": \"30\"}" 30
"$SIB" mcu "$D" params
wait_for "$D/mcu_sim.log" "params answered version 2.1.0.9 mode 2 light 15 hours 5-22 photo 30 min" 15
"$SIB" call "$D" "$DUI" setMCUParams '{"version":"1.0.0","ctrlMode":"2","lightDuration":"15","startHour":"5","endHour":"22","takePhotoIntervalMinutes":"30"}'
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","error":{"code":-32000,"message":"Custom error: invalid params"},"id":105}' 30

"$SIB" call "$D" "$DUI" reboot
wait_for "$D/mgmt.out" 'answer {"jsonrpc":"2.0","result":"Success","id":106}' 30
grep -q " reboot" "$D/reboot.log" || fail "the reboot command did not run"

# By hand "sib call" waits and prints its own call's answer, also behind a call
# sent without waiting; for a DUI nobody answers it says so after 30 s.
SIB_CALL_WAIT=0 "$SIB" call "$D" "$DUI" getMCUParams
got=$(SIB_CALL_WAIT=1 "$SIB" call "$D" "$DUI" getLocation) || fail "sib call printed no answer"
[ "$got" = '{"jsonrpc":"2.0","result":{"lat":"31.123456","lon":"121.654321"},"id":108}' ] ||
  fail "sib call printed: $got"
if got=$(SIB_CALL_WAIT=1 "$SIB" call "$D" 10000000000000 getLocation 2>&1); then fail "sib call: an answer for no station: $got"; fi
[ "$got" = "sib: no answer within 30 s: is the DUI right?" ] || fail "sib call without an answer said: $got"

# The whole-station figures, sourced by scripts/bench once the world is up and
# the station logged in: each bench_NAME drives the world, and what it collects
# goes to proc_sample, mqtt_latency or ftp_bench, which print the rows.
# Uses scripts/bench's B OUT SIB BROKER PS D LOG PID DUI, Q, say, run, broken
# and the world helpers (station_pid, since, count, more, within, wait_log,
# start_station, set_log).
bench_idle() {  # the station and the polling floors side by side, each in a session of its own
  local secs fp lp; secs=$(Q 10 60)
  say "idle cost: $secs s logged in without traffic, beside the polling floor"; sleep 3
  setsid -w "$SIB" station "$D" "$B/bench/station/poll_floor" "$secs" /dev/ttymxc2 /dev/ttymxc6 >"$OUT/idle_floor.json" 2>&1 & fp=$!
  setsid -w "$SIB" station "$D" "$B/bench/station/lib_floor" "$secs" "$BROKER" station mqttpass >"$OUT/idle_libs.json" 2>&1 & lp=$!
  "$PS" snap "$PID" >"$OUT/idle.0"; sleep "$secs"; "$PS" snap "$PID" >"$OUT/idle.1"
  wait $fp && wait $lp || { broken "idle cost" "a floor failed: $(cat "$OUT"/idle_*.json)"; return; }
  run idle "$PS" rows idle secs="$secs" s0=@"$OUT/idle.0" s1=@"$OUT/idle.1" floor=@"$OUT/idle_floor.json" libs=@"$OUT/idle_libs.json"
}

# Bare Paho and the station in alternating chunks, the station's receive threads
# at the board's priority and at the world's; the MCU simulator numbers the samples.
bench_latency() {
  local total chunks gap=20 c mode done0 from sp rx modes=(board world)
  total=$(Q 200 2000) chunks=$(Q 2 4); local per=$((total / chunks)) L=$OUT/latency topic="/tarq/kiv-lo/notify/$DUI/envDataNow"
  mapfile -t rx < <("$PS" busy "$PID")
  say "sample latency: $total samples each, bare Paho and the station (${#rx[@]} receive threads), $chunks chunks"
  if [ ${#rx[@]} -eq 0 ] || ! "$PS" priority board "${rx[@]}"; then
    say "the receive threads (${rx[*]:-none found}) cannot have round-robin priority here"; modes=(world)
  fi
  "$SIB" carrier "$D" "$B/bench/station/mqtt_latency" sub "$BROKER" station mqttpass "$topic" 5 >"$L/received" 2>"$L/sub.err" & sp=$!
  within 10 grep -q ready "$L/received" || true
  from=$(log_size)
  for ((c = 0; c < chunks; c++)); do
    "$SIB" station "$D" "$B/bench/station/mqtt_latency" pub "$BROKER" station mqttpass "$topic" \
      $((10000000 + c * per)) "$per" "$gap" >>"$L/baseline.sent" 2>>"$L/pub.err" ||
      { broken "sample latency" "the baseline publisher failed"; kill $sp 2>/dev/null; return; }
    for mode in "${modes[@]}"; do  # even chunks of per samples are the board's, odd ones the world's
      "$PS" priority "$mode" "${rx[@]}" || true
      done0=$(count 'nows done' "$D/mcu_sim.log")
      "$SIB" mcu "$D" "nows:$per,$gap"
      sleep "$((per * gap / 1000))"  # asleep while the samples flow: the checks would fork beside the station
      EVERY=0.1 within 60 more 'nows done' "$D/mcu_sim.log" "$done0" || true
    done
  done
  wait $sp || true
  run latency "$B/bench/station/mqtt_latency" rows "$L/received" "$L/baseline.sent" "$L/station.sent" \
    "$per" $((${#modes[@]} == 2)) "$(since "$from" | grep -acF 'OneEnvData 通道满' || true)"
}

# Groups of 24 samples every 10 ms while proc_sample watches the RSS and the log
# directory; sets MCU_LINE to the simulator's report.
run_groups() {  # SECONDS NAME
  local done0 wp; done0=$(count 'groups done' "$D/mcu_sim.log")
  "$PS" watch "$PID" "$D/station/log" $(($1 / 10 + 1)) >"$OUT/$2.watch" & wp=$!
  "$SIB" mcu "$D" "groups:$(($1 * 100)),10"
  EVERY=0.5 within $(($1 * 3 + 30)) more 'groups done' "$D/mcu_sim.log" "$done0" || { kill $wp; return 1; }
  kill -TERM $wp && wait $wp
  MCU_LINE=$(grep -a 'groups done' "$D/mcu_sim.log" | tail -n 1)
}

bench_groups() {  # every group is published or dropped by the channel rule (with a warning)
  local secs pub0 from pub drop sent=0
  secs=$(Q 10 60) pub0=$(count '/envData24h ' "$D/mgmt.out") from=$(log_size)
  say "growth: a 24-sample group every 10 ms for $secs s"
  run_groups "$secs" groups || { broken "group stream" "the MCU simulator did not finish"; return; }
  [[ $MCU_LINE =~ done:\ ([0-9]+) ]] && sent=${BASH_REMATCH[1]}
  delivered() {  # the last group may still be on its way to the server
    pub=$(($(count '/envData24h ' "$D/mgmt.out") - pub0)) drop=$(since "$from" | grep -acF '丢弃一组老数据: [01]' || true)
    [ $((pub + drop)) -ge "$sent" ]
  }
  EVERY=0.1 within 10 delivered || true
  run groups "$PS" rows groups secs="$secs" watch=@"$OUT/groups.watch" mcu="$MCU_LINE" pub="$pub" drop="$drop"
}

bench_debuglog() {
  local secs; secs=$(Q 10 60)
  say "growth: the log at debug level for $secs s of group traffic (1 MB files, 3 backups)"
  "$SIB" stop "$D" TERM; set_log debug 1 3
  start_station || { broken "debug log" "the station did not log in again"; return; }
  run_groups "$secs" debuglog || { broken "debug log" "the MCU simulator did not finish"; return; }
  run debuglog "$PS" rows debuglog secs="$secs" watch=@"$OUT/debuglog.watch" backups="$(find "$D/station/log" -name '*.log.gz' | wc -l)"
  set_log info 100 3
}

bench_catchup() {  # catch-ups of more and more pending photos, then curl with the same photo
  local counts=(10 100 1000) n i from t0 t1 blob=$OUT/photo.jpg
  [ $QUICK = 1 ] && counts=(10 50)
  { printf '\377\330'; head -c 65532 /dev/urandom; printf '\377\331'; } >"$blob"  # a whole JPEG to the catch-up
  for n in "${counts[@]}"; do
    say "growth: catch-up of $n pending photos (64 KiB each)"
    "$SIB" stop "$D" TERM
    for ((i = 0; i < n; i++)); do cp "$blob" "$D/station/cam_img/2025-03-07_$(printf '%02d-%02d-%02d' $((i / 3600)) $((i / 60 % 60)) $((i % 60))).000.jpg"; done
    from=$(log_size); "$SIB" start "$D"
    t0=$(wait_log "$from" "拍照补录上传任务开始" 90) || { broken "catch-up $n" "no catch-up started"; return; }
    t1=$(wait_log "$from" "拍照补录上传任务结束" $((60 + n))) || { broken "catch-up $n" "the catch-up did not end"; return; }
    PID=$(station_pid)
    printf '{"n": %d, "t0": %s, "t1": %s, "left": %d, "proc": %s}\n' "$n" "$t0" "$t1" \
      "$(find "$D/station/cam_img" -name '*.jpg' | wc -l)" "$("$PS" snap "$PID")" >>"$OUT/catchup.jsonl"
  done
  say "baseline: the curl tool uploading the same photo, one session each"
  "$SIB" station "$D" "$B/bench/ftp/ftp_bench" photos "$(Q 20 50)" "$blob" ftp://stationftp:ftppass@192.168.77.1:21 \
    >"$OUT/catchup_curl.json" 2>>"$OUT/catchup.err" || broken "catch-up baseline" "curl failed (see $OUT/catchup.err)"
  run catchup "$PS" rows catchup runs=@"$OUT/catchup.jsonl" curl=@"$OUT/catchup_curl.json"
}

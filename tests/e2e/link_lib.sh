# Steps of the scenarios on an emulated cellular link (tools/sib/sib
# link-profile); sourced after lib.sh.

command -v vde_switch >/dev/null && command -v wirefilter >/dev/null && command -v socat >/dev/null ||
  skip "no link emulator here: vde2's vde_switch and wirefilter, and socat (scripts/install-deps installs them)"

# Remote calls straight to the broker, so that several wait at once (the
# stand-in's own calls go one at a time); their answers, with the time each
# arrived, go to $D/rpc.answers.
rpc_listen() {
  "$SIB" carrier "$D" sh -c 'mosquitto_sub -h 192.168.77.1 -u station -P mqttpass -q 1 \
      -t "/tarq/kiv-lo/device/rpc/$1/response" -F "%U %p" >>"$2" 2>&1 &' sh "$DUI" "$D/rpc.answers"
  : >"$D/rpc.sent"
}

rpc_send() {  # ID METHOD
  echo "$1 $2 $(date +%s.%N)" >>"$D/rpc.sent"
  "$SIB" carrier "$D" mosquitto_pub -h 192.168.77.1 -u station -P mqttpass -q 1 \
    -t "/tarq/kiv-lo/device/rpc/$DUI/request" -m '{"jsonrpc":"2.0","method":"'"$2"'","id":'"$1"'}' ||
    say "could not publish request $1"
}

# The answer to request ID (empty while none came) and how long it took.
rpc_answer() { grep -a "\"id\":$1}" "$D/rpc.answers" 2>/dev/null | head -n 1; }
rpc_seconds() {  # ID: seconds from the request to its answer, empty while none came
  local sent got
  sent=$(awk -v id="$1" '$1 == id { print $3 }' "$D/rpc.sent")
  got=$(rpc_answer "$1" | awk '{ print $1 }')
  [ -n "$sent" ] && [ -n "$got" ] && awk -v a="$sent" -v b="$got" 'BEGIN { printf "%.1f\n", b - a }'
}

# Epoch seconds of a log line's stamp (the world's clock runs in UTC).
stamp_epoch() { date -u -d "$(echo "$1" | sed -E 's/^\[([0-9-]+ [0-9:]+),.*/\1/')" +%s; }

# Seconds logged in between the first login and now, in per cent.
logged_in_percent() {
  local now
  now=$(date +%s)
  grep -aE '\[Reporter\] (登录成功|服务器连接丢失)' "$LOG" | while IFS= read -r line; do
    case "$line" in *登录成功*) echo "in $(stamp_epoch "$line")" ;; *) echo "out $(stamp_epoch "$line")" ;; esac
  done | awk -v now="$now" '
    $1 == "in" && !start { start = $2 }
    $1 == "in" && !on { on = 1; since = $2 }
    $1 == "out" && on { on = 0; total += $2 - since }
    END { if (on) total += now - since; if (!start || now <= start) print 0; else printf "%.0f\n", 100 * total / (now - start) }'
}

# Upload goodputs of the station's photos, kB/s, one a line: each photo's size
# over its upload's time (the size from the server's copy).
photo_goodputs() {
  local line ms path size
  grep -aE '\[Reporter\] 照片文件上传成功, 用时: [0-9]+毫秒, 本地文件: ' "$LOG" | while IFS= read -r line; do
    ms=$(echo "$line" | sed -E 's/.*用时: ([0-9]+)毫秒.*/\1/')
    path=$(echo "$line" | sed -E 's/.*本地文件: "([^"]+)".*/\1/')
    size=$(stat -c %s "$D/carrier/ftphome/$DUI/$(basename "$path")" 2>/dev/null) || continue
    awk -v s="$size" -v ms="$ms" 'BEGIN { if (ms > 0) printf "%.2f\n", s / 1024 / (ms / 1000) }'
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }

# A photo the station reported failed whose server copy is whole: the fault
# this run must not show. Prints one line per such photo.
failed_but_whole() {
  local path name
  grep -aE '\[Reporter\] 照片文件"[^"]+"上传失败: ' "$LOG" | sed -E 's/.*照片文件"([^"]+)"上传失败.*/\1/' |
    while IFS= read -r path; do
      name=$(basename "$path")
      # Still waiting locally with the same length as the server's: whole there.
      if [ -f "$D/station/cam_img/$name" ] && [ -f "$D/carrier/ftphome/$DUI/$name" ] &&
         cmp -s "$D/station/cam_img/$name" "$D/carrier/ftphome/$DUI/$name"; then
        echo "$name"
      fi
    done
}

# Every photo the camera made is whole on the server or waits in cam_img.
photos_lost() {
  local path name n=0
  for path in $(grep -aoE '拍照完成, 输出到本地文件: "[^"]+"' "$LOG" | sed -E 's/.*"([^"]+)"/\1/'); do
    name=$(basename "$path")
    [ -f "$D/station/cam_img/$name" ] && continue
    [ -f "$D/carrier/ftphome/$DUI/$name" ] && continue
    n=$((n + 1))
  done
  echo $n
}

# One row of the README's cellular-link table, kept where the run's results go.
link_row() {  # PROFILE WHAT LOSSES PERCENT TAKEPHOTO GOODPUT CURL LOST
  local row="| $1 | $2 | $3 | $4 % | $5 | $6 | $7 | $8 |"
  say "figures: $row"
  if [ -n "${LINK_RESULTS:-}" ]; then
    mkdir -p "$LINK_RESULTS"
    echo "$row" >"$LINK_RESULTS/$NAME.$2.row"
  fi
}

# The curl tool uploading a file of SIZE bytes from the station's namespace over
# the same link: kB/s.
curl_goodput() {  # BYTES
  head -c "$1" /dev/urandom >"$D/curl-upload.bin"
  local t0 t1
  t0=$(date +%s.%N)
  "$SIB" station "$D" curl -sS --ftp-create-dirs -T "$D/curl-upload.bin" \
    "ftp://stationftp:ftppass@192.168.77.1/curl-$(date +%s).bin" || { echo "-"; return; }
  t1=$(date +%s.%N)
  awk -v s="$1" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", s / 1024 / (b - a) }'
}

# The long run on one profile: MINUTES of samples every 30 s, a getMCUParams
# call every 30 s and a 336 kB takephoto every 60 s (with a burst of four more
# once: one runs, two wait, and the photo bound must answer the rest "busy" at once); with BLACKOUT set, a
# link blackout of that many seconds every 2 minutes. Then the checks, and the
# figures as a row of the README's table.
link_run() {  # PROFILE MINUTES [BLACKOUT]
  local profile=$1 minutes=$2 blackout=${3:-} id=100 tick ticks t0 start
  world_up
  "$SIB" link-profile "$D" "$profile" || fail "no link emulator"
  "$SIB" camera "$D" one width=4096 height=3072  # photos of about 336 kB
  start=$(date +%s)
  station_start
  wait_for "$LOG" "[Reporter] 登录成功, 设备DUI: " 300
  DUI=$(grep -aoE '\[Reporter\] 登录成功, 设备DUI: [0-9]{14}' "$LOG" | tail -n 1 | grep -oE '[0-9]{14}$')
  local first_login=$(($(stamp_epoch "$(grep -a -m1 '登录成功' "$LOG")") - start))
  wait_for "$D/carrier/mosq/mosquitto.log" "/tarq/kiv-lo/device/rpc/$DUI/request (QoS 1)" 120
  say "logged in as $DUI after $first_login s on the $profile link"
  rpc_listen
  : >"$D/burst.ids"
  ticks=$((minutes * 2))
  t0=$(date +%s)
  for ((tick = 0; tick < ticks; tick++)); do
    "$SIB" mcu "$D" now
    rpc_send $((id++)) getMCUParams
    if [ $((tick % 2)) = 0 ]; then rpc_send $((id++)) takephoto; fi
    if [ "$tick" = 3 ]; then
      local k
      for k in 1 2 3 4; do echo "$id" >>"$D/burst.ids"; rpc_send $((id++)) takephoto; done
    fi
    if [ -n "$blackout" ] && [ $((tick % 4)) = 1 ]; then
      "$SIB" link-blackout "$D" "$blackout" &
    fi
    while [ $(($(date +%s) - t0)) -lt $(((tick + 1) * 30)) ]; do sleep 0.5; done
  done
  wait
  local sent_last=$id
  say "load over; waiting for the last answers"
  # A call sent while the link was dark goes with the session: a short wait then.
  local left i last=400
  [ -z "$blackout" ] || last=120
  for ((i = 0; i < last; i++)); do
    left=0
    while read -r rid _; do [ -n "$(rpc_answer "$rid")" ] || left=$((left + 1)); done <"$D/rpc.sent"
    [ "$left" = 0 ] && break
    sleep 1
  done

  # The figures.
  local losses logged photo_times goodput curl lost busy answered_busy
  losses=$(count_in "$LOG" "[Reporter] 服务器连接丢失: ")
  logged=$(logged_in_percent)
  photo_times=$(while read -r rid m _; do
    [ "$m" = takephoto ] && rpc_answer "$rid" | grep -q '"filename"' && rpc_seconds "$rid"
  done <"$D/rpc.sent" | sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%s-%s s (%d)", v[1], v[NR], NR; else print "-" }')
  goodput=$(photo_goodputs | median)
  curl=$(curl_goodput 337499)
  lost=$(photos_lost)
  # LINK_WHAT: "before" for a run of an earlier program (SIB_STATION_BUILD).
  link_row "$profile${blackout:+, ${blackout} s blackout every 2 min}" "${LINK_WHAT:-after}" "$losses" "$logged" \
    "$photo_times" "$goodput" "$curl" "$lost"

  # The checks.
  local problems=()
  if [ -z "$blackout" ]; then
    [ "$losses" = 0 ] || problems+=("$losses session losses")
    [ "$(count_in "$LOG" "[Reporter] 登录成功, 设备DUI: ")" = 1 ] || problems+=("more than one login line")
  else
    # Each blackout ends the session; the login follows within 3 s of the link's return.
    local back relogin
    for back in $(awk '$2 == "back" { print int($1) }' "$D/wf/events"); do
      relogin=$(grep -a '\[Reporter\] 登录成功, 设备DUI: ' "$LOG" | while IFS= read -r l; do
        e=$(stamp_epoch "$l"); [ "$e" -ge "$back" ] && { echo "$e"; break; }; done)
      if [ -z "$relogin" ] || [ $((relogin - back)) -gt 3 ]; then
        problems+=("no login within 3 s of the link's return at $back (${relogin:-none})")
      fi
    done
  fi
  while read -r rid m _; do
    local a; a=$(rpc_answer "$rid")
    if [ -z "$a" ]; then
      # Without blackouts every call is answered; a call sent while the link
      # was dark may be dropped with the session.
      [ -n "$blackout" ] || problems+=("$m $rid: no answer")
      continue
    fi
    case "$a" in *'"message":"Custom error: busy"'*)
      s=$(rpc_seconds "$rid")
      awk -v s="$s" 'BEGIN { exit !(s > 15) }' && problems+=("$m $rid: busy only after $s s")
      ;;
    esac
  done <"$D/rpc.sent"
  answered_busy=0
  while read -r rid; do rpc_answer "$rid" | grep -q '"message":"Custom error: busy"' && answered_busy=$((answered_busy + 1)); done <"$D/burst.ids"
  [ "$answered_busy" -ge 1 ] || problems+=("no takephoto of the burst was answered busy")
  [ -z "$(failed_but_whole)" ] || problems+=("reported failed though whole on the server: $(failed_but_whole | tr '\n' ' ')")
  [ "$lost" = 0 ] || problems+=("$lost photos neither on the server nor in cam_img")
  if [ ${#problems[@]} -gt 0 ]; then fail "$(printf '%s; ' "${problems[@]}")"; fi
}

# Packages that an outside review made to get around the package check, and
# downloads that took the station's own files or its disk, one after another
# through upgradeApp: each is answered as before (-32001 "解压升级包失败", or
# -32000 for the download), and nothing outside the station's directory, in
# its settings, or of its program changes.
world_up
start_and_login
S=$D/station
in_station() { "$SIB" station "$D" "$@"; }
served=$D/carrier/ftphome/upgrade
mkdir -p "$served" "$D/outside"
echo secret >"$D/outside/secret"
refused='{"jsonrpc":"2.0","error":{"code":-32001,"message":"解压升级包失败"},"id":'
id=100

# Writes the package NAME from a Python list of members: (kind, name, data or
# link target), kind f(ile) d(ir) l(ink) h(ard link); GLOBAL: pax global headers.
package() {  # NAME MEMBERS [GLOBAL]
  python3 - "$served/$1" "$2" "${3:-}" <<'PY'
import ast, io, sys, tarfile
path, members, glob = sys.argv[1], ast.literal_eval(sys.argv[2]), sys.argv[3]
kw = {"format": tarfile.PAX_FORMAT, "pax_headers": ast.literal_eval(glob)} if glob else {}
with tarfile.open(path, "w:gz", **kw) as t:
    for kind, name, data in members:
        ti = tarfile.TarInfo(name)
        ti.mtime = 1700000000
        if kind == "f":
            ti.size = len(data)
            t.addfile(ti, io.BytesIO(data.encode()))
        else:
            ti.type = {"d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE}[kind]
            ti.linkname = data
            t.addfile(ti)
PY
  chmod -R a+rX "$served"
}
# Asks for the package NAME (with its MD5, or MD5); its answer must match the
# pattern WANT followed by the call's id.
call_for() {  # NAME WANT [MD5]
  local md5=${3:-}
  [ -n "$md5" ] || md5=$(md5sum "$served/$1" | cut -d' ' -f1)
  "$SIB" call "$D" "$DUI" upgradeApp '{"url":"ftp://stationftp:ftppass@192.168.77.1/upgrade/'"$1"'","md5":"'"$md5"'"}'
  wait_re "$D/mgmt.out" " answer .*\"id\":$id}$" 60
  local got
  got=$(grep -a " answer .*\"id\":$id}$" "$D/mgmt.out" | tail -n 1 | sed 's/^.* answer //')
  case "$got" in $2$id}) ;; *) fail "$1: answer $got" ;; esac
  id=$((id + 1))
}
program=$(md5sum <"$S/fieldrtu")
unchanged() {  # WHAT
  [ "$(md5sum <"$S/fieldrtu")" = "$program" ] || fail "$1: the program changed"
  [ "$(ls "$D/outside")" = secret ] && [ "$(cat "$D/outside/secret")" = secret ] || fail "$1: written outside"
  [ ! -e "$S/m" ] && [ ! -e "$S/l" ] && [ ! -L "$S/m" ] || fail "$1: a link was left in the station"
  [ ! -e "$S/var/upgrade-staging" ] || fail "$1: the staging directory was left"
  grep -q '^Password = ftppass$' "$S/config/config.ini" || fail "$1: the settings changed"
}

# Outward links the old check let through.
package self-link.tar.gz "[('l','l','.'),('h','l','l'),('l','l/m','../outside')]"
call_for self-link.tar.gz "$refused"; unchanged "self link"
package global.tar.gz "[('l','m','x')]" "{'linkpath':'../outside'}"
call_for global.tar.gz "$refused"; unchanged "pax global header"
wait_for "$LOG" '解压升级包失败: symbolic link "m" to "../outside" leads outside' 5
package delayed.tar.gz "[('d','a/',''),('d','a/b/',''),('l','l','a/b/../b'),('d','l/',''),('l','l/m','../../outside')]"
call_for delayed.tar.gz "$refused"; unchanged "directory over a delayed link"
# A link in the station's directory (an operator's own) is never written through.
ln -s ../outside "$S/m"
package through.tar.gz "[('d','m/',''),('f','m/evil','x'),('h','h','m/secret')]"
call_for through.tar.gz "$refused"
rm "$S/m"; unchanged "through a link in the station"
[ ! -e "$S/h" ] || fail "a file outside was linked into the station"
package settings.tar.gz "[('f','config/config.ini','[MQTTSrv]'),('f','var/inheritDUI.txt','1')]"
call_for settings.tar.gz "$refused"; unchanged "settings in a package"
# One name of 40,000 elements: refused at once.
package deep.tar.gz "[('f','$(printf 'a/%.0s' $(seq 40000))x','x')]"
call_for deep.tar.gz "$refused"; unchanged "deep name"
# Trailing garbage after the gzip stream: tar fails, so the answer and the files agree.
cp "$BUILD/src/fieldrtu" "$D/prog" && mkdir -p "$D/pkgsrc" && cp "$D/prog" "$D/pkgsrc/fieldrtu"
tar -czf "$served/garbage.tar.gz" -C "$D/pkgsrc" fieldrtu && echo trailing >>"$served/garbage.tar.gz"
call_for garbage.tar.gz "$refused"; unchanged "trailing garbage"

# Downloads: never onto the station's own files, never filling its disk.
echo 66714041234565 >"$served/inheritDUI.txt"
chmod a+r "$served/inheritDUI.txt"
call_for inheritDUI.txt '{"jsonrpc":"2.0","error":{"code":-32000,"message":"Custom error: \\"inheritDUI.txt\\" is the name of one of the station'"'"'s own files"},"id":'
[ ! -e "$S/var/inheritDUI.txt" ] || fail "the download took the inherit file's name"
# A server whose SIZE says 213 bytes and which sends 20 MB: stopped at once,
# nothing left behind, no retry until the time-out.
head -c 20000000 /dev/urandom >"$served/liar.tar.gz"
chmod a+r "$served/liar.tar.gz"
"$SIB" ftp "$D" "answer SIZE 213 213"
wait_for "$D/ftp_proxy.out" "ok answer SIZE 213 213" 10
call_for liar.tar.gz '{"jsonrpc":"2.0","error":{"code":-32000,"message":"Custom error: 文件\\"/upgrade/liar.tar.gz\\": the server sends more than the 213 bytes its SIZE announced"},"id":'
[ ! -e "$S/var/liar.tar.gz" ] && [ ! -e "$S/var/upgrade-download.liar.tar.gz" ] ||
  fail "the lying download left files: $(ls "$S/var")"
# A download that failed its MD5 is never resumed: once the server holds the
# right file, the same request fetches it whole (its MD5 matches; the package,
# one for the settings, is then refused, so nothing is installed).
mkdir -p "$D/stalesrc/config" && echo "[MQTTSrv]" >"$D/stalesrc/config/config.ini"
tar -czf "$D/right.tar.gz" -C "$D/stalesrc" config
right=$(md5sum "$D/right.tar.gz" | cut -d' ' -f1)
cp "$D/right.tar.gz" "$served/stale.tar.gz"
printf '\377' | dd of="$served/stale.tar.gz" bs=1 seek=40 conv=notrunc status=none  # same size
chmod a+r "$served/stale.tar.gz"
damaged=$(md5sum "$served/stale.tar.gz" | cut -d' ' -f1)
call_for stale.tar.gz '{"jsonrpc":"2.0","error":{"code":-32001,"message":"MD5校验失败('"$damaged"')"},"id":' "$right"
cp "$D/right.tar.gz" "$served/stale.tar.gz"
call_for stale.tar.gz "$refused" "$right"; unchanged "a stale download"
[ ! -e "$S/var/stale.tar.gz" ] || fail "the stale download is still there"
in_station mount -t tmpfs -o size=16m sibupgradevar "$S/var" || fail "cannot mount the var file system"
head -c 14000000 /dev/urandom >"$served/big.tar.gz"
chmod a+r "$served/big.tar.gz"
call_for big.tar.gz '{"jsonrpc":"2.0","error":{"code":-32000,"message":"Custom error: no space left: \\"/upgrade/big.tar.gz\\" needs 14000000 more bytes and 4194304 are kept free, * are available"},"id":'
# (run.json is the station's record of its starts, written at the start)
[ -z "$(ls "$S/var" | grep -vx run.json)" ] || fail "the download left files: $(ls "$S/var")"
# Fits as a download, not unpacked: 100 MB of zeros before the program.
python3 - "$served/zeros.tar.gz" "$D/prog" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    ti = tarfile.TarInfo("zeros"); ti.size = 100 << 20
    t.addfile(ti, io.BytesIO(bytes(100 << 20)))
    t.add(sys.argv[2], "fieldrtu")
PY
chmod a+r "$served/zeros.tar.gz"
call_for zeros.tar.gz "$refused"; unchanged "100 MB of zeros"
wait_for "$LOG" "解压升级包失败: no space left: the package needs " 5
[ -z "$(ls "$S/var" | grep -vx run.json)" ] || fail "the unpacking left files: $(ls "$S/var")"
# The station still answers and logs.
"$SIB" call "$D" "$DUI" getCurrentEnvData
wait_re "$D/mgmt.out" " answer .*\"id\":$id}$" 30

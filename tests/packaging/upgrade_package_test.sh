#!/usr/bin/env bash
# The upgrade package maker: what goes in (everything but config/, the guard,
# the unit and the init script), relative
# member names, no link leading out, its MD5 and the upgradeApp request; and a
# station directory unpacked the way upgradeApp does it (tar -xzf PKG -C BASEDIR).
#   upgrade_package_test.sh MAKE_UPGRADE_PACKAGE
set -euo pipefail
make=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# An installed station directory, with a library and its version link.
s=$t/stage/opt/fieldrtu
mkdir -p "$s/config" "$s/lib"
printf '#!/bin/sh\necho new\n' >"$s/fieldrtu"
chmod 755 "$s/fieldrtu"
echo lib >"$s/lib/libMvCameraControl.so.1.0.0"
ln -s libMvCameraControl.so.1.0.0 "$s/lib/libMvCameraControl.so.1"
echo "[MQTTSrv]" >"$s/config/config.ini"
echo unit >"$s/fieldrtu.service"
printf '#!/bin/sh\n' >"$s/fieldrtu.init"
printf '#!/bin/sh\n' >"$s/fieldrtu-guard"

"$make" "$s" "$t/out/fieldrtu-9.8.7.6-armhf.tar.gz" ftp://stationftp:pw@192.0.2.1/pkgs/ >"$t/out.txt" ||
  { cat "$t/out.txt"; fail "the maker failed"; }
pkg=$t/out/fieldrtu-9.8.7.6-armhf.tar.gz
members=$(tar -tzf "$pkg" | sort | tr '\n' ' ')
# Never the guard or what runs it: a station refuses a package with them.
[ "$members" = "fieldrtu lib/ lib/libMvCameraControl.so.1 lib/libMvCameraControl.so.1.0.0 " ] ||
  fail "members: $members"
# The listing whole first: grep -q ending the pipe early would fail it (pipefail).
listing=$(tar -tzvf "$pkg")
grep -q ' lib/libMvCameraControl.so.1 -> libMvCameraControl.so.1.0.0$' <<<"$listing" || fail "the link: $listing"
md5=$(md5sum "$pkg" | cut -d' ' -f1)
[ "$(cat "$pkg.md5")" = "$md5  fieldrtu-9.8.7.6-armhf.tar.gz" ] || fail "md5 file: $(cat "$pkg.md5")"
want='{"jsonrpc":"2.0","method":"upgradeApp","params":{"url":"ftp://stationftp:pw@192.0.2.1/pkgs/fieldrtu-9.8.7.6-armhf.tar.gz","md5":"'$md5'"},"id":1}'
grep -qxF -- "$want" "$t/out.txt" || fail "request: $(tail -n 1 "$t/out.txt")"

# The architecture: named in the file name, a program for another refused.
e=$t/elf
mkdir -p "$e"
cp /bin/true "$e/fieldrtu"
host=$(dpkg --print-architecture)
other=armhf
[ "$host" != armhf ] || other=amd64
"$make" --arch "$host" "$e" "$t/out/fieldrtu-1.tar.gz" >"$t/elf.txt" || fail "the maker failed for $host"
[ -f "$t/out/fieldrtu-1-$host.tar.gz" ] || fail "the file name does not name $host: $(ls "$t/out")"
if "$make" --arch "$other" "$e" "$t/out/fieldrtu-2.tar.gz" >"$t/elf.txt" 2>&1; then
  fail "a $host program packed for $other"
fi
grep -q "built for $host, not for $other" "$t/elf.txt" || fail "reason: $(cat "$t/elf.txt")"
[ ! -e "$t/out/fieldrtu-2-$other.tar.gz" ] && [ ! -e "$t/out/fieldrtu-2.tar.gz" ] || fail "a package was left"

# Unpacked over a station: program replaced, settings and the directory's own
# mode untouched.
b=$t/station
mkdir -p "$b/config" "$b/var"
chmod 750 "$b"
printf '#!/bin/sh\necho old\n' >"$b/fieldrtu"
chmod 755 "$b/fieldrtu"
echo "[MQTTSrv] own" >"$b/config/config.ini"
tar -xzf "$pkg" -C "$b"
[ "$("$b/fieldrtu")" = new ] || fail "the program was not replaced"
[ "$(cat "$b/config/config.ini")" = "[MQTTSrv] own" ] || fail "the settings were replaced"
[ "$(stat -c %a "$b")" = 750 ] || fail "the station directory's mode changed to $(stat -c %a "$b")"
[ "$(cat "$b/lib/libMvCameraControl.so.1")" = lib ] || fail "the link does not resolve"

# Refused: links that lead out, special files, a directory without the program.
refuse() {  # WHAT SETUP...
  local what=$1 d=$t/bad
  shift
  rm -rf "$d"
  mkdir -p "$d"
  printf '#!/bin/sh\n' >"$d/fieldrtu"
  chmod 755 "$d/fieldrtu"
  (cd "$d" && eval "$@")
  if "$make" "$d" "$t/bad.tar.gz" >"$t/bad.txt" 2>&1; then fail "accepted $what"; fi
  [ ! -e "$t/bad.tar.gz" ] || fail "a package was left for $what"
}
refuse "an absolute link" 'ln -s /etc/passwd passwd'
refuse "a link out by .." 'mkdir lib && ln -s ../../etc lib/etc'
refuse "a fifo" 'mkfifo pipe'
refuse "no program" 'rm fieldrtu'
echo "passed"

#!/usr/bin/env bash
# The Debian package, made from this build and looked at, never installed here:
# its name, the Depends that dpkg-shlibdeps found, the conffiles, the layout,
# stripped programs without a library search path, what the maintainer scripts
# do on a first install, an upgrade and a removal (run against stand-ins of
# the service commands), and lintian without errors.
#   deb_test.sh MAKE_DEB BUILD_DIR ARCH VERSION STRIP LIBDIR
set -euo pipefail
make_deb=$1 build=$2 arch=$3 version=$4 strip=$5 libdir=$6
for tool in dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool (scripts/install-deps installs it)"; exit 77; }
done
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

deb=$("$make_deb" --arch "$arch" --version "$version" --strip "$strip" --libdir "$libdir" \
  "$build" "$t/out" 2>"$t/make.err") || { cat "$t/make.err"; fail "make-deb"; }
[ "$deb" = "$t/out/fieldrtu_${version}_${arch}.deb" ] && [ -f "$deb" ] || fail "package named $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = fieldrtu ] && [ "$(field Version)" = "$version" ] &&
  [ "$(field Architecture)" = "$arch" ] || fail "control: $(dpkg-deb -f "$deb")"
depends=$(field Depends)
for dep in 'libc6 (>= ' 'libstdc++6 (>= ' 'libpaho-mqttpp3' 'libcurl4 (>= ' 'libssl3' 'libarchive13' \
  iproute2 udhcpc procps iputils-ping; do
  case "$depends" in *"$dep"*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done
case "$depends" in *MvCamera* | *libjpeg*) fail "Depends names the camera SDK: $depends" ;; esac

dpkg-deb -x "$deb" "$t/root"
dpkg-deb -e "$deb" "$t/control"
[ "$(sort "$t/control/conffiles")" = "$(printf '%s\n' /etc/fieldrtu/config.ini /etc/fieldrtu/mcuparams.ini /etc/init.d/fieldrtu)" ] ||
  fail "conffiles: $(cat "$t/control/conffiles")"
r=$t/root
base=$r/var/lib/fieldrtu
for f in fieldrtu rtuctl fieldrtu-guard; do [ -x "$base/$f" ] || fail "no $f in the station's directory"; done
[ "$(readlink "$base/config")" = /etc/fieldrtu ] || fail "config is not the link to /etc/fieldrtu"
[ "$(readlink "$r/usr/bin/rtuctl")" = /var/lib/fieldrtu/rtuctl ] || fail "no rtuctl on the PATH"
[ "$(stat -c %a "$r/etc/fieldrtu")" = 700 ] || fail "/etc/fieldrtu is $(stat -c %a "$r/etc/fieldrtu")"
for f in config.ini mcuparams.ini; do
  [ "$(stat -c %a "$r/etc/fieldrtu/$f")" = 600 ] || fail "$f is not owner-only: it holds passwords"
  cmp -s "$r/etc/fieldrtu/$f" "$(dirname "$make_deb")/../config/$f" || fail "$f is not the example"
done
for d in log status var cam_img; do [ ! -e "$base/$d" ] || fail "$d/ in the package"; done
[ ! -e "$r/etc/systemd" ] || fail "the package ships the owner's /etc/systemd"
unit=$r/lib/systemd/system/fieldrtu.service
for line in ExecStart=/var/lib/fieldrtu/fieldrtu "ExecStartPre=/var/lib/fieldrtu/fieldrtu-guard /var/lib/fieldrtu" \
  WorkingDirectory=/var/lib/fieldrtu Type=notify WantedBy=multi-user.target; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
grep -qx 'BASEDIR=/var/lib/fieldrtu' "$r/etc/init.d/fieldrtu" || fail "init script names another directory"
for f in fieldrtu rtuctl; do
  file -b "$base/$f" | grep -q 'ELF.*, stripped' || fail "$f: $(file -b "$base/$f")"
  ! readelf -d "$base/$f" | grep -qE 'RPATH|RUNPATH' || fail "$f has a library search path"
done

# The maintainer scripts against stand-ins that log their calls, on a machine
# with systemd (a directory of the test's own stands for /run/systemd/system).
mkdir -p "$t/bin" "$t/run/systemd/system"
for cmd in deb-systemd-helper deb-systemd-invoke systemctl update-rc.d invoke-rc.d; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$t" >"$t/bin/$cmd"
  chmod +x "$t/bin/$cmd"
done
run_script() {  # NAME ARGS...: the calls it made, one a line
  local name=$1
  shift
  sed -e "s|/run/systemd/system|$t/run/systemd/system|g" -e "s|/etc/init.d/fieldrtu|$r/etc/init.d/fieldrtu|g" \
    -e "s|rm -rf /var/lib/fieldrtu|echo rm|; s|rmdir /var/lib/fieldrtu|true|" \
    "$t/control/$name" >"$t/$name"
  : >"$t/calls"
  PATH=$t/bin:/usr/bin:/bin sh -e "$t/$name" "$@" >/dev/null || fail "$name $* failed"
  cat "$t/calls"
}
calls=$(run_script postinst configure)
for want in "deb-systemd-helper enable fieldrtu.service" "update-rc.d fieldrtu defaults" \
  "deb-systemd-invoke start fieldrtu.service"; do
  grep -qxF "$want" <<<"$calls" || fail "first install: no \"$want\" in: $calls"
done
calls=$(run_script postinst configure 1.0.0.1)
grep -qxF "deb-systemd-invoke restart fieldrtu.service" <<<"$calls" || fail "upgrade: no restart in: $calls"
! grep -q "helper enable" <<<"$calls" || fail "an upgrade enables a unit the owner may have disabled"
calls=$(run_script prerm upgrade 1.0.0.8)
[ -z "$calls" ] || fail "prerm of an upgrade stops the station: $calls"
calls=$(run_script prerm remove)
grep -qxF "deb-systemd-invoke stop fieldrtu.service" <<<"$calls" || fail "removal: no stop in: $calls"
calls=$(run_script postrm purge)
grep -qxF "deb-systemd-helper purge fieldrtu.service" <<<"$calls" || fail "purge: $calls"
# Without systemd the init script does the job.
rmdir "$t/run/systemd/system"
calls=$(run_script postinst configure)
grep -qxF "invoke-rc.d fieldrtu restart" <<<"$calls" || fail "no systemd: $calls"

# lintian exits 1 on an error tag, 2 when it could not check.
rc=0
lintian --no-tag-display-limit "$deb" >"$t/lintian.out" 2>&1 || rc=$?
[ $rc -eq 0 ] || { cat "$t/lintian.out"; fail "lintian (exit $rc)"; }
echo "passed"

#!/usr/bin/env bash
# The Debian package as `cpack -G DEB` makes it from the build folder: what it holds, its control
# fields, manual pages man reads without a warning, lintian without an error, and maintainer
# scripts that enable, start and stop dorv.socket as debhelper's would.
set -euo pipefail
build_dir=$(realpath "${1:?usage: deb_test.sh BUILD_DIR}")

for tool in cpack dpkg-deb gzip man; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Packed into a scratch folder, so build/ keeps no package and no staging tree.
(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
dpkg-deb -c "$deb" | awk '{print $1, $NF}' >"$work/contents"
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$deb" "$work/root"

# path | mode
while IFS='|' read -r path mode; do
  line=$(grep -E " \./$path\$" "$work/contents" || true)
  [ -n "$line" ] || { fail "the package lacks $path"; continue; }
  [ "${line%% *}" = "$mode" ] || fail "$path has mode ${line%% *}, want $mode"
done <<'TABLE'
usr/bin/dorv|-rwxr-xr-x
usr/bin/ravir|-rwxr-xr-x
lib/systemd/system/dorv.service|-rw-r--r--
lib/systemd/system/dorv.socket|-rw-r--r--
usr/share/man/man1/dorv.1.gz|-rw-r--r--
usr/share/man/man8/ravir.8.gz|-rw-r--r--
usr/share/doc/dorv/copyright|-rw-r--r--
usr/share/doc/dorv/changelog.Debian.gz|-rw-r--r--
TABLE
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable maintainer script $script"
done

field() { sed -n "s/^$1: //p" "$work/control/control"; }
maintainer=$(field Maintainer)
[[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer \"$maintainer\" is not \"name <address>\""
depends=$(field Depends)
for library in $(objdump -p "$work/root/usr/bin/dorv" "$work/root/usr/bin/ravir" | sed -n 's/ *NEEDED *//p' | sort -u); do
  owner=$(dpkg-query -S "*/$library" 2>/dev/null | head -n1 | cut -d: -f1 || true)
  [ -z "$owner" ] || [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
    fail "linked with $library of package $owner, which Depends ($depends) lacks"
done

# Compressed as Debian installs them (gzip -9, no name or time stamp), and read by man with no
# warning.
for page in usr/share/man/man1/dorv.1.gz usr/share/man/man8/ravir.8.gz usr/share/doc/dorv/changelog.Debian.gz; do
  header=$(od -An -tx1 -N10 "$work/root/$page" | tr -d ' \n')
  [ "${header:0:8}" = 1f8b0800 ] || fail "$page keeps a name or flags in its gzip header: $header"
  [ "${header:8:8}" = 00000000 ] || fail "$page keeps a time stamp in its gzip header: $header"
  [ "${header:16:2}" = 02 ] || fail "$page is not compressed at -9: $header"
done
for page in usr/share/man/man1/dorv.1.gz usr/share/man/man8/ravir.8.gz; do
  MANWIDTH=80 man --warnings -l "$work/root/$page" >"$work/page" 2>"$work/warnings" || fail "man cannot show $page"
  [ ! -s "$work/warnings" ] || fail "man warns on $page: $(cat "$work/warnings")"
done
grep -q 'dorv(1)' <(MANWIDTH=80 man -l "$work/root/usr/share/man/man8/ravir.8.gz" 2>/dev/null) ||
  fail "ravir(8) does not refer to dorv(1)"
zcat "$work/root/usr/share/doc/dorv/changelog.Debian.gz" | head -n1 | grep -q "^dorv ($(field Version)) " ||
  fail "the changelog does not start with this version, $(field Version)"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$work/root/usr/share/doc/dorv/copyright" || fail "the copyright file is not in the machine-readable format"

# The maintainer scripts on shimmed helpers. "running" puts /run/systemd/system in a private
# mount namespace, as on a machine where systemd runs.
mkdir -p "$work/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$work/bin/$tool"
done
chmod 755 "$work/bin"/*
namespaces=yes
unshare --mount true 2>/dev/null || { namespaces=no; echo "note: no mount namespaces here; the cases with systemd running are skipped"; }
# script arguments | systemd | calls wanted, in order (";"-separated) | calls that must not happen
while IFS='|' read -r args systemd want deny; do
  [ "$systemd" = running ] && [ $namespaces = no ] && continue
  calls="$work/calls"
  : >"$calls"
  read -ra words <<<"$args"
  run=(env PATH="$work/bin:/usr/bin:/bin" CALLS="$calls" sh "$work/control/${words[0]}" "${words[@]:1}")
  if [ "$systemd" = running ]; then
    unshare --mount sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh "${run[@]}" ||
      fail "$args exits non-zero"
  else
    [ ! -d /run/systemd/system ] || { echo "note: systemd runs here; case \"$args\" without it is skipped"; continue; }
    "${run[@]}" || fail "$args exits non-zero"
  fi
  got=$(tr '\n' ';' <"$calls")
  pattern=".*${want//;/.*;.*}.*"
  [ -z "$want" ] || [[ $got =~ $pattern ]] || fail "$args ($systemd): calls \"$got\", want in order \"$want\""
  [ -z "$deny" ] || [[ ! $got =~ $deny ]] || fail "$args ($systemd): calls \"$got\", none may match \"$deny\""
done <<'TABLE'
postinst configure|absent|deb-systemd-helper enable dorv.socket|deb-systemd-invoke
postinst configure|running|deb-systemd-helper enable dorv.socket;systemctl --system daemon-reload;deb-systemd-invoke start dorv.socket|
postinst configure 0.1.0-1|running|deb-systemd-invoke restart dorv.socket dorv.service|
prerm remove|running|deb-systemd-invoke stop dorv.socket dorv.service|
prerm upgrade 0.1.0-2|running||stop
postrm remove|absent|deb-systemd-helper mask dorv.socket|
postrm purge|absent|deb-systemd-helper purge dorv.socket;deb-systemd-helper unmask dorv.socket|
TABLE

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>/dev/null || true
  cat "$work/lintian"
  ! grep -q '^E: ' "$work/lintian" || fail "lintian reports errors"
else
  echo "SKIP lintian: not installed (Debian package lintian); the other checks ran"
fi

[ "$failures" -eq 0 ] && echo "PASS" || exit 1

#!/usr/bin/env bash
# scripts/deps on a machine missing one package: as root, as a user with sudo, as a user without.
# dpkg-query, apt-get and sudo are shims on a PATH that holds nothing else the script could use.
set -euo pipefail
source_dir=${1:?usage: deps_test.sh SOURCE_DIR}

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to run the script as another user"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv (util-linux) is missing"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
missing_package=hyperfine

# The script under test, readable by the unprivileged user whatever the checkout's modes.
cp "$source_dir/scripts/deps" "$work/deps"
chmod 755 "$work/deps"

make_bin() { # dir with-sudo(yes|no) missing-package
  local bin=$1 missing=$3
  mkdir -p "$bin"
  for tool in bash env grep id cat; do ln -s "$(command -v $tool)" "$bin/$tool"; done
  # Every package is installed except one; the -f format is filled in as dpkg-query does.
  cat >"$bin/dpkg-query" <<SH
#!/bin/bash
format='\${Status}' status=0
while [ \$# -gt 0 ]; do
  case "\$1" in
    -W) ;;
    -f) shift; format=\$1 ;;
    -f*) format=\${1#-f}; format=\${format#=} ;;
    --showformat=*) format=\${1#--showformat=} ;;
    *) if [ "\$1" = "$missing" ]; then
         echo "dpkg-query: no packages found matching \$1" >&2; status=1
       else
         line=\${format//'\${Package}'/\$1}; printf '%b' "\${line//'\${Status}'/install ok installed}"
       fi ;;
  esac
  shift
done
exit \$status
SH
  cat >"$bin/apt-get" <<'SH'
#!/bin/bash
echo "apt-get uid=$(id -u) DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*" >>"$CALLS"
SH
  if [ "$2" = yes ]; then
    # Like sudo's default env_reset: only -E keeps the caller's environment.
    cat >"$bin/sudo" <<'SH'
#!/bin/bash
echo "sudo $*" >>"$CALLS"
keep=no
while [[ $1 == -* ]]; do [ "$1" = -E ] && keep=yes; shift; done
[ $keep = yes ] && exec "$@"
exec env -i PATH="$PATH" CALLS="$CALLS" "$@"
SH
  fi
  chmod 755 "$bin"/*
}
make_bin "$work/bin-sudo" yes "$missing_package"
make_bin "$work/bin-nosudo" no "$missing_package"
make_bin "$work/bin-complete" yes ""

failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }

# name | run as | bin dir | expected status | expected in stderr | expected lines in the calls log
# (extended regular expressions, joined by ";")
install="apt-get uid=[0-9]+ DEBIAN_FRONTEND=noninteractive install .*\\b$missing_package\\b"
cases=(
  "root without sudo|root|bin-nosudo|0|installing $missing_package|^apt-get uid=0 .*update;^$install"
  "user with sudo|user|bin-sudo|0|installing $missing_package|^sudo .*update;^sudo .*install;^$install"
  "user without sudo|user|bin-nosudo|1|need root or sudo to install: $missing_package|"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case_name who bin want_status want_err want_call <<<"$row"
  calls="$work/calls-${bin}-${who}"
  : >"$calls"
  chmod 666 "$calls"
  runner=()
  [ "$who" = user ] && runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  status=0
  "${runner[@]}" /usr/bin/env -i PATH="$work/$bin" CALLS="$calls" HOME="$work" \
    "$work/bin-sudo/bash" "$work/deps" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = "$want_status" ] || fail "exit status $status, want $want_status; stderr: $(cat "$work/err")"
  grep -qF -- "$want_err" "$work/err" || fail "stderr lacks \"$want_err\": $(cat "$work/err")"
  if [ -n "$want_call" ]; then
    IFS=';' read -ra wanted <<<"$want_call"
    for line in "${wanted[@]}"; do
      grep -qE -- "$line" "$calls" || fail "no call matches \"$line\"; calls: $(cat "$calls")"
    done
  else
    [ ! -s "$calls" ] || fail "nothing may be run without root or sudo; calls: $(cat "$calls")"
  fi
done

# With every package there it runs nothing at all: the fast path of every scripts/run.
case_name="nothing missing"
calls="$work/calls-complete"
: >"$calls"
status=0
/usr/bin/env -i PATH="$work/bin-complete" CALLS="$calls" HOME="$work" \
  "$work/bin-complete/bash" "$work/deps" >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "exit status $status with every package installed"
[ ! -s "$calls" ] || fail "ran $(cat "$calls") with every package installed"
[ ! -s "$work/err" ] || fail "said $(cat "$work/err") with every package installed"

[ "$failures" -eq 0 ] && echo "PASS" || exit 1

#!/usr/bin/env bash
# Where scripts/run builds: in the tree when it is writable, else in the user's cache (and says
# so), and a configured folder is built without configuring it again. cmake is a shim that
# records how it was called and stops the script there.
set -euo pipefail
source_dir=${1:?usage: run_build_dir_test.sh SOURCE_DIR}

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to run the script as another user"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv (util-linux) is missing"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# A checkout owned by root: writable for root only.
mkdir -p "$work/tree/scripts" "$work/bin" "$work/home" "$work/xdg" "$work/xdg-configured/dorv/build"
cp "$source_dir"/scripts/{run,build,deps} "$work/tree/scripts/"
chmod -R a+rX "$work/tree"
touch "$work/xdg-configured/dorv/build/build.ninja"
chown -R 65534:65534 "$work/home" "$work/xdg" "$work/xdg-configured"

# Every package is installed; apt-get must never be reached.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/bash
for a; do case $a in -*) ;; *) printf '%s install ok installed\n' "$a" ;; esac; done
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/bash
echo "apt-get $*" >>"$CALLS"
exit 1
SH
cat >"$work/bin/cmake" <<'SH'
#!/bin/bash
echo "cmake $*" >>"$CALLS"
exit 3
SH
chmod 755 "$work/bin"/*

failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }

# name | run as | XDG_CACHE_HOME | expected first cmake call (a prefix) | expected on stderr ("" = nothing)
cases=(
  "writable tree|root||cmake -S . -B build |"
  "read-only tree, XDG_CACHE_HOME set|user|$work/xdg|cmake -S . -B $work/xdg/dorv/build |building in $work/xdg/dorv/build"
  "read-only tree, no XDG_CACHE_HOME|user||cmake -S . -B $work/home/.cache/dorv/build |building in $work/home/.cache/dorv/build"
  "configured cache folder|user|$work/xdg-configured|cmake --build $work/xdg-configured/dorv/build |building in $work/xdg-configured/dorv/build"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case_name who xdg want_call want_err <<<"$row"
  calls="$work/calls"
  : >"$calls"
  chmod 666 "$calls"
  runner=()
  [ "$who" = user ] && runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  env_args=(PATH="$work/bin:/usr/bin:/bin" CALLS="$calls" HOME="$work/home")
  [ -n "$xdg" ] && env_args+=(XDG_CACHE_HOME="$xdg")
  status=0
  "${runner[@]}" /usr/bin/env -i "${env_args[@]}" bash "$work/tree/scripts/run" \
    >"$work/out" 2>"$work/err" </dev/null || status=$?
  [ "$status" -ne 0 ] || fail "went on past a failed build"
  first=$(head -n1 "$calls")
  [[ "$first " == "$want_call"* ]] || fail "first cmake call \"$first\", want \"$want_call...\""
  if [ -n "$want_err" ]; then
    grep -qF -- "$want_err" "$work/err" || fail "stderr lacks \"$want_err\": $(cat "$work/err")"
    [ "$(grep -c . "$work/err")" -eq 1 ] || fail "more than one line on stderr: $(cat "$work/err")"
  else
    [ ! -s "$work/err" ] || fail "stderr not empty: $(cat "$work/err")"
  fi
done

[ "$failures" -eq 0 ] && echo "PASS" || exit 1

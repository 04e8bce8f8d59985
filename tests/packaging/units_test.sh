#!/usr/bin/env bash
# The systemd units: `systemd-analyze verify` passes on both with ExecStart pointed at the built
# ravir and the manual pages they name, and the service's exposure stays at most 3.0.
set -euo pipefail
source_dir=${1:?usage: units_test.sh SOURCE_DIR RAVIR PACKAGING_BUILD_DIR}
ravir=$(realpath "${2:?}") pages=${3:?}

command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze (package systemd) is missing"; exit 77; }
for page in dorv.1.gz ravir.8.gz; do
  [ -f "$pages/$page" ] || { echo "FAIL: $pages/$page is not built (target package_files)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/units" "$work/man/man1" "$work/man/man8"
sed "s|^ExecStart=/usr/bin/ravir|ExecStart=$ravir|" "$source_dir/packaging/dorv.service" >"$work/units/dorv.service"
cp "$source_dir/packaging/dorv.socket" "$work/units/"
grep -q "^ExecStart=$ravir " "$work/units/dorv.service" || { echo "FAIL: no ExecStart=/usr/bin/ravir to point at the build"; exit 1; }
cp "$pages/dorv.1.gz" "$work/man/man1/"
cp "$pages/ravir.8.gz" "$work/man/man8/"

failures=0
if ! MANPATH="$work/man" systemd-analyze verify "$work/units/dorv.socket" "$work/units/dorv.service" >"$work/verify" 2>&1; then
  echo "FAIL: systemd-analyze verify:"; cat "$work/verify"; failures=$((failures + 1))
fi
# Anything it says about our units is a fault, even where it still exits 0.
if grep -q 'dorv\.' "$work/verify"; then
  echo "FAIL: systemd-analyze verify complains:"; cat "$work/verify"; failures=$((failures + 1))
fi

systemd-analyze security --offline=true --no-pager "$work/units/dorv.service" >"$work/security" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for dorv.service: \([0-9.]*\).*/\1/p' "$work/security")
if [ -z "$exposure" ]; then
  echo "FAIL: no exposure level in:"; cat "$work/security"; failures=$((failures + 1))
elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }'; then
  echo "FAIL: exposure $exposure, more than 3.0:"; grep '✗' "$work/security"; failures=$((failures + 1))
else
  echo "exposure of dorv.service: $exposure"
fi

[ "$failures" -eq 0 ] && echo "PASS" || exit 1

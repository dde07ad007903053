#!/usr/bin/env bash
# Checks deploy/tally.service as docs/operations.md installs it: the unit copied to
# /etc/systemd/system and the built binary to /opt/tally/tally, both in a scratch root beside
# a copy of this machine's own systemd units. Then `systemd-analyze verify` must find nothing
# to say (also the complaints, such as an unknown key, after which it still exits 0), and the
# offline security review must rate the unit's exposure at 2.0 or lower; both again with the
# PostgreSQL drop-in, deploy/tally-postgres.conf, in tally.service.d/.
# Usage: systemd-unit.sh TALLY_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /lib/systemd/system)
[[ -f $units/sysinit.target ]] || { echo "no systemd units in $units: install systemd" >&2; exit 1; }
mkdir -p "$dir/usr/lib/systemd" "$dir/etc/systemd/system"
cp -a "$units" "$dir/usr/lib/systemd/system"
install -m 644 "$root/deploy/tally.service" "$dir/etc/systemd/system/tally.service"
install -D -m 755 "$binary" "$dir/opt/tally/tally"

# The unit as shipped, then with the PostgreSQL drop-in beside it.
check() {
  local status=0 output score
  output=$(systemd-analyze verify --root="$dir" tally.service 2>&1) || status=$?
  if [[ $status -ne 0 || -n $output ]]; then
    echo "systemd-analyze verify, $1 (exit status $status):" >&2
    echo "$output" >&2
    exit 1
  fi
  # The threshold is on the review's internal scale, ten times the printed one: 20 is 2.0.
  status=0
  output=$(systemd-analyze security --offline=yes --root="$dir" --threshold=20 tally.service 2>&1) ||
    status=$?
  score=$(sed -n 's/^→ Overall exposure level for tally.service: \([0-9.]*\) .*/\1/p' <<<"$output")
  if [[ $status -ne 0 || -z $score ]]; then
    echo "systemd-analyze security, $1: exposure ${score:-unknown}, more than 2.0 (exit status $status):" >&2
    grep -v '^✓' <<<"$output" >&2
    exit 1
  fi
  echo "deploy/tally.service $1 verified; exposure $score"
}
check "alone"
install -D -m 644 "$root/deploy/tally-postgres.conf" \
  "$dir/etc/systemd/system/tally.service.d/postgres.conf"
check "with deploy/tally-postgres.conf"

#!/usr/bin/env bash
# Checks deploy/tally.service with `systemd-analyze verify`, on a copy whose ExecStart points at
# the built binary instead of the documented /opt/tally/tally. Any complaint fails the test,
# also the ones (an unknown key, a bad value) after which verify still exits 0.
# Usage: systemd-unit.sh TALLY_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

sed "s|^ExecStart=/opt/tally/tally\$|ExecStart=$binary|" "$root/deploy/tally.service" \
  >"$dir/tally.service"
if ! grep -qxF "ExecStart=$binary" "$dir/tally.service"; then
  echo "deploy/tally.service has no line ExecStart=/opt/tally/tally" >&2
  exit 1
fi
status=0
output=$(systemd-analyze verify "$dir/tally.service" 2>&1) || status=$?
if [[ $status -ne 0 || -n $output ]]; then
  echo "systemd-analyze verify (exit status $status):" >&2
  echo "$output" >&2
  exit 1
fi
echo "deploy/tally.service verified"

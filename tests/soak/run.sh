#!/usr/bin/env bash
# Soak with faults: starts build/release/tally (TALLY_BINARY to change) in a scratch working
# directory with a fresh demo database, drives it on 127.0.0.1:8080 for SOAK_SECONDS (300 by
# default) with SOAK_CLIENTS keep-alive clients (32) while the faults are injected, and writes
# the figures into docs/reliability.md. Everything it started is ended on the way out;
# SOAK_KEEP=1 keeps the working directory (tally's standard error logs) for a look.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=${TALLY_BINARY:-$root/build/release/tally}
seconds=${SOAK_SECONDS:-300}
clients=${SOAK_CLIENTS:-32}
idle=${SOAK_IDLE_CONNECTIONS:-3000}
kills=${SOAK_KILLS:-20}

[[ -x $binary ]] || { echo "no tally binary at $binary (make build-release)" >&2; exit 1; }
if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  echo "something already listens on 127.0.0.1:8080; stop it first" >&2
  exit 1
fi

work=$(mktemp -d /tmp/tally-soak.XXXXXX)
cleanup() {
  # The driver ends its own tally; this catches one left by an interrupted driver.
  if [[ -f $work/tally.pid ]]; then kill -KILL "$(cat "$work/tally.pid")" 2>/dev/null || true; fi
  if [[ -n ${SOAK_KEEP:-} ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
"$root/scripts/make-demo-db.sh" "$work/database/data.db" >/dev/null

# Thousands of connections need as many descriptors on both sides.
ulimit -n "$(ulimit -Hn)"
python3 "$root/tests/soak/soak.py" --binary "$binary" --workdir "$work" --seconds "$seconds" \
  --clients "$clients" --idle "$idle" --kills "$kills" --report "$root/docs/reliability.md"

#!/usr/bin/env bash
# Checks scripts/run-postgres.sh on a scratch directory: the first run loads the schema and
# the demo rows and prints the connection string, which the role tally can use; a stop
# leaves no server behind; the next run keeps the rows the first one stored.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
chmod 0755 "$dir"  # The server runs as the postgres user when this runs as root.
script_pid=
cleanup() {
  stop
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Starts the script in a session of its own; returns once it says it serves.
start() {
  : >"$dir/out"
  TALLY_POSTGRES_DIR=$dir/pg setsid "$root/scripts/run-postgres.sh" >"$dir/out" 2>&1 &
  script_pid=$!
  for _ in $(seq 600); do
    grep -q 'Press Ctrl-C' "$dir/out" && return 0
    kill -0 "$script_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/out" >&2
  return 1
}
stop() {
  [[ -n $script_pid ]] || return 0
  kill -TERM "$script_pid" 2>/dev/null || true
  wait "$script_pid" || true
  script_pid=
}
# Only ever on the printed connection string: never the machine's own cluster.
query() {
  grep -q '^Connection string: host=' "$dir/out" || return 1
  psql -X -A -t -v ON_ERROR_STOP=1 "$(sed -n 's/^Connection string: //p' "$dir/out")" -c "$1"
}

start || fail "the first run did not start"
grep -q "data in $dir/pg/data" "$dir/out" || fail "the first run does not say where its data is"
[[ $(query 'SELECT count(*) FROM activities') == 10 ]] || fail "no demo activities"
query "INSERT INTO history (uid, taskid, time, pointsGained) VALUES ('1', '2', 't', 3)" >/dev/null ||
  fail "the role tally cannot insert into history"
query 'SELECT count(*) FROM history' 2>/dev/null && fail "the role tally may read history"
stop
grep -q 'Stopped the server' "$dir/out" || fail "the stop was not reported"
[[ ! -e $dir/pg/data/postmaster.pid ]] || fail "a server is left running after the stop"

start || fail "the second run did not start"
[[ $(query 'SELECT count(*) FROM users') == 4 ]] || fail "the demo users were loaded twice or lost"
stop

[[ $failures -eq 0 ]] || exit 1
echo "ok"

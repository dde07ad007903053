#!/usr/bin/env bash
# Checks scripts/run-postgres.sh on a scratch directory, in a network of its own (it starts
# tally on port 8080): the first run loads the schema and the demo rows, prints the connection
# string, which the role tally can use, and serves tally on it; Ctrl-C (SIGINT to the whole
# group, as a terminal sends it) and SIGTERM each stop both, leaving no server behind; the next
# run keeps the rows the first one stored, a completion among them.
# Usage: run-postgres-test.sh TALLY_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TALLY_BINARY=$1
dir=$(mktemp -d)
chmod 0755 "$dir"  # The server runs as the postgres user when this runs as root.
script_pid=
cleanup() {
  stop TERM
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Starts the script in a session of its own; returns once tally answers on port 8080.
start() {
  : >"$dir/out"
  TALLY_MODE=release TALLY_POSTGRES_DIR=$dir/pg setsid "$root/scripts/run-postgres.sh" \
    >"$dir/out" 2>&1 &
  script_pid=$!
  for _ in $(seq 600); do
    if grep -q 'Press Ctrl-C' "$dir/out" && curl -fs -o /dev/null localhost:8080/getTasks; then
      return 0
    fi
    kill -0 "$script_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/out" >&2
  return 1
}
# Stops the script with `signal`: INT goes to its whole session, as Ctrl-C in a terminal.
stop() {
  [[ -n $script_pid ]] || return 0
  if [[ $1 == INT ]]; then
    kill -INT -- "-$script_pid" 2>/dev/null || true
  else
    kill -TERM "$script_pid" 2>/dev/null || true
  fi
  wait "$script_pid" || true
  script_pid=
}
tally_pid() { sed -n 's/^tally (pid \([0-9]*\)).*/\1/p' "$dir/out"; }
# Only ever on the printed connection string: never the machine's own cluster.
query() {
  grep -q '^Connection string: host=' "$dir/out" || return 1
  psql -X -A -t -v ON_ERROR_STOP=1 "$(sed -n 's/^Connection string: //p' "$dir/out")" -c "$1"
}
history_rows() { psql -X -A -t -h "$dir/pg" -U postgres -d tally -c 'SELECT count(*) FROM history'; }
stopped() {
  local pid
  pid=$(tally_pid)
  grep -q 'Stopped tally' "$dir/out" || fail "the stop of tally was not reported ($1)"
  grep -q 'Stopped the server' "$dir/out" || fail "the stop of the server was not reported ($1)"
  [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null || fail "tally is left running after $1"
  [[ ! -e $dir/pg/data/postmaster.pid ]] || fail "a server is left running after $1"
}

start || fail "the first run did not start"
grep -q "data in $dir/pg/data" "$dir/out" || fail "the first run does not say where its data is"
[[ $(query 'SELECT count(*) FROM activities') == 10 ]] || fail "no demo activities"
query 'SELECT count(*) FROM history' 2>/dev/null && fail "the role tally may read history"
[[ $(curl -s localhost:8080/getTasks | grep -c '"tid"') == 10 ]] || fail "tally lists no tasks"
[[ $(curl -s -o /dev/null -w '%{http_code}' -X POST localhost:8080/completeTask \
       -d '{"uid": "1", "tid": "2", "time": "2026-12-20T10:00:00Z", "pointsGained": 10}') == 200 ]] ||
  fail "the completion was not stored"
[[ $(history_rows) == 1 ]] || fail "history does not hold the completion"
stop INT
stopped "Ctrl-C"

start || fail "the second run did not start"
[[ $(query 'SELECT count(*) FROM users') == 4 ]] || fail "the demo users were loaded twice or lost"
[[ $(history_rows) == 1 ]] || fail "the completion of the first run is lost"
[[ $(curl -s -o /dev/null -w '%{http_code}' -X POST localhost:8080/login \
       -d '{"name": "alice", "password": "wonderland"}') == 200 ]] || fail "alice cannot log in"
stop TERM
stopped "SIGTERM"

[[ $failures -eq 0 ]] || exit 1
echo "ok"

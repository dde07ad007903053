#!/usr/bin/env bash
# Tries tally's PostgreSQL store: starts a private PostgreSQL 15 server, its own cluster
# (never the one Debian's package creates), listening only on a Unix socket in its own
# directory, with docs/schema-postgres.sql and docs/demo-data.sql loaded on the first run,
# then tally on it, serving localhost:8080 as `make run` does. Prints where the data is kept
# and the connection string; Ctrl-C stops both, and so does either one ending. The data stays
# for the next run: in database/postgres/ when the postgres user can reach it, else in
# /var/tmp/tally-postgres (or wherever TALLY_POSTGRES_DIR says). TALLY_BINARY names the tally
# to run (build/release/tally, which `make run-postgres` builds, by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=/usr/lib/postgresql/15/bin
tally=${TALLY_BINARY:-$root/build/release/tally}
[[ -x $tally ]] || { echo "No tally at $tally: make build-tally builds it" >&2; exit 1; }

# The server refuses to run as root: as root, it runs as the postgres user.
as_server() { "$@"; }
if [[ $(id -u) -eq 0 ]]; then
  as_server() { runuser -u postgres -- "$@"; }
fi

"$root/scripts/install-deps.sh" <(grep -x postgresql "$root/scripts/packages-test.txt")

# The server's user must be able to reach the directory: a home or work tree may be closed
# to it, and then the default moves to /var/tmp.
reachable() {
  mkdir -p "$1" && { [[ $(id -u) -ne 0 ]] || chown postgres: "$1"; } && as_server test -w "$1"
}
dir=${TALLY_POSTGRES_DIR:-$root/database/postgres}
if ! reachable "$dir"; then
  if [[ -n ${TALLY_POSTGRES_DIR:-} ]]; then
    echo "The postgres user cannot reach $dir (TALLY_POSTGRES_DIR)" >&2
    exit 1
  fi
  rmdir "$dir" 2>/dev/null || true
  dir=/var/tmp/tally-postgres
  reachable "$dir"
fi
chmod 0700 "$dir"
data=$dir/data
log=$dir/server.log

if [[ ! -f $data/PG_VERSION ]]; then
  # No TCP and a socket in a directory only the server's user (and root) may enter: whoever
  # reaches the socket is trusted, so no password is made up or stored.
  as_server "$bin/initdb" -D "$data" --auth=trust --username=postgres --encoding=UTF8 \
    --no-locale >"$dir/initdb.log"
fi

# Started directly, not through a function, so that $! is runuser's (or the server's) own
# pid; the server is stopped by the pid it writes to postmaster.pid.
server=("$bin/postgres" -D "$data" -k "$dir" -c listen_addresses= -c port=5432)
if [[ $(id -u) -eq 0 ]]; then
  runuser -u postgres -- "${server[@]}" >>"$log" 2>&1 &
else
  "${server[@]}" >>"$log" 2>&1 &
fi
launcher=$!
pid=
tally_pid=
stop() {
  # Either may have ended already: a terminal's Ctrl-C reaches the server too.
  if [[ -n $tally_pid ]]; then
    kill "$tally_pid" 2>/dev/null || true
    wait "$tally_pid" 2>/dev/null || true
    echo "Stopped tally"
  fi
  if [[ -n $pid ]]; then kill -INT "$pid" 2>/dev/null || true; fi
  wait "$launcher" 2>/dev/null || true
  echo "Stopped the server; its data stays in $data"
}
trap stop EXIT
trap 'exit 130' INT TERM

for _ in $(seq 600); do
  if "$bin/pg_isready" -q -h "$dir" -p 5432; then break; fi
  if ! kill -0 "$launcher" 2>/dev/null; then
    echo "The server did not start; its log, $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  sleep 0.1
done
pid=$(head -n 1 "$data/postmaster.pid")

psql() {
  as_server env PGOPTIONS='-c client_min_messages=warning' \
    "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p 5432 -U postgres "$@"
}
# Loaded once; a run that stopped half-way through loading starts the database afresh.
if [[ ! -f $dir/loaded ]]; then
  psql -d postgres -c 'DROP DATABASE IF EXISTS tally' -c 'CREATE DATABASE tally'
  psql -d tally <"$root/docs/schema-postgres.sql"
  psql -d tally <"$root/docs/demo-data.sql"
  touch "$dir/loaded"
fi

conninfo="host=$dir port=5432 dbname=tally user=tally"
echo "PostgreSQL 15 is serving the demo database (pid $pid), data in $data"
echo "Connection string: $conninfo"
# tally needs no working directory of its own on this store; its output is the terminal's.
TALLY_DATABASE=$conninfo "$tally" &
tally_pid=$!
echo "tally (pid $tally_pid) serves localhost:8080 from it. Press Ctrl-C to stop both."
# Whichever ends first, the other is stopped: tally cannot serve without its database.
status=0
wait -n "$launcher" "$tally_pid" || status=$?
kill -0 "$tally_pid" 2>/dev/null || tally_pid=
exit "$status"

#!/usr/bin/env bash
# Checks scripts/sqlite-to-postgres.sh against a private PostgreSQL server (a cluster of its
# own in a scratch directory, Unix socket only): the demo database and rows of awkward text
# arrive byte for byte, history keeps its ids and the next completion takes the id after the
# largest; a second copy into the filled tables and a file with values PostgreSQL's columns
# cannot hold are refused, leaving the database as it was.
#   sqlite-to-postgres-test.sh [TALLY_BINARY]
# With a tally binary (in a network of its own: it binds port 8080), tally's answers from the
# file and from the copy are compared byte for byte as well.
set -euo pipefail
tally=${1:+$(realpath "$1")}
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=/usr/lib/postgresql/15/bin
script=$root/scripts/sqlite-to-postgres.sh
dir=$(mktemp -d)
chmod 0755 "$dir"  # The server runs as the postgres user when this runs as root.
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill -INT "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

as_server() { "$@"; }
if [[ $(id -u) -eq 0 ]]; then
  as_server() { runuser -u postgres -- "$@"; }
  mkdir "$dir/pg" && chown postgres: "$dir/pg"
else
  mkdir "$dir/pg"
fi
as_server "$bin/initdb" -D "$dir/pg/data" --auth=trust --username=postgres --encoding=UTF8 \
  --no-locale --no-sync >"$dir/initdb.log"
as_server "$bin/postgres" -D "$dir/pg/data" -k "$dir/pg" -c listen_addresses= -c fsync=off \
  >"$dir/server.log" 2>&1 &
for _ in $(seq 300); do
  "$bin/pg_isready" -q -h "$dir/pg" && break
  sleep 0.1
done
pid=$(head -n 1 "$dir/pg/data/postmaster.pid")
owner="host=$dir/pg dbname=tally user=postgres"
pg() { psql -X -A -t -q -v ON_ERROR_STOP=1 "${2:-$owner}" -c "$1"; }
pg 'CREATE DATABASE tally' "host=$dir/pg dbname=postgres user=postgres"
psql -X -q -v ON_ERROR_STOP=1 "$owner" -f "$root/docs/schema-postgres.sql" >/dev/null

# The demo database, then rows no demo has: quotes of both kinds, a backslash before n and t,
# line breaks, tabs, a carriage return, two- to four-byte UTF-8, an empty text, the integer
# bounds, and history ids with gaps.
lite=$dir/data.db
"$root/scripts/make-demo-db.sh" "$lite" >/dev/null
sqlite3 -bail "$lite" <<'EOF'
INSERT INTO users VALUES ('o''brien "the one"', 'back\slash\n\t' || char(10) || 'line', '5',
                          'tab' || char(9) || 'cr' || char(13) || 'end');
INSERT INTO users VALUES ('zoë ✓ 🎉', '', '6', 'ünïcode');
INSERT INTO activities VALUES ('11', 'two' || char(10) || char(10) || 'lines \\ "q"', 9223372036854775807);
INSERT INTO activities VALUES ('12', '€', -9223372036854775808);
INSERT INTO history (id, uid, taskid, time, pointsGained) VALUES
  (1, '1', '2', '2026-12-20T10:00:00Z', 10),
  (7, '5', '11', 'not a time, with a tab' || char(9), -3),
  (40, '6', '12', '', 0);
EOF
"$script" "$lite" "$owner" >"$dir/out" 2>&1 || { cat "$dir/out" >&2; fail "the copy failed"; }
grep -q 'Copied 6 users, 12 activities and 3 history rows' "$dir/out" ||
  fail "the copy says: $(cat "$dir/out")"

# Every value as bytes, the rows in one order on both sides.
lite_rows() { sqlite3 -bail "$lite" "$1"; }
for table in "users:name,password,uid,role" "activities:tid,name" "history:uid,taskid,time"; do
  name=${table%%:*}
  IFS=, read -ra cols <<<"${table#*:}"
  lite_hex="" pg_hex=""
  for col in "${cols[@]}"; do
    lite_hex+="${lite_hex:+ || '|' || }hex($col)"
    pg_hex+="${pg_hex:+ || '|' || }upper(encode(convert_to($col, 'UTF8'), 'hex'))"
  done
  [[ $(lite_rows "SELECT $lite_hex FROM $name ORDER BY 1") == $(pg "SELECT $pg_hex FROM $name ORDER BY 1") ]] ||
    fail "$name differs"
done
[[ $(lite_rows 'SELECT tid, points FROM activities ORDER BY tid') == \
   $(pg "SELECT tid || '|' || points FROM activities ORDER BY tid") ]] || fail "points differ"
[[ $(lite_rows 'SELECT id, pointsGained FROM history ORDER BY id') == \
   $(pg "SELECT id || '|' || pointsGained FROM history ORDER BY id") ]] ||
  fail "history's ids or points differ"

# The next completion, as tally's role, takes the id after the largest copied.
pg "INSERT INTO history (uid, taskid, time, pointsGained) VALUES ('1', '1', 't', 1)" \
  "host=$dir/pg dbname=tally user=tally"
[[ $(pg 'SELECT max(id) FROM history') == 41 ]] || fail "the identity does not go on after 40"

# tally answers the same bytes from both: the task list, and each user's login (the awkward
# rows included), tally on the file first and then on the server.
answers() {
  curl -s -D - localhost:8080/getTasks | grep -v '^Date:'
  local body
  while IFS= read -r body; do
    curl -s -D - -X POST localhost:8080/login --data-binary "$body" | grep -v '^Date:'
  done < <(lite_rows "SELECT json_object('name', name, 'password', password) FROM users")
}
serve() {  # environment for tally, then where its answers go
  (cd "$dir" && exec env TALLY_MODE=release "$1" "$tally" >>"$dir/tally.log" 2>&1) &
  local tally_pid=$!
  for _ in $(seq 300); do curl -fs -o /dev/null localhost:8080/getTasks && break; sleep 0.1; done
  answers >"$2"
  kill "$tally_pid"
  wait "$tally_pid" 2>/dev/null || true
}
if [[ -n $tally ]]; then
  mkdir -p "$dir/database" && cp "$lite" "$dir/database/data.db"
  serve TALLY_DATABASE= "$dir/sqlite.answers"
  serve "TALLY_DATABASE=host=$dir/pg dbname=tally user=tally" "$dir/postgres.answers"
  [[ $(grep -c '^HTTP/1.1 200' "$dir/sqlite.answers") -ge 5 ]] ||
    fail "tally on the file answered: $(cat "$dir/sqlite.answers")"
  cmp -s "$dir/sqlite.answers" "$dir/postgres.answers" ||
    fail "tally answers differently: $(diff "$dir/sqlite.answers" "$dir/postgres.answers")"
fi

# Refused: the tables are no longer empty.
before=$(pg 'SELECT count(*) FROM users')
if "$script" "$lite" "$owner" >"$dir/out" 2>&1; then fail "a second copy was accepted"; fi
grep -q 'must be empty' "$dir/out" || fail "the second copy says: $(cat "$dir/out")"
[[ $(pg 'SELECT count(*) FROM users') == "$before" ]] || fail "the second copy wrote rows"

# Refused before anything is written: a value that tally reads differently from what
# PostgreSQL's column would hold. The file's tables declare no types, so that each value keeps
# the kind it was written with; an integer where PostgreSQL holds text is copied as its digits.
pg 'CREATE DATABASE fresh' "host=$dir/pg dbname=postgres user=postgres"
fresh="host=$dir/pg dbname=fresh user=postgres"
psql -X -q -v ON_ERROR_STOP=1 "$fresh" -f "$root/docs/schema-postgres.sql" >/dev/null
untyped() {
  rm -f "$dir/untyped.db"
  sqlite3 -bail "$dir/untyped.db" "
    CREATE TABLE users (name, password, uid, role);
    CREATE TABLE activities (tid, name, points);
    CREATE TABLE history (id INTEGER PRIMARY KEY, uid, taskid, time, pointsGained);
    INSERT INTO users VALUES ('ann', 'pw', 7, 'user');
    INSERT INTO activities VALUES ('1', 'walk', 5);
    INSERT INTO history VALUES (3, '1', '1', 't', 5);
    $1"
}
cases=(
  "UPDATE activities SET points = 2.5@@activities 1 \"points\" real"
  "UPDATE activities SET points = '5'@@activities 1 \"points\" text"
  "UPDATE users SET role = NULL@@users 1 \"role\" null"
  "UPDATE users SET password = x'00ff'@@users 1 \"password\" blob"
  "UPDATE history SET time = 'a' || char(0) || 'b'@@history 3 \"time\" text"
  "UPDATE history SET pointsGained = 1.0@@history 3 \"pointsGained\" real"
)
for case in "${cases[@]}"; do
  untyped "${case%%@@*}"
  if "$script" "$dir/untyped.db" "$fresh" >"$dir/out" 2>&1; then
    fail "copied despite: ${case%%@@*}"
  fi
  grep -qF "${case#*@@}" "$dir/out" || fail "no line ${case#*@@}: $(cat "$dir/out")"
  [[ $(pg 'SELECT count(*) FROM users' "$fresh") == 0 ]] || fail "rows written despite ${case%%@@*}"
done
untyped ""
"$script" "$dir/untyped.db" "$fresh" >"$dir/out" 2>&1 || fail "the untyped file: $(cat "$dir/out")"
[[ $(pg "SELECT uid FROM users" "$fresh") == 7 ]] || fail "the integer uid 7 is not the text 7"

[[ $failures -eq 0 ]] || exit 1
echo "ok"

#!/usr/bin/env bash
# Copies tally's three tables from a SQLite file into a PostgreSQL database that has
# docs/schema-postgres.sql loaded and empty tables, so that tally answers there what it
# answered on the file: every text byte for byte (quotes, backslashes, line breaks, UTF-8),
# every integer as it was, history's ids kept and its identity set to go on after the
# largest. users and activities are read by column position, as tally reads them; history by
# its column names.
#
#   scripts/sqlite-to-postgres.sh SQLITE_FILE CONNECTION_STRING
#
# The connection string is libpq's (a URI or key/value pairs) for a role that may write the
# three tables and set history's identity, such as their owner; keep its password in a
# passfile, not in the string, which other users see in the process list. Stop tally first:
# completions stored during the copy would not be copied. Values the PostgreSQL columns cannot
# hold as tally reads them (a NULL, a real, a blob, a text with a zero byte, points that are no
# integer) stop the copy before anything is written, listed with their rowids. The copy is
# one transaction: on any failure the database is left as it was. Needs sqlite3 and psql
# (Debian's sqlite3 and postgresql-client).
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 SQLITE_FILE CONNECTION_STRING" >&2
  exit 2
fi
file=$1
conninfo=$2
for tool in sqlite3 psql; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[[ -f $file && -r $file ]] || { echo "$0: no readable file $file" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0700 "$tmp"  # The users' passwords pass through it.

lite() { sqlite3 -bail -readonly -batch "$file" "$@"; }

# The columns of `table` in their order, each quoted as an SQL name.
columns() {
  lite "SELECT '\"' || replace(name, '\"', '\"\"') || '\"' FROM pragma_table_info('$1') ORDER BY cid"
}
mapfile -t users < <(columns users)
mapfile -t activities < <(columns activities)
if [[ ${#users[@]} -ne 4 || ${#activities[@]} -ne 3 ]]; then
  echo "$0: $file must have users with 4 columns and activities with 3, as tally reads them" \
    "(it has ${#users[@]} and ${#activities[@]})" >&2
  exit 1
fi
history=('"uid"' '"taskid"' '"time"' '"pointsGained"')
if [[ $(lite "SELECT count(*) FROM pragma_table_info('history') WHERE lower(name) IN
                ('uid', 'taskid', 'time', 'pointsgained')") -ne 4 ]]; then
  echo "$0: $file has no history table with uid, taskid, time and pointsGained" >&2
  exit 1
fi

# What a column of `kind` (text or integer in PostgreSQL) may hold: tally turns an integer
# into its digits when it reads text, the same text that PostgreSQL then holds.
bad() {
  if [[ $2 == integer ]]; then
    echo "typeof($1) <> 'integer'"
  else
    echo "(typeof($1) NOT IN ('text', 'integer') OR instr(CAST($1 AS BLOB), x'00') > 0)"
  fi
}
checks=()
check() {  # table, then column and kind pairs
  local table=$1 column kind
  shift
  while [[ $# -gt 0 ]]; do
    column=$1 kind=$2
    shift 2
    checks+=("SELECT '$table', rowid, '${column//\'/\'\'}', typeof($column) FROM $table
              WHERE $(bad "$column" "$kind")")
  done
}
check users "${users[0]}" text "${users[1]}" text "${users[2]}" text "${users[3]}" text
check activities "${activities[0]}" text "${activities[1]}" text "${activities[2]}" integer
check history "${history[0]}" text "${history[1]}" text "${history[2]}" text "${history[3]}" integer
problems=$(lite -separator ' ' "$(printf '%s UNION ALL ' "${checks[@]}") SELECT 1, 1, 1, 1 WHERE 0
                                 LIMIT 20")
if [[ -n $problems ]]; then
  echo "$0: values that PostgreSQL's columns cannot hold as tally reads them" \
    "(table, rowid, column, SQLite type); nothing was copied:" >&2
  echo "$problems" >&2
  exit 1
fi

# COPY's text format: a tab between columns, and backslash, tab, line feed and carriage
# return escaped; every other byte as it is.
escaped() {
  echo "replace(replace(replace(replace(CAST($1 AS TEXT), '\\', '\\\\'), char(9), '\\t'),
                char(10), '\\n'), char(13), '\\r')"
}
row() {
  local out="" column
  for column in "$@"; do out+="${out:+ || char(9) || }$(escaped "$column")"; done
  echo "$out"
}
# One read transaction, so that the three files are one moment of the database.
lite <<EOF
.mode list
.headers off
BEGIN;
.output $tmp/users.tsv
SELECT $(row "${users[@]}") FROM users;
.output $tmp/activities.tsv
SELECT $(row "${activities[@]}") FROM activities;
.output $tmp/history.tsv
SELECT rowid || char(9) || $(row "${history[@]}") FROM history;
.output stdout
COMMIT;
EOF

# One transaction; history is locked first, so that no completion takes an id meanwhile.
PGCLIENTENCODING=UTF8 psql -X -q -1 -v ON_ERROR_STOP=1 "$conninfo" <<EOF
LOCK TABLE history IN EXCLUSIVE MODE;
DO \$\$
BEGIN
  IF EXISTS (SELECT FROM users) OR EXISTS (SELECT FROM activities)
     OR EXISTS (SELECT FROM history) THEN
    RAISE EXCEPTION 'users, activities and history must be empty; nothing was copied';
  END IF;
END
\$\$;
\\copy users (name, password, uid, role) FROM '$tmp/users.tsv'
\\copy activities (tid, name, points) FROM '$tmp/activities.tsv'
\\copy history (id, uid, taskid, time, pointsGained) FROM '$tmp/history.tsv'
SELECT setval(pg_get_serial_sequence('history', 'id'), greatest(coalesce(max(id), 0), 0) + 1,
              false) AS next FROM history \\gset
EOF
count() { wc -l <"$tmp/$1.tsv" | tr -d ' '; }
echo "Copied $(count users) users, $(count activities) activities and $(count history) history rows"

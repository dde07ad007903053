#!/usr/bin/env bash
# Creates a demo database at the given path from docs/schema.sql and docs/demo-data.sql,
# when nothing is there or only an empty file: SQLite leaves one behind when it opens a path
# that has no database yet, and it holds no tables. Anything else at the path (a database, a
# link, a directory) is never touched.
set -euo pipefail
db=${1:-database/data.db}
root=$(cd "$(dirname "$0")/.." && pwd)
empty_file() { [[ -f $1 && ! -L $1 && ! -s $1 ]]; }
if [[ -e $db || -L $db ]] && ! empty_file "$db"; then
  exit 0
fi
mkdir -p "$(dirname "$db")"
tmp="$db.tmp.$$"
trap 'rm -f "$tmp"' EXIT
sqlite3 -bail "$tmp" < "$root/docs/schema.sql"
sqlite3 -bail "$tmp" < "$root/docs/demo-data.sql"
mv "$tmp" "$db"
trap - EXIT
echo "Created demo database $db"

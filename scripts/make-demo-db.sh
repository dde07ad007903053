#!/usr/bin/env bash
# Creates a demo database at the given path from docs/schema.sql and docs/demo-data.sql,
# unless a file is already there. An existing database is never touched.
set -euo pipefail
db=${1:-database/data.db}
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -e $db ]]; then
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

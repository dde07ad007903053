#!/usr/bin/env bash
# Checks scripts/make-demo-db.sh on what can be at the database path: the demo is made where
# nothing is or only an empty file (SQLite leaves one when it opens a missing database), and
# anything else is left exactly as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
make_db() { "$root/scripts/make-demo-db.sh" "$1" >/dev/null; }
tables() {
  sqlite3 "$1" "SELECT group_concat(name, ' ') FROM
                  (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"
}
fingerprint() { stat -c '%i %s %Y %F' "$1" && sha256sum <"$1"; }

# Made: nothing there (not even the directory), or an empty file.
mkdir "$dir/empty"
: >"$dir/empty/data.db"
for db in "$dir/absent/database/data.db" "$dir/empty/data.db"; do
  make_db "$db" || fail "exit status $? for $db"
  [[ $(tables "$db") == "activities history users" ]] || fail "no demo tables in $db"
  [[ $(sqlite3 "$db" 'SELECT count(*) FROM users') -gt 0 ]] || fail "no demo users in $db"
  [[ -z $(find "$(dirname "$db")" -name '*.tmp.*') ]] || fail "temporary file left beside $db"
done

# Untouched: a database of the operator's, a file that is no database, a link, a directory.
mkdir "$dir/kept"
sqlite3 "$dir/kept/own.db" 'CREATE TABLE mine (x); INSERT INTO mine VALUES (1);'
printf 'not a database' >"$dir/kept/junk.db"
: >"$dir/kept/empty-target"
ln -s empty-target "$dir/kept/link.db"
mkdir "$dir/kept/dir.db"
touch -d '2020-01-01' "$dir/kept/"*
for db in own.db junk.db link.db dir.db; do
  path=$dir/kept/$db
  before=$(fingerprint "$path" 2>/dev/null || stat -c '%i %F' "$path")
  make_db "$path" || fail "exit status $? for $db"
  after=$(fingerprint "$path" 2>/dev/null || stat -c '%i %F' "$path")
  [[ $before == "$after" ]] || fail "$db was changed: $before -> $after"
done
[[ -L $dir/kept/link.db && ! -s $dir/kept/empty-target ]] ||
  fail "the link or its target was changed"
[[ $(sqlite3 "$dir/kept/own.db" 'SELECT x FROM mine') == 1 ]] || fail "own.db lost its row"

[[ $failures -eq 0 ]] || exit 1
echo "make-demo-db.sh: made where nothing or an empty file was, left everything else"

#!/usr/bin/env bash
# bench/ab.sh
# A/B of two tally binaries over loopback with wrk: for each case, rounds of one run of each
# binary back to back, the one going first alternating, each on a fresh start with a fresh copy
# of the fixture, warmed for a second. Prints each round's ratio B/A of the requests a second
# and of the p99, and their geometric means over the rounds. Runs itself inside a private
# network namespace, so that it binds 127.0.0.1:8080 beside whatever else runs on the machine;
# everything it starts is stopped on exit.
#
#   bench/ab.sh A B CASE...      A, B: tally binaries (A is the reference, such as main)
#   CASE: route:connections[:activities], route one of getTasks loginRight loginWrong
#         completeTask mix (see bench/wrk/tally.lua); activities 10 unless given
#
# Settings (environment):
#   AB_ROUNDS=n         rounds per case (3)
#   AB_SECONDS=s        seconds per wrk run (4)
#   AB_WRK_THREADS=n    wrk threads (nproc/2, at least 1, at most the connections)
#   AB_RESULTS=file     appends one line per run, key=value, to this file too
#   AB_STORE=postgres   both binaries serve a private PostgreSQL server started for the run
#                       (bench/postgres.sh's, with the same rows), its history emptied and
#                       checkpointed before every run; SQLite's fixture file otherwise
set -euo pipefail

if [[ ${AB_IN_NETNS:-0} != 1 ]]; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh env AB_IN_NETNS=1 "$0" "$@"
fi
(($# >= 3)) || { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
a=$(realpath "$1")
b=$(realpath "$2")
shift 2
rounds=${AB_ROUNDS:-3}
seconds=${AB_SECONDS:-4}
cores=$(nproc)
wrkThreads=${AB_WRK_THREADS:-$((cores / 2 > 0 ? cores / 2 : 1))}
users=1000
port=8080
store=${AB_STORE:-sqlite}
[[ $store == sqlite || $store == postgres ]] || { echo "ab: AB_STORE=$store: sqlite or postgres" >&2; exit 2; }
for tool in wrk sqlite3 ss; do
  command -v "$tool" >/dev/null || { echo "ab: $tool is missing" >&2; exit 1; }
done
for binary in "$a" "$b"; do [[ -x $binary ]] || { echo "ab: $binary is no executable" >&2; exit 1; }; done

work=$(mktemp -d /tmp/tally-ab.XXXXXX)
tallyPid=""
cleanup() {
  if [[ -n $tallyPid ]]; then
    kill "$tallyPid" 2>/dev/null || true
    wait "$tallyPid" 2>/dev/null || true
  fi
  [[ $store == postgres ]] && stopPostgres
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# docs/schema.sql with $users users (user0000 / pw-0000 ...) and the case's activities.
fixture() {
  local db=$work/fixture-$1.db
  [[ -f $db ]] && return 0
  sqlite3 -bail "$db" <"$root/docs/schema.sql"
  sqlite3 -bail "$db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $users - 1)
INSERT INTO users SELECT printf('user%04d', i), printf('pw-%04d', i), printf('u%04d', i),
  CASE WHEN i % 10 = 0 THEN 'admin' ELSE 'member' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $1 - 1)
INSERT INTO activities SELECT printf('t%d', i), printf('activity %d', i), (i % 20 + 1) * 5 FROM n;
SQL
}

# What bench/postgres.sh needs of its caller.
fail() {
  echo "ab: $*" >&2
  exit 1
}
portBusy() { ss -Hltn "sport = :$1" | grep -q .; }
out=$work
if [[ $store == postgres ]]; then
  # shellcheck source=bench/postgres.sh
  source "$root/bench/postgres.sh"
  pgActivities=""
fi

startTally() {
  local binary=$1 activities=$2 database=""
  rm -rf "$work/run"
  mkdir -p "$work/run/database"
  cp "$work/fixture-$activities.db" "$work/run/database/data.db"
  if [[ $store == postgres ]]; then
    if [[ $pgActivities != "$activities" ]]; then
      stopPostgres
      activities=$activities startPostgres >/dev/null
      pgActivities=$activities
    fi
    pgResetHistory >/dev/null
    database=$pgConninfo
  fi
  (cd "$work/run" && exec env TALLY_MODE=release TALLY_DATABASE="$database" "$binary" \
    >"$work/run/out" 2>"$work/run/err") &
  tallyPid=$!
  for _ in $(seq 100); do
    ss -Hltn "sport = :$port" | grep -q . && return 0
    sleep 0.1
  done
  echo "ab: $binary did not listen: $(cat "$work/run/err")" >&2
  exit 1
}
stopTally() {
  kill "$tallyPid" 2>/dev/null || true
  wait "$tallyPid" 2>/dev/null || true
  tallyPid=""
}

# One run: leaves "rps p99_us" in $work/last.
run() {
  local binary=$1 route=$2 conns=$3 activities=$4 which=$5 round=$6
  local threads=$((wrkThreads < conns ? wrkThreads : conns)) line
  startTally "$binary" "$activities"
  wrk -t1 -c4 -d1s -s "$root/bench/wrk/tally.lua" "http://127.0.0.1:$port" -- mix $users \
    >/dev/null 2>&1 || true
  line=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 10s -s "$root/bench/wrk/tally.lua" \
    "http://127.0.0.1:$port" -- "$route" $users | grep '^WRK ' | sed 's/^WRK //')
  stopTally
  [[ -n ${AB_RESULTS:-} ]] &&
    echo "case=$route:$conns:$activities round=$round which=$which load=$(cut -d' ' -f1 /proc/loadavg) $line" >>"$AB_RESULTS"
  awk '{for (i = 1; i <= NF; i++) {split($i, kv, "="); f[kv[1]] = kv[2]}
        print f["rps"], f["p99_us"]}' <<<"$line" >"$work/last"
}

echo "A: $a"
echo "B: $b"
echo "rounds=$rounds seconds=$seconds wrk_threads=$wrkThreads cores=$cores store=$store"
printf '%-22s %-44s %-9s %-9s\n' "case" "rounds: rps B/A (p99 B/A) [load]" "rps gmean" "p99 gmean"
for given in "$@"; do
  IFS=: read -r route conns activities <<<"$given"
  activities=${activities:-10}
  fixture "$activities"
  ratios=() p99s=() cells=""
  for round in $(seq "$rounds"); do
    order=(A B)
    ((round % 2 == 0)) && order=(B A)
    for which in "${order[@]}"; do
      if [[ $which == A ]]; then
        run "$a" "$route" "$conns" "$activities" A "$round"
        read -r rpsA p99A <"$work/last"
      else
        run "$b" "$route" "$conns" "$activities" B "$round"
        read -r rpsB p99B <"$work/last"
      fi
    done
    r=$(awk -v x="$rpsB" -v y="$rpsA" 'BEGIN {printf "%.3f", x / y}')
    p=$(awk -v x="$p99B" -v y="$p99A" 'BEGIN {printf "%.2f", (y > 0 ? x / y : 0)}')
    ratios+=("$r")
    p99s+=("$p")
    cells+="$r ($p) [$(cut -d' ' -f1 /proc/loadavg)] "
  done
  gmean() { printf '%s\n' "$@" | awk '$1 > 0 {s += log($1); n++} END {printf "%.3f", n ? exp(s / n) : 0}'; }
  printf '%-22s %-44s %-9s %-9s\n' "$route:$conns:$activities" "$cells" "$(gmean "${ratios[@]}")" \
    "$(gmean "${p99s[@]}")"
done

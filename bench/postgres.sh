# bench/postgres.sh
# shellcheck shell=bash
# The part `postgres` of bench/run.sh, which sources it: tally on a private PostgreSQL 15
# server started for the run, beside a Node.js cluster with node-postgres on the same server
# (bench/node-pg/server.js), the two alternating in rounds like the SQLite runs, and pgbench
# running the same statements as a reference. Uses run.sh's runWrk, startTally and stopPid.
#
# The server: its own cluster in a scratch directory, run as the postgres user, listening on
# 127.0.0.1:5432 of the bench's private network namespace with trust for its peers there (no
# other process reaches that address) and tuned as for a benchmark box: connections for
# pgbench's 256 clients and every pool, 1 GiB of shared buffers, no checkpoint during a run
# (one is taken before each completion run instead), commits synchronous and synced as in
# production.
#
# Settings (environment, beside run.sh's):
#   BENCH_NODE_WORKERS=n  the Node.js cluster's processes (nproc)
#   BENCH_NODE_POOL=n     node-postgres connections per process (4)
#   BENCH_PGBENCH_MODE=m  pgbench's protocol (extended: unnamed statements, as tally runs them;
#                         prepared: each statement parsed once per connection)
#   BENCH_PG_OPTIONS="-c name=value ..."  further server settings, for a run that looks into
#                         the server (shared_preload_libraries=pg_stat_statements, logging)

pgBin=/usr/lib/postgresql/15/bin
pgPort=5432
pgDir=""
pgPid=""
pgLauncher=""
nodePid=""
nodeWorkers=${BENCH_NODE_WORKERS:-$cores}
nodePool=${BENCH_NODE_POOL:-4}
pgbenchMode=${BENCH_PGBENCH_MODE:-extended}
pgConninfo="host=127.0.0.1 port=$pgPort dbname=tally user=tally"

asPostgres() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
psqlAdmin() {
  "$pgBin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p $pgPort -U postgres "$@"
}

startPostgres() {
  for tool in "$pgBin/postgres" "$pgBin/pgbench" node; do
    [[ -x $tool ]] || command -v "$tool" >/dev/null ||
      fail "$tool is missing: run 'make bench' (it installs PostgreSQL and Node.js)"
  done
  portBusy $pgPort && fail "something already listens on 127.0.0.1:$pgPort"
  # A directory the server's user can reach: the work directory is closed to it.
  pgDir=$(mktemp -d /tmp/tally-bench-pg.XXXXXX)
  [[ $(id -u) -eq 0 ]] && chown postgres: "$pgDir"
  chmod 0700 "$pgDir"
  asPostgres "$pgBin/initdb" -D "$pgDir/data" --auth=trust --username=postgres --encoding=UTF8 \
    --no-locale >"$pgDir/initdb.log" 2>&1 || { cat "$pgDir/initdb.log"; fail "initdb failed"; }
  local settings=(
    -c listen_addresses=127.0.0.1 -c port=$pgPort -c unix_socket_directories="$pgDir"
    -c max_connections=$((256 + nodeWorkers * nodePool + 64))
    -c shared_buffers=1GB -c max_wal_size=16GB -c checkpoint_timeout=1h
    -c synchronous_commit=on -c fsync=on -c jit=off -c log_min_messages=warning
    ${BENCH_PG_OPTIONS:-})
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$pgBin/postgres" -D "$pgDir/data" "${settings[@]}" \
      >>"$pgDir/server.log" 2>&1 &
  else
    "$pgBin/postgres" -D "$pgDir/data" "${settings[@]}" >>"$pgDir/server.log" 2>&1 &
  fi
  pgLauncher=$!
  for _ in $(seq 300); do
    "$pgBin/pg_isready" -q -h 127.0.0.1 -p $pgPort && break
    kill -0 "$pgLauncher" 2>/dev/null || { tail -20 "$pgDir/server.log"; fail "PostgreSQL did not start"; }
    sleep 0.1
  done
  pgPid=$(head -n 1 "$pgDir/data/postmaster.pid")
  psqlAdmin -d postgres -c 'CREATE DATABASE tally'
  psqlAdmin -d tally -f "$root/docs/schema-postgres.sql" >/dev/null
  # The SQLite fixture's rows, in the same order.
  psqlAdmin -d tally <<SQL
INSERT INTO users SELECT 'user' || lpad(i::text, 4, '0'), 'pw-' || lpad(i::text, 4, '0'),
  'u' || lpad(i::text, 4, '0'), CASE WHEN i % 10 = 0 THEN 'admin' ELSE 'member' END
  FROM generate_series(0, $users - 1) AS i;
INSERT INTO activities SELECT 't' || i, 'activity ' || i, (i % 20 + 1) * 5
  FROM generate_series(0, $activities - 1) AS i;
ANALYZE;
SQL
}
stopPostgres() {
  [[ -n $pgPid ]] && kill -INT "$pgPid" 2>/dev/null
  [[ -n $pgLauncher ]] && wait "$pgLauncher" 2>/dev/null
  pgPid=""
  pgLauncher=""
  if [[ -n $pgDir ]]; then
    cp "$pgDir/server.log" "$out/postgres.log" 2>/dev/null || true
    rm -rf "$pgDir"
    pgDir=""
  fi
}
pgHistoryRows() { psqlAdmin -d tally -At -c 'SELECT count(*) FROM history'; }
# Every completion run meets an empty history and a fresh checkpoint, whichever server runs.
pgResetHistory() { psqlAdmin -d tally -c 'TRUNCATE history RESTART IDENTITY' -c 'CHECKPOINT'; }

# The statements of src/handlers/queries.h, written once there: printed one a line as
# "name<TAB>SQL" with each ? turned into $1, $2, ... ("dollars") or into :p1, :p2, ...
# (pgbench's variables, "colons").
tallyStatements() {
  python3 - "$root/src/handlers/queries.h" "$1" <<'PY'
import re, sys
text, style = open(sys.argv[1]).read(), sys.argv[2]
for name, parts in re.findall(r'(k\w+)\s*=\s*((?:"[^"]*"\s*)+);', text):
    sql = "".join(re.findall(r'"([^"]*)"', parts))
    n = iter(range(1, 100))
    print(name, re.sub(r"\?", lambda m: ("$%d" if style == "dollars" else ":p%d") % next(n), sql),
          sep="\t")
PY
}

startNode() {
  current=node
  for _ in $(seq 120); do
    portBusy $port || break
    sleep 0.5
  done
  portBusy $port && fail "127.0.0.1:$port stayed taken by pid $(listenerPid $port)"
  env NODE_PATH="$nodePath" PGHOST=127.0.0.1 PGPORT=$pgPort PGUSER=tally PGDATABASE=tally \
    PORT=$port WORKERS=$nodeWorkers POOL_MAX=$nodePool NODE_ENV=production \
    node "$root/bench/node-pg/server.js" >>"$work/node.out" 2>>"$work/node.err" &
  nodePid=$!
  waitForPort $port
}
stopNode() {
  # The primary stops its workers and then itself.
  stopPid "$nodePid"
  nodePid=""
}

# One pgbench run of a route's statement: appends a line like runWrk's, server=pgbench.
# The parameters tally binds are pgbench's variables: the login's name and the completion's
# uid, tid and time fixed for the run, its points drawn per transaction.
runPgbench() {
  local kind=$1 conns=$2 seconds=$3 script=$work/pgbench-$1.sql file="$out/pgbench-$1-$2.txt"
  local threads=$((wrkThreads < conns ? wrkThreads : conns)) history0=0 cpu0 cpu1 values=()
  case $kind in
    loginRight) values=(-D p1=user0042) ;;
    completeTask) values=(-D p1=u0042 -D p2=t2 -D p3=2024-05-01T10:00:00Z) ;;
  esac
  [[ $kind == completeTask ]] && { pgResetHistory >/dev/null; history0=$(pgHistoryRows); }
  local before
  before=$(pgrep -c -P "$pgPid" || true)
  cpu0=$(pgTicks)
  /usr/bin/time -f 'PGBENCHCPU user=%U sys=%S' \
    "$pgBin/pgbench" -n -M "$pgbenchMode" -c "$conns" -j "$threads" -T "$seconds" -f "$script" \
    "${values[@]}" -h 127.0.0.1 -p $pgPort -U tally tally >"$file" 2>&1 ||
    { cat "$file"; fail "pgbench failed"; }
  # pgbench's backends end after it does: their CPU is counted once the postmaster has reaped
  # them.
  for _ in $(seq 100); do
    (($(pgrep -c -P "$pgPid" || true) <= before)) && break
    sleep 0.1
  done
  cpu1=$(pgTicks)
  local line="server=pgbench kind=$kind conns=$conns threads=$threads seconds=$seconds mode=$pgbenchMode"
  line+=" requests=$(awk '/number of transactions actually processed/ {print $NF}' "$file" | cut -d/ -f1)"
  line+=" rps=$(awk '/^tps = / {print $3; exit}' "$file")"
  line+=" mean_us=$(awk '/^latency average/ {printf "%.0f", $4 * 1000}' "$file")"
  line+=" failed=$(awk '/number of failed transactions/ {print $5}' "$file")"
  line+=" $(grep '^PGBENCHCPU ' "$file" | sed 's/^PGBENCHCPU //; s/user=/client_user=/; s/sys=/client_sys=/')"
  line+=" pg_cpu_s=$(awk -v a="$cpu0" -v b="$cpu1" -v t="$ticks" 'BEGIN {printf "%.2f", (b - a) / t}')"
  [[ $kind == completeTask ]] && line+=" history_added=$(($(pgHistoryRows) - history0))"
  echo "$line" >>"$results"
  log "$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^(server|kind|conns|rps|history_added)=/) printf "%s ", $i}' <<<"$line")"
}

# pgbench's scripts: each route's statement as tally runs it.
writePgbenchScripts() {
  local name sql
  while IFS=$'\t' read -r name sql; do
    case $name in
      kListTasks) echo "$sql;" >"$work/pgbench-getTasks.sql" ;;
      kLookupUser) echo "$sql;" >"$work/pgbench-loginRight.sql" ;;
      kInsertHistory) printf '\\set p4 random(0, 99)\n%s;\n' "$sql" >"$work/pgbench-completeTask.sql" ;;
    esac
  done < <(tallyStatements colons)
}

# The server's CPU ticks so far: the postmaster's own and those of the backends it has reaped
# (cutime, cstime), and those of the backends still running, so that a span's delta counts
# connections that ended within it too.
pgTicks() {
  local rest f
  rest=$(sed 's/^.*) //' "/proc/$pgPid/stat")
  read -r -a f <<<"$rest"
  echo $((f[11] + f[12] + f[13] + f[14] + $(cpuTicks $(pgrep -P "$pgPid" || true))))
}
# Context switches so far of the given processes' threads: each is a wake-up after a wait.
wakeups() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/status 2>/dev/null; done |
    awk '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print n + 0}'
}
# PostgreSQL's CPU and wake-ups beside a wrk run, and the server's wake-ups: runWrk calls
# these with the server's pids; they do nothing without the PostgreSQL server.
pgBefore=""
pgCpuStart() {
  pgBefore=""
  [[ -n $pgPid ]] || return 0
  pgBefore="$(pgTicks) $(wakeups $(pgrep -P "$pgPid")) $(wakeups "$@")"
}
pgCpuLine() {
  [[ -n $pgBefore ]] || return 0
  local cpu0 pgWake0 serverWake0
  read -r cpu0 pgWake0 serverWake0 <<<"$pgBefore"
  printf ' pg_cpu_s=%s pg_wakeups=%d server_wakeups=%d pg_connections=%d' \
    "$(awk -v a="$cpu0" -v b="$(pgTicks)" -v t="$ticks" 'BEGIN {printf "%.2f", (b - a) / t}')" \
    $(($(wakeups $(pgrep -P "$pgPid")) - pgWake0)) $(($(wakeups "$@") - serverWake0)) \
    "$(psqlAdmin -d tally -At -c "SELECT count(*) FROM pg_stat_activity WHERE usename = 'tally'")"
}

# Each start is warmed by 2 s of the route it is measured on at 64 connections, so that every
# pool has opened its connections and the Node.js processes have compiled their hot paths.
# The warm-up's last requests are still answered after wrk has left; a run that began while
# they were would count the 200s logged after it began of rows stored before: tally's log is
# waited for until it has been still for a moment.
warmRoute() {
  local kind=$1 server=$2
  wrk -t"$((wrkThreads < 64 ? wrkThreads : 64))" -c64 -d2s -s "$root/bench/wrk/tally.lua" \
    "http://127.0.0.1:$port" -- "$kind" "$users" >/dev/null 2>&1 || true
  if [[ $server == node ]]; then
    sleep 0.5
    return
  fi
  local size last=-1
  for _ in $(seq 30); do
    size=$(stat -c %s "$work/$server.out")
    [[ $size == "$last" ]] && break
    last=$size
    sleep 0.2
  done
}

postgresPart() {
  log "PostgreSQL: a private server, tally on it against the Node.js cluster ($nodeWorkers processes, $nodePool connections each)"
  nodePath=${BENCH_NODE_PATH-}
  # The Node.js server and pgbench must run tally's own statements.
  local name sql
  while IFS=$'\t' read -r name sql; do
    grep -qF "'$sql'" "$root/bench/node-pg/server.js" ||
      fail "bench/node-pg/server.js does not run tally's $name: $sql"
  done < <(tallyStatements dollars)
  writePgbenchScripts
  startPostgres
  echo "pg_version=$("$pgBin/postgres" --version | awk '{print $3}') node_version=$(node -v) node_workers=$nodeWorkers node_pool=$nodePool pgbench_mode=$pgbenchMode max_connections=$((256 + nodeWorkers * nodePool + 64))" >>"$results"

  # The same answers from all three: tally on SQLite (captured at the start), tally on
  # PostgreSQL and the Node.js server, each on a fresh history.
  pgResetHistory >/dev/null
  tallyEnv=(TALLY_DATABASE="$pgConninfo")
  startTally tally-pg
  python3 "$root/bench/answers.py" ask $port "$work/answers-tally-pg"
  stopTally
  tallyEnv=()
  # As many rows as completions answered 200, and at least one.
  local stored
  stored=$(grep -lx 'status 200' "$work/answers-tally-pg"/complete* | wc -l)
  ((stored > 0)) && [[ $(pgHistoryRows) == "$stored" ]] ||
    fail "tally with TALLY_DATABASE did not store its completions on PostgreSQL (is the store wired in?)"
  pgResetHistory >/dev/null
  startNode
  python3 "$root/bench/answers.py" ask $port "$work/answers-node"
  stopNode
  python3 "$root/bench/answers.py" compare "$work/answers-tally-pg" "tally on PostgreSQL" \
    "$work/answers-node" "the Node.js server" || fail "the answers differ (above)"
  python3 "$root/bench/answers.py" compare "$work/answers-tally" "tally on SQLite" \
    "$work/answers-tally-pg" "tally on PostgreSQL" || fail "the answers differ (above)"
  echo "postgres_answers=identical" >>"$results"

  local kind c server
  for kind in getTasks loginRight completeTask; do
    for c in 64 256; do
      local statuses=""
      [[ $kind == completeTask ]] && statuses=statuses
      for round in $(seq "$rounds"); do
        local order=(tally-pg node)
        ((pair++ % 2 == 1)) && order=(node tally-pg)
        for server in "${order[@]}"; do
          [[ $kind == completeTask ]] && pgResetHistory >/dev/null
          if [[ $server == node ]]; then
            startNode
          else
            tallyEnv=(TALLY_DATABASE="$pgConninfo")
            startTally tally-pg
          fi
          warmRoute "$kind" "$server"
          runWrk "$server" "$kind" "$c" "$roundSeconds" "$statuses" "store=postgres"
          if [[ $server == node ]]; then stopNode; else stopTally; tallyEnv=(); fi
        done
      done
      round=""
      runPgbench "$kind" "$c" "$roundSeconds"
    done
  done
  echo "tally_pg_stderr_lines=$(grep -c . "$work/tally-pg.err" || true)" >>"$results"
  stopPostgres
}

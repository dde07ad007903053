#!/usr/bin/env bash
# bench/run.sh
# `make bench`: builds tally and the benchmark programs (Release), makes a fixture database,
# measures the ceilings (nginx serving tally's exact bytes, SQLite running tally's statements)
# and then tally itself with wrk over loopback, each run taken twice in a row, once with this
# build and once with a baseline build (the two alternating in which goes first; for the task
# list and login, nginx a third time, tally's run between the other two), and rewrites
# docs/benchmarks.md and docs/benchmarks.png. Every load run is bounded by wrk -d; everything
# started here is stopped on exit, also on failure or Ctrl-C. The quota part runs tally in a
# cgroup of its own, made for the run and removed on exit. The part postgres (bench/postgres.sh)
# measures tally on a private PostgreSQL server beside a Node.js cluster on the same server.
# The script runs itself in a private network namespace, so that what it binds on loopback
# (tally's fixed port, nginx, PostgreSQL) meets nothing else of the machine.
#
# Settings (environment):
#   BENCH_DURATION=s      seconds per wrk run (10; 8 on machines with 4 cores or fewer)
#   BENCH_ROUNDS=n        rounds of the reads and completions (3), each run lasting half of
#                         BENCH_DURATION, the servers' order turned round every round
#   BENCH_SOAK=s          seconds of the 256-client completion soak (60)
#   BENCH_ACTIVITIES=n    rows in activities (10; 1000 for the large task list)
#   BENCH_IDLE=n          idle keep-alive connections held during the idle run (15000), by
#                         holders of at most 5000 connections each
#   BENCH_BASELINE=path   the baseline's tally binary; otherwise it is built from
#   BENCH_BASELINE_REV=r  this git revision (ed6e6e2, the last thread-per-connection build) in a
#                         temporary worktree, once, into build/bench-baseline/<commit>
#   BENCH_WRK_THREADS=n   wrk threads (nproc/2, at least 1, at most the connections)
#   BENCH_QUICK=1         short runs (3 s, 15 s soak) to try the script out; not for the doc
#   BENCH_BUILD_DIR=dir   build tree (build/bench)
#   BENCH_NO_DOC=1        leave docs/ alone (the results stay in the build tree)
#   BENCH_PARTS="..."     only these parts, leaving docs/ alone: ceilings micro reads
#                         completions mix idle soak quota postgres (all of them by default);
#                         postgres alone (`make bench-postgres`) rewrites only the PostgreSQL
#                         section of docs/benchmarks.md
#   BENCH_QUOTA_BASELINE=1  the quota part measures the baseline too, not only this build
#   and those of bench/postgres.sh (BENCH_NODE_WORKERS, BENCH_NODE_POOL, BENCH_PGBENCH_MODE)
set -euo pipefail

if [[ ${BENCH_IN_NETNS:-0} != 1 ]]; then
  # node-pg comes from the package mirror, which the namespace does not reach.
  if [[ ${BENCH_PARTS:-all} == all || " ${BENCH_PARTS} " == *" postgres "* ]]; then
    BENCH_NODE_PATH=$("$(dirname "$0")/node-pg/install.sh") || exit 1
    export BENCH_NODE_PATH
  fi
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh env BENCH_IN_NETNS=1 "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$(date +%s)
cores=$(nproc)
loadStart=$(cut -d' ' -f1 /proc/loadavg)

duration=${BENCH_DURATION:-$([[ $cores -le 4 ]] && echo 8 || echo 10)}
soak=${BENCH_SOAK:-60}
activities=${BENCH_ACTIVITIES:-10}
idle=${BENCH_IDLE:-15000}
holderShare=5000
users=1000
rounds=${BENCH_ROUNDS:-3}
if [[ ${BENCH_QUICK:-0} == 1 ]]; then
  duration=3
  soak=15
  rounds=${BENCH_ROUNDS:-1}
fi
# The machine's pace swings twofold within minutes: a figure of one run each could compare a
# quiet minute of one server with a loud one of the other. The reads and the completions are
# taken in rounds instead, each server's runs of a route summed over them.
roundSeconds=$((rounds > 1 ? (duration + 1) / 2 : duration))
round=""
# Half the cores: with a third, wrk itself ran at 99 % of its threads against nginx.
wrkThreads=${BENCH_WRK_THREADS:-$((cores / 2 > 0 ? cores / 2 : 1))}
build=${BENCH_BUILD_DIR:-$root/build/bench}
port=8080
connections=(1 64 256)

parts=${BENCH_PARTS:-all}
want() { [[ $parts == all || " $parts " == *" $1 "* ]]; }
# The parts that run the baseline; without them none is built.
wantsBaseline() {
  local part
  for part in reads completions mix idle soak quota; do want $part && return 0; done
  return 1
}
log() { printf '[bench %4ds] %s\n' $(($(date +%s) - started)) "$*"; }
fail() {
  echo "bench: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------------------------
# Everything this script starts is recorded here and stopped on exit.
tallyPid=""
current=""  # The server running now: tally (this build), baseline, tally-pg (this build on
            # PostgreSQL) or node.
tallyEnv=()  # Settings of the next tally started, beside TALLY_MODE.
nginxPid=""
out=""
holderPids=()
work=""
baselineTree=""
cpuCgroups=()  # Made by the quota part; removed on exit, once tally has left them.
stopPid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in "${holderPids[@]}"; do stopPid "$pid"; done
  stopPid "$tallyPid"
  stopPid "$nginxPid"
  stopPid "$nodePid"
  stopPostgres
  wait 2>/dev/null || true
  for dir in "${cpuCgroups[@]}"; do rmdir "$dir" 2>/dev/null || true; done
  if [[ -n $baselineTree ]]; then
    git -C "$root" worktree remove --force "$baselineTree/src" >/dev/null 2>&1 || true
    rm -rf "$baselineTree"
  fi
  if [[ -n $work && -d $work ]]; then
    cp "$work/tally.err" "$out/tally.stderr.txt" 2>/dev/null || true
    cp "$work/baseline.err" "$out/baseline.stderr.txt" 2>/dev/null || true
    cp "$work/tally-pg.err" "$out/tally-pg.stderr.txt" 2>/dev/null || true
    cp "$work/node.err" "$out/node.stderr.txt" 2>/dev/null || true
    rm -rf "$work"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

portBusy() { ss -Hltn "sport = :$1" | grep -q .; }
source "$root/bench/postgres.sh"

# ---------------------------------------------------------------------------------------------
for tool in wrk nginx gnuplot sqlite3 cmake ss python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run 'make bench' (it installs them)"
done
portBusy $port && fail "something already listens on 127.0.0.1:$port; stop it first"

# Enough descriptors for the idle connections, wrk's and the holder's (tally raises its own).
hardLimit=$(ulimit -Hn)
if [[ $hardLimit != unlimited ]]; then
  ulimit -n "$hardLimit"
  if ((hardLimit < idle + 512)); then
    idle=$((hardLimit - 512))
    log "open-file limit $hardLimit: holding $idle idle connections instead"
  fi
else
  ulimit -n 1048576 2>/dev/null || true
fi

# Builds share the machine with others: at most 8 jobs, or JOBS.
buildJobs=${JOBS:-$((cores < 8 ? cores : 8))}
log "building (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALLY_BENCH=ON -DBUILD_TESTING=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; fail "configure failed"; }
cmake --build "$build" -j "$buildJobs" --target tally tally_micro_bench tally_store_bench \
  tally_idle_holder tally_open_counter tally_thread_counts >"$build.build.log" 2>&1 ||
  { tail -50 "$build.build.log"; fail "build failed"; }

# The baseline: a binary given, or a build of a revision made in a temporary worktree.
baselineRev=${BENCH_BASELINE_REV:-ed6e6e2}
baseline=${BENCH_BASELINE:-}
if ! wantsBaseline; then
  baseline=/bin/true
  baselineName="none (not run)"
elif [[ -z $baseline ]]; then
  commit=$(git -C "$root" rev-parse --verify --quiet "$baselineRev^{commit}") ||
    fail "BENCH_BASELINE_REV=$baselineRev is not a commit of this repository"
  baseBuild=$root/build/bench-baseline/${commit:0:12}
  if [[ ! -x $baseBuild/tally ]]; then
    log "building the baseline, $baselineRev (${commit:0:12}), in $baseBuild"
    baselineTree=$(mktemp -d /tmp/tally-baseline.XXXXXX)
    git -C "$root" worktree add --detach "$baselineTree/src" "$commit" >"$build.baseline.log" 2>&1 ||
      { cat "$build.baseline.log"; fail "cannot check out $baselineRev"; }
    { cmake -S "$baselineTree/src" -B "$baseBuild" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
      cmake --build "$baseBuild" -j "$buildJobs" --target tally; } >>"$build.baseline.log" 2>&1 ||
      { tail -50 "$build.baseline.log"; fail "the baseline build failed"; }
    git -C "$root" worktree remove --force "$baselineTree/src" >/dev/null 2>&1 || true
    rm -rf "$baselineTree"
    baselineTree=""
  fi
  baseline=$baseBuild/tally
  baselineName="$baselineRev (${commit:0:12})"
else
  # Named relative to the repository, so that the report carries no path of this machine.
  baselineName=$(realpath -m --relative-to="$root" "$baseline")
  [[ $baselineName == ../* ]] && baselineName="a given binary ($(basename "$baseline"))"
fi
[[ -x $baseline ]] || fail "the baseline $baseline is not an executable"
built=$(date +%s)
# What this build runs here: the CPUs it may use and its threads (loops before the open-file
# limit caps them).
threadCounts=$("$build/bench/tally_thread_counts")

work=$(mktemp -d /tmp/tally-bench.XXXXXX)
out="$build/bench-results"
rm -rf "$out"
mkdir -p "$out"
results="$out/results.txt"
: >"$results"

# ---------------------------------------------------------------------------------------------
# The fixture: docs/schema.sql with $users users (user0000 / pw-0000 ...) and $activities
# activities.
makeFixture() {
  local db=$1
  mkdir -p "$(dirname "$db")"
  rm -f "$db"
  sqlite3 -bail "$db" <"$root/docs/schema.sql"
  sqlite3 -bail "$db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $users - 1)
INSERT INTO users SELECT printf('user%04d', i), printf('pw-%04d', i), printf('u%04d', i),
  CASE WHEN i % 10 = 0 THEN 'admin' ELSE 'member' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $activities - 1)
INSERT INTO activities SELECT printf('t%d', i), printf('activity %d', i), (i % 20 + 1) * 5 FROM n;
SQL
}
# Every start of either build gets a fresh copy of one fixture: the completion runs add
# hundreds of thousands of rows, many more for tally than for the baseline, and the two
# builds of a pair must meet the same file.
makeFixture "$work/fixture.db"
makeFixture "$work/store/data.db"
mkdir -p "$work/tally/database" "$work/baseline/database"
isTally() { [[ $1 == tally || $1 == baseline || $1 == tally-pg ]]; }
onSqlite() { [[ $1 == tally || $1 == baseline ]]; }
historyRows() {
  if onSqlite "$current"; then
    sqlite3 -cmd '.timeout 30000' "$work/$current/database/data.db" 'SELECT count(*) FROM history;'
  else
    pgHistoryRows
  fi
}

# ---------------------------------------------------------------------------------------------
# Process figures: CPU ticks (utime + stime) of a set of pids, peak resident memory of one.
ticks=$(getconf CLK_TCK)
cpuTicks() {
  local total=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    # Fields after the command name, which may hold blanks: utime is 14th, stime 15th.
    local rest
    rest=$(sed 's/^.*) //' "/proc/$pid/stat")
    read -r -a f <<<"$rest"
    total=$((total + f[11] + f[12]))
  done
  echo $total
}
peakKb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
resetPeak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }
# The wall clock less the monotonic one, in seconds: constant unless the clock is set.
clockOffset() { python3 -c 'import time; print("%.3f" % (time.time() - time.monotonic()))'; }
opensSoFar() { od -An -tu8 -N8 "$work/$current.opens" 2>/dev/null | tr -d ' ' || echo 0; }
commitsSoFar() { od -An -tu8 -j8 -N8 "$work/$current.opens" 2>/dev/null | tr -d ' ' || echo 0; }
rssKb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threadsOf() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
serverPids() {
  if isTally "$1"; then
    echo "$tallyPid"
  elif [[ $1 == node ]]; then
    echo "$nodePid" $(pgrep -P "$nodePid" || true)
  else
    echo "$nginxPid" $(pgrep -P "$nginxPid" || true)
  fi
}

# tally ending by itself is a finding, not a reason to lose the run: the report is written
# with what was measured and says where tally ended, then the script fails.
tallyAlive() {
  isTally "$1" || return 0
  kill -0 "$tallyPid" 2>/dev/null && return 0
  echo "crashed_during=$1/$kind/$conns" >>"$results"
  tallyPid=""
  cp "$work/$1.err" "$out/$1.stderr.txt"
  echo "bench: $1 ended during $kind at $conns connections: $(head -c 600 "$work/$1.err")" >&2
  writeMachine
  writeReport
  exit 1
}

writeMachine() {
  finished=$(date +%s)
  tallyErrors=$(grep -c . "$work/tally.err" || true)
  baselineErrors=$(grep -c . "$work/baseline.err" 2>/dev/null || true)
{
  echo "machine cores=$cores"
  echo "machine cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo | tr ' ' '_')"
  echo "machine memory_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)"
  echo "machine kernel=$(uname -r)"
  echo "machine load_start=$loadStart load_end=$(cut -d' ' -f1 /proc/loadavg)"
  echo "machine wrk=$(wrk -v 2>&1 | head -1 | awk '{print $2}')"
  echo "machine nginx=$(nginx -v 2>&1 | sed 's/.*nginx\///')"
  echo "settings duration=$duration rounds=$rounds round_seconds=$roundSeconds soak=$soak users=$users activities=$activities idle=$idle wrk_threads=$wrkThreads $threadCounts"
  echo "timing build_s=$((built - started)) total_s=$((finished - started))"
  echo "baseline name=$(tr ' ' '_' <<<"$baselineName") stderr_lines=${baselineErrors:-0}"
  echo "tally stderr_lines=$tallyErrors getTasks_bytes=$(stat -c %s "$work/getTasks.body") login_bytes=$(stat -c %s "$work/login.body")"
} >"$out/machine.txt"

}

writeReport() {
if [[ $parts == postgres ]]; then
  # The PostgreSQL section alone, written into the report of the last full run.
  local doc=$root/docs/benchmarks.md
  if [[ ${BENCH_NO_DOC:-0} == 1 || ${BENCH_QUICK:-0} == 1 ]]; then
    cp "$doc" "$out/benchmarks.md"
    doc=$out/benchmarks.md
  fi
  python3 "$root/bench/report.py" --postgres "$out" "$doc"
  log "wrote the PostgreSQL section of $(realpath --relative-to="$root" "$doc")"
elif [[ $parts != all ]]; then
  log "figures of the parts run ($parts) in $results; no report written"
elif [[ ${BENCH_NO_DOC:-0} == 1 || ${BENCH_QUICK:-0} == 1 ]]; then
  python3 "$root/bench/report.py" "$out" "$out/benchmarks.md" "$out/benchmarks.png"
  log "report in $out/benchmarks.md (docs/ untouched)"
else
  python3 "$root/bench/report.py" "$out" "$root/docs/benchmarks.md" "$root/docs/benchmarks.png"
  log "rewrote docs/benchmarks.md and docs/benchmarks.png"
fi
}

# The raw single-connection commit rate now, in commits a second. The disk's pace swings
# twofold within minutes on a shared machine, so each completion run is framed by two of
# these, and its ratio taken against their mean rather than against the early ceiling.
commitRateNow() {
  "$build/bench/tally_store_bench" --db="$work/store/data.db" --threads=1 \
    --benchmark_filter='^sqlite/commit' --benchmark_min_time="$commitMin" 2>/dev/null |
    awk '/^sqlite\/commit/ { for (i = 1; i <= NF; i++) if ($i ~ /^items_per_second=/) {
      v = substr($i, 18); m = 1
      if (v ~ /k\/s$/) m = 1000
      sub(/[k]?\/s$/, "", v); printf "%.1f", v * m } }'
}
commitMin=$([[ ${BENCH_QUICK:-0} == 1 ]] && echo 0.5 || echo 2)

# One wrk run. Appends one line of key=value figures to $results.
#   runWrk <server> <kind> <connections> <seconds> [statuses] [extra key=value...]
runWrk() {
  local server=$1 kind=$2 conns=$3 seconds=$4 statuses=${5:-} extra=${6:-}
  local url threads=$((wrkThreads < conns ? wrkThreads : conns))
  [[ $server == nginx ]] && url="http://127.0.0.1:$nginxPort" || url="http://127.0.0.1:$port"
  local pids cpu0 cpu1 opens0=0 opens1=0 commits0=0 history0=0 history1=0 logOffset=0 rss=0
  pids=$(serverPids "$server")
  tallyAlive "$server"
  if isTally "$server"; then
    resetPeak "$tallyPid"
    opens0=$(opensSoFar)
    commits0=$(commitsSoFar)
    logOffset=$(stat -c %s "$work/$server.out")
  fi
  [[ $server != nginx ]] && [[ $kind == completeTask || $kind == mix ]] && history0=$(historyRows)
  local commitBefore="" commitAfter=""
  onSqlite "$server" && [[ $kind == completeTask ]] && commitBefore=$(commitRateNow)
  pgCpuStart $pids
  cpu0=$(cpuTicks $pids)
  local clock0 clock1
  clock0=$(clockOffset)
  local file="$out/wrk-$server-$kind-$conns${extra:+-${extra%%=*}}.txt"
  /usr/bin/time -f 'WRKCPU user=%U sys=%S' \
    wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 10s -s "$root/bench/wrk/tally.lua" \
    "$url" -- "$kind" "$users" $statuses >"$file" 2>&1 || { cat "$file"; fail "wrk failed"; }
  clock1=$(clockOffset)
  # Requests in flight when wrk stopped are still answered (a completion may wait for the
  # database); wait until tally's log has been still for a second.
  if isTally "$server"; then
    local size last=-1
    for _ in $(seq 30); do
      size=$(stat -c %s "$work/$server.out")
      [[ $size == "$last" ]] && break
      last=$size
      sleep 1
    done
  else
    sleep 0.5
  fi
  cpu1=$(cpuTicks $pids)
  local pgCpu
  pgCpu=$(pgCpuLine $pids)
  [[ -n $commitBefore ]] && commitAfter=$(commitRateNow)
  tallyAlive "$server"
  local line
  line="server=$server kind=$kind conns=$conns threads=$threads seconds=$seconds $extra"
  [[ -n $round ]] && line+=" round=$round"
  line+=" load1=$(cut -d' ' -f1 /proc/loadavg)"
  line+=" $(grep '^WRK ' "$file" | sed 's/^WRK //')"
  line+=" $(grep '^WRKCPU ' "$file" | sed 's/^WRKCPU //' | sed 's/user=/wrk_user=/; s/sys=/wrk_sys=/')"
  # wrk times its requests and its run by the wall clock: a virtual machine whose clock is
  # set while it runs (after a snapshot is restored) gets a run that seems to last longer,
  # with requests that seem to time out.
  local step
  step=$(awk -v a="$clock0" -v b="$clock1" 'BEGIN {d = b - a; printf "%.3f", d < 0 ? -d : d}')
  line+=" clock_step_s=$step"
  awk -v s="$step" 'BEGIN {exit !(s > 0.5)}' &&
    log "the wall clock moved by $step s during this run: its wrk figures are not to be trusted"
  line+=" server_cpu_s=$(awk -v a="$cpu0" -v b="$cpu1" -v t="$ticks" 'BEGIN {printf "%.2f", (b - a) / t}')$pgCpu"
  if isTally "$server"; then
    rss=$(peakKb "$tallyPid")
    opens1=$(opensSoFar)
    line+=" rss_kb=$rss opens=$((opens1 - opens0))"
    # Statuses exactly as tally logged them, from the request-log lines of this run.
    line+=" threads_after=$(threadsOf "$tallyPid")"
    line+=" $(tail -c +$((logOffset + 1)) "$work/$server.out" | awk -F'|' '
      NF >= 5 { s = $2; gsub(/ /, "", s); n[s]++; total++ }
      END { printf "log_total=%d log_200=%d log_304=%d log_404=%d log_406=%d log_500=%d",
            total, n["200"], n["304"], n["404"], n["406"], n["500"] }')"
    if [[ $kind == completeTask || $kind == mix ]]; then
      history1=$(historyRows)
      line+=" history_added=$((history1 - history0)) commits=$(($(commitsSoFar) - ${commits0:-0}))"
    fi
    [[ -n $commitBefore ]] && line+=" commit_before=$commitBefore commit_after=$commitAfter"
  elif [[ $server == node ]] && [[ $kind == completeTask || $kind == mix ]]; then
    line+=" history_added=$(($(historyRows) - history0))"
  fi
  echo "$line" >>"$results"
  log "$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^(server|kind|conns|rps|p50_us|p99_us|log_200|log_304|history_added|commits|commit_before|commit_after)=/) printf "%s ", $i}' <<<"$line")"
}

waitForPort() {
  for _ in $(seq 100); do
    portBusy "$1" && return 0
    sleep 0.1
  done
  fail "nothing listens on port $1"
}

# ---------------------------------------------------------------------------------------------
log "starting tally to capture its answers"
listenerPid() { ss -Hltnp "sport = :$1" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2; }
# startTally [tally|baseline]: starts that build (this one by default) in its own directory,
# under the command prefix tallyLimit (a CPU limit) when it is set.
tallyLimit=()
startTally() {
  current=${1:-tally}
  local binary=$build/tally
  [[ $current == baseline ]] && binary=$baseline
  mkdir -p "$work/$current/database"
  # Other programs on this machine (tally's own end-to-end tests) may use the port for a while.
  for _ in $(seq 120); do
    portBusy $port || break
    sleep 0.5
  done
  portBusy $port && fail "127.0.0.1:$port stayed taken by pid $(listenerPid $port)"
  rm -f "$work/$current/database/"*
  # On PostgreSQL there is no file: a tally that looked for one would fail to answer.
  onSqlite "$current" && cp "$work/fixture.db" "$work/$current/database/data.db"
  # A fresh request log too: the lines of earlier runs, gigabytes of them after the reads,
  # would otherwise be written back to the disk while later runs wait for its syncs.
  : >"$work/$current.out"
  (cd "$work/$current" && exec env TALLY_MODE=release "${tallyEnv[@]}" TALLY_OPEN_COUNTER="$work/$current.opens" \
    LD_PRELOAD="$build/bench/libtally_open_counter.so" "${tallyLimit[@]}" "$binary" \
    >>"$work/$current.out" 2>>"$work/$current.err") &
  tallyPid=$!
  waitForPort $port
  [[ $(listenerPid $port) == "$tallyPid" ]] ||
    fail "127.0.0.1:$port is not ours (pid $(listenerPid $port)); $current said: $(cat "$work/$current.err")"
}
stopTally() {
  stopPid "$tallyPid"
  tallyPid=""
}
startTally
curl_() { python3 - "$@" <<'PY'
import sys, http.client
method, path, body, dest = sys.argv[1:5]
c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
c.request(method, path, body=body.encode() if body else None,
          headers={"Content-Type": "application/json"} if body else {})
r = c.getresponse()
data = r.read()
open(dest, "wb").write(data)
print(r.status)
PY
}
[[ $(curl_ GET /getTasks "" "$work/getTasks.body") == 200 ]] || fail "GET /getTasks failed"
[[ $(curl_ POST /login '{"name":"user0000","password":"pw-0000"}' "$work/login.body") == 200 ]] ||
  fail "POST /login failed"
[[ $(curl_ POST /login '{"name":"user0000","password":"pw+0000"}' "$work/loginWrong.body") == 404 ]] ||
  fail "POST /login with a wrong password did not answer 404"
[[ $(curl_ POST /completeTask '{"uid":"u0000","tid":"t0","time":"x","pointsGained":1}' \
  "$work/complete.body") == 200 ]] || fail "POST /completeTask failed"
want postgres && python3 "$root/bench/answers.py" ask $port "$work/answers-tally"
stopPid "$tallyPid"
tallyPid=""

# ---------------------------------------------------------------------------------------------
# nginx answering with tally's exact bytes, configured in the work directory: the HTTP
# ceiling, measured on its own first, and measured again beside tally in the reads, so that
# tally's ratio to it comes from the same minutes as its ratio to the baseline.
nginxPort=18080
while portBusy $nginxPort; do nginxPort=$((nginxPort + 1)); done
nginxString() {
  grep -q '\$' "$1" && fail "$1 holds a '\$', which nginx would read as a variable"
  printf "'%s'" "$(sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" "$1")"
}
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginxPort;
    default_type "application/json; charset=utf-8";
    location = /getTasks { return 200 $(nginxString "$work/getTasks.body"); }
    location = /login { return 200 $(nginxString "$work/login.body"); }
  }
}
EOF
startNginx() {
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/error.log" &
  nginxPid=$!
  waitForPort $nginxPort
  sleep 0.3
  python3 - "$nginxPort" "$work" <<'PY' || fail "nginx does not answer with tally's bytes"
import sys, http.client
port, work = int(sys.argv[1]), sys.argv[2]
for method, path, name in (("GET", "/getTasks", "getTasks"), ("POST", "/login", "login")):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, body=b"{}" if method == "POST" else None)
    r = c.getresponse()
    if r.status != 200 or r.read() != open(f"{work}/{name}.body", "rb").read():
        sys.exit(1)
PY
}
stopNginx() {
  stopPid "$nginxPid"
  nginxPid=""
}

if want ceilings; then
log "ceiling (a): nginx on 127.0.0.1:$nginxPort"
startNginx
for c in "${connections[@]}"; do runWrk nginx getTasks "$c" "$duration"; done
for c in "${connections[@]}"; do runWrk nginx loginRight "$c" "$duration"; done
stopNginx
fi

# ---------------------------------------------------------------------------------------------
# Ceilings (b) and (c): the store benchmark, threads as many as wrk has connections.
if want ceilings; then
log "ceilings (b), (c): tally's statements on SQLite, $(IFS=,; echo "${connections[*]}") threads"
storeMin=$([[ ${BENCH_QUICK:-0} == 1 ]] && echo 0.2 || echo 1)
"$build/bench/tally_store_bench" --db="$work/store/data.db" \
  --threads="$(IFS=,; echo "${connections[*]}")" --users=$users \
  --benchmark_min_time="$storeMin" \
  --benchmark_out="$out/store.json" --benchmark_out_format=json >"$out/store.txt" 2>&1 ||
  { tail -20 "$out/store.txt"; fail "store benchmark failed"; }
fi

if want micro; then
log "micro-benchmarks"
"$build/bench/tally_micro_bench" --benchmark_min_time=0.2 --benchmark_out="$out/micro.json" \
  --benchmark_out_format=json >"$out/micro.txt" 2>&1 ||
  { tail -20 "$out/micro.txt"; fail "micro-benchmarks failed"; }
fi

# ---------------------------------------------------------------------------------------------
wantsBaseline &&
  log "tally and the baseline ($baselineName): $users users, $activities activities, $duration s a run"
# Each figure is taken of both builds back to back, the one going first alternating, each on a
# fresh start with its pool and SQLite's page cache warmed as the first clients would.
pair=0
warm() {
  wrk -t1 -c4 -d1s -s "$root/bench/wrk/tally.lua" "http://127.0.0.1:$port" -- mix "$users" \
    >/dev/null 2>&1 || true
}
both() {
  local order=(tally baseline)
  ((pair++ % 2 == 1)) && order=(baseline tally)
  for server in "${order[@]}"; do
    startTally "$server"
    warm
    runWrk "$server" "$@"
    stopTally
  done
}
# The task list and login are taken of nginx too, tally's run between the other two and the
# one going first alternating: each of tally's ratios then comes from runs a few seconds apart.
withNginx() {
  local order=(baseline tally nginx)
  ((pair++ % 2 == 1)) && order=(nginx tally baseline)
  for server in "${order[@]}"; do
    if [[ $server == nginx ]]; then
      runWrk nginx "$@" "" "beside=1"
      continue
    fi
    startTally "$server"
    warm
    runWrk "$server" "$@"
    stopTally
  done
}
if want reads; then
  startNginx
  for route in getTasks loginRight; do
    for c in "${connections[@]}"; do
      for round in $(seq "$rounds"); do withNginx "$route" "$c" "$roundSeconds"; done
      round=""
    done
  done
  stopNginx
  for c in "${connections[@]}"; do both loginWrong "$c" "$duration"; done
fi
if want completions; then
  for c in "${connections[@]}"; do
    for round in $(seq "$rounds"); do both completeTask "$c" "$roundSeconds" statuses; done
    round=""
  done
fi
if want mix; then
  for c in "${connections[@]}"; do both mix "$c" "$duration"; done
fi

# Idle connections: resident memory before they are opened, while they are held (with 64
# clients measured beside them) and after they have closed, and the threads running meanwhile.
# "Before" is read once the server has served the 64 clients' load for a few seconds, so that
# what stays after is what the idle connections leave, not what that load leaves by itself;
# the resident set after the short warm-up alone is kept beside it.
holdIdle() {
  local server=$1 rssWarm rssBefore rssHeld rssAfter threadsHeld left=$idle i=0 open=0 answered=0
  startTally "$server"
  warm
  sleep 1
  rssWarm=$(rssKb "$tallyPid")
  wrk -t"$wrkThreads" -c64 -d"$((duration < 5 ? duration : 5))s" -s "$root/bench/wrk/tally.lua" \
    "http://127.0.0.1:$port" -- getTasks "$users" >/dev/null 2>&1 || true
  sleep 3  # As long after the load as "after" is read after the idle connections close.
  rssBefore=$(rssKb "$tallyPid")
  resetPeak "$tallyPid"
  holderPids=()
  while ((left > 0)); do
    local share=$((left < holderShare ? left : holderShare))
    "$build/bench/tally_idle_holder" $port "$share" $((duration + 180)) >"$out/holder-$server-$i.txt" 2>&1 &
    holderPids+=($!)
    left=$((left - share))
    i=$((i + 1))
  done
  for ((j = 0; j < i; j++)); do
    for _ in $(seq 1800); do
      grep -q '^ready' "$out/holder-$server-$j.txt" 2>/dev/null && break
      kill -0 "${holderPids[$j]}" 2>/dev/null || fail "an idle holder ended: $(cat "$out/holder-$server-$j.txt")"
      sleep 0.1
    done
    grep -q '^ready' "$out/holder-$server-$j.txt" || fail "the idle connections were not ready in 180 s"
    read -r _ o a < <(grep '^ready' "$out/holder-$server-$j.txt")
    open=$((open + o))
    answered=$((answered + a))
  done
  rssHeld=$(rssKb "$tallyPid")
  threadsHeld=$(threadsOf "$tallyPid")
  runWrk "$server" getTasks 64 "$duration" "" "idle=$open idle_answered=$answered idle_setup_rss_kb=$(peakKb "$tallyPid")"
  local kept=0
  for ((j = 0; j < i; j++)); do
    kill "${holderPids[$j]}" 2>/dev/null || true
    wait "${holderPids[$j]}" 2>/dev/null || true
    kept=$((kept + $(awk '/^closed/ {print $2}' "$out/holder-$server-$j.txt")))
  done
  holderPids=()
  sleep 3
  rssAfter=$(rssKb "$tallyPid")
  echo "idle_kept_$server=$kept idle_rss_warm_$server=$rssWarm idle_rss_before_$server=$rssBefore idle_rss_held_$server=$rssHeld idle_rss_after_$server=$rssAfter idle_threads_$server=$threadsHeld" >>"$results"
  log "$server with $open idle: RSS $rssWarm (warm-up) / $rssBefore (after the load) -> $rssHeld -> $rssAfter KiB, $threadsHeld threads"
  stopTally
}
# The same 64 clients without them, on a fresh start just before or after (the build going
# first alternating): the ratio of two runs taken back to back, not of runs minutes apart,
# between which the machine's other work moves every figure.
aloneBesideIdle() {
  startTally "$1"
  warm
  sleep 1
  runWrk "$1" getTasks 64 "$duration" "" "idle_alone=1"
  stopTally
}
if want idle; then
  log "tally and the baseline: $idle idle keep-alive connections held while 64 others are measured"
  aloneBesideIdle tally
  holdIdle tally
  holdIdle baseline
  aloneBesideIdle baseline
fi

if want soak; then
  log "tally and the baseline: completion soak, 256 clients for $soak s"
  both completeTask 256 "$soak" statuses "soak=1"
fi

# ---------------------------------------------------------------------------------------------
# CPU limits: POST /login at 64 connections with tally held to q CPUs by a CFS quota of a
# cgroup of its own, and, back to back, the same build held to q cores by affinity (taskset),
# the two alternating in which goes first; q = 2 and 4, each only where the machine has at
# least 2q cores, so that the quota's tally could run on more cores than it may use.
cgroupMounts() {
  # "v1 <mount point>" for the hierarchy with the cpu controller, "v2 <mount point>" for the
  # unified one, from /proc/self/mountinfo ("... mount-point ... - type source options").
  awk '{ for (i = 7; i <= NF; i++) if ($i == "-") {
           if ($(i + 1) == "cgroup2") print "v2", $5
           else if ($(i + 1) == "cgroup" && ("," $(i + 3) ",") ~ /,cpu,/) print "v1", $5
           break } }' /proc/self/mountinfo
}
# makeCpuCgroup <cpus>: a child of this script's own cgroup with a quota of that many CPUs
# (a period of 100 ms); prints its directory, or fails leaving none. The caller records it for
# removal on exit (this runs in a subshell).
makeCpuCgroup() {
  local cpus=$1 version mount path dir
  while read -r version mount; do
    if [[ $version == v1 ]]; then
      path=$(awk -F: '("," $2 ",") ~ /,cpu,/ {print $3; exit}' /proc/self/cgroup)
    else
      path=$(awk -F: '$1 == "0" && $2 == "" {print $3; exit}' /proc/self/cgroup)
    fi
    [[ -n $path ]] || continue
    dir="$mount${path%/}/tally-bench-$$-$cpus"
    mkdir "$dir" 2>/dev/null || continue
    if [[ $version == v1 ]]; then
      echo 100000 >"$dir/cpu.cfs_period_us" 2>/dev/null &&
        echo $((cpus * 100000)) >"$dir/cpu.cfs_quota_us" 2>/dev/null && { echo "$dir"; return 0; }
    else
      grep -qw cpu "$dir/cgroup.controllers" 2>/dev/null ||
        echo +cpu >"$(dirname "$dir")/cgroup.subtree_control" 2>/dev/null || true
      echo "$((cpus * 100000)) 100000" >"$dir/cpu.max" 2>/dev/null && { echo "$dir"; return 0; }
    fi
    rmdir "$dir" 2>/dev/null || true
  done < <(cgroupMounts | sort)
  return 1
}
if want quota; then
  quotaServers=(tally)
  [[ ${BENCH_QUOTA_BASELINE:-0} == 1 ]] && quotaServers+=(baseline)
  command -v taskset >/dev/null || fail "taskset is missing: install util-linux"
  for q in 2 4; do
    if ((cores < 2 * q)); then
      log "CPU limit of $q: skipped, it needs at least $((2 * q)) cores and this machine has $cores"
      echo "quota_skipped_$q=needs_${q}x2_cores" >>"$results"
      continue
    fi
    if ! dir=$(makeCpuCgroup "$q"); then
      log "CPU limit of $q: skipped, no cgroup with a CPU quota can be made here"
      echo "quota_skipped_$q=no_cgroup" >>"$results"
      continue
    fi
    cpuCgroups+=("$dir")
    log "CPU limit of $q: a CFS quota ($dir) against affinity to cores 0-$((q - 1))"
    # Into the cgroup before the exec, so that every thread of tally is in it from the start.
    byQuota=(sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$dir")
    byAffinity=(taskset -c "0-$((q - 1))")
    for round in $(seq "$rounds"); do
      for server in "${quotaServers[@]}"; do
        limits=(quota affinity)
        ((pair++ % 2 == 1)) && limits=(affinity quota)
        for limit in "${limits[@]}"; do
          if [[ $limit == quota ]]; then tallyLimit=("${byQuota[@]}"); else tallyLimit=("${byAffinity[@]}"); fi
          counted=$("${tallyLimit[@]}" "$build/bench/tally_thread_counts" | sed 's/^/counted_/; s/ / counted_/g')
          startTally "$server"
          warm
          runWrk "$server" loginRight 64 "$roundSeconds" "" "limit=$limit limit_cpus=$q $counted"
          stopTally
        done
      done
    done
    round=""
    tallyLimit=()
  done
fi

if want postgres; then
  postgresPart
fi

# ---------------------------------------------------------------------------------------------
writeMachine
writeReport
log "done in $((finished - started)) s (build $((built - started)) s)"

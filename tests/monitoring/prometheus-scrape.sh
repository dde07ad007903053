#!/usr/bin/env bash
# A real Prometheus scrapes tally's admin listener once a second while load runs, using the
# example configuration with only the target and the interval changed; its query API must
# then return the request counts the load sent, and every metric tally documents. The page
# itself passes promtool check metrics. Prometheus keeps its data in a scratch directory and
# listens on a port of the test's own; both servers are stopped by their pid.
# Usage: prometheus-scrape.sh TALLY_BINARY   (runs itself in a private network namespace)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "$1")
if [[ ${TALLY_IN_NETNS:-} != 1 ]]; then
  TALLY_IN_NETNS=1 exec "$root/tests/docs/run-in-netns.sh" "$0" "$@"
fi
prometheus=$(command -v prometheus || echo /usr/bin/prometheus)
[[ -x $prometheus ]] && command -v promtool >/dev/null ||
  { echo "prometheus is missing: install it (scripts/packages-test.txt)" >&2; exit 1; }

admin_port=18081
prometheus_port=19090
# shellcheck source=../support/servers.sh
source "$root/tests/support/servers.sh"
fail() {
  echo "FAIL: $*" >&2
  for log in tally.err prometheus.log; do
    echo "--- $log" >&2
    tail -n 40 "$dir/$log" >&2 2>/dev/null || true
  done
  exit 1
}
curl_() { curl --silent --show-error --max-time 30 "$@"; }
# The value of the PromQL `query` now, or "none" when it has no result.
query() {
  curl_ -G "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "none")'
}

mkdir "$dir/work"
"$root/scripts/make-demo-db.sh" "$dir/work/database/data.db" >/dev/null
(cd "$dir/work" && exec env TALLY_MODE=release TALLY_ADMIN_ADDRESS="127.0.0.1:$admin_port" \
  "$binary" >/dev/null 2>"$dir/tally.err") &
pids+=($!)
wait_for_port 8080
wait_for_port "$admin_port"

curl_ -o "$dir/metrics.txt" "http://127.0.0.1:$admin_port/metrics"
promtool check metrics <"$dir/metrics.txt" || fail "promtool check metrics: $(cat "$dir/metrics.txt")"

sed -e "s|scrape_interval: 15s|scrape_interval: 1s|" \
    -e "s|\"127.0.0.1:8081\"|\"127.0.0.1:$admin_port\"|" \
    "$root/deploy/prometheus/prometheus.yml" >"$dir/prometheus.yml"
grep -q "127.0.0.1:$admin_port" "$dir/prometheus.yml" || fail "the example has no target 127.0.0.1:8081"
cp "$root/deploy/prometheus/tally-rules.yml" "$dir/"
"$prometheus" --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$dir/prometheus.log" 2>&1 &
pids+=($!)
wait_for_port "$prometheus_port"

# Once Prometheus has scraped tally, load in rounds across several scrapes: task lists over keep-alive, logins with a wrong
# password (404), completions.
for _ in $(seq 100); do
  [[ $(query 'up{job="tally"}') == 1 ]] && break
  sleep 0.3
done
rounds=6 lists=100 logins=20 completions=10
for _ in $(seq "$rounds"); do
  curl_ -o /dev/null "http://127.0.0.1:8080/getTasks?[1-$lists]"
  curl_ -o /dev/null -X POST --data '{"name": "alice", "password": "nope"}' \
    "http://127.0.0.1:8080/login?[1-$logins]"
  curl_ -o /dev/null -X POST --data '{"uid": "1", "tid": "2", "pointsGained": 5}' \
    "http://127.0.0.1:8080/completeTask?[1-$completions]"
  sleep 0.5
done

expect() {
  local want=$2 got=none
  for _ in $(seq 60); do
    got=$(query "$1")
    [[ $got == "$want" ]] && return 0
    sleep 0.5
  done
  fail "$1 is $got, not $want"
}
expect 'sum(tally_http_requests_total{job="tally",route="/getTasks",code="200"})' $((rounds * lists))
expect 'sum(tally_http_requests_total{job="tally",route="/login",code="404"})' $((rounds * logins))
expect 'sum(tally_http_requests_total{job="tally",route="/completeTask",code="200"})' \
  $((rounds * completions))
expect 'tally_store_rows_committed_total{job="tally"}' $((rounds * completions))
expect 'tally_ready{job="tally"}' 1
expect 'up{job="tally"}' 1

# Every family the docs list reaches Prometheus.
for family in tally_http_requests_total tally_http_request_duration_seconds_bucket \
  tally_http_requests_in_flight tally_http_connections tally_store_read_batches_total \
  tally_store_write_batches_total tally_store_rows_committed_total tally_store_batch_size_bucket \
  tally_store_queue_wait_seconds_bucket tally_store_jobs_expired_total tally_store_connections \
  tally_store_connections_opened_total tally_connection_memory_bytes \
  tally_connection_memory_limit_bytes tally_ready process_cpu_seconds_total \
  process_resident_memory_bytes process_open_fds process_max_fds process_start_time_seconds \
  tally_build_info; do
  [[ $(query "count($family)") != none ]] || fail "Prometheus has no $family"
done
# The quantile the latency alert takes is a number.
p99=$(query 'histogram_quantile(0.99, sum by (le) (rate(tally_http_request_duration_seconds_bucket{route="/getTasks"}[30s])))')
[[ $p99 =~ ^[0-9.e+-]+$ ]] || fail "p99 of /getTasks is $p99"
echo "Prometheus scraped tally: $((rounds * lists)) task lists, $((rounds * logins)) logins," \
  "$((rounds * completions)) completions counted; p99 of task lists ${p99}s"

# Sourced by the test scripts that start servers (tally, nginx, Prometheus) of their own:
# `pids` collects what they start, which the exit trap stops by pid, and `dir` is their
# scratch directory, removed at exit. The script defines fail() before it waits for a port.
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# Waits until 127.0.0.1:$1 accepts a connection, for 30 s at most.
wait_for_port() {
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  fail "nothing listens on port $1 after 30 s"
}

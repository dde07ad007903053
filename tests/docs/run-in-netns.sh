#!/usr/bin/env bash
# Runs the given command in a network namespace of its own, with only a loopback interface,
# so that the fixed port 8080 (and nginx's test port) collide with nothing else on the machine.
# Falls back to the shared network when no namespace can be made; ctest's RESOURCE_LOCK
# tally_port_8080 keeps those runs apart from the other tests that start tally.
set -euo pipefail
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "note: no private network namespace; sharing the machine's port 8080" >&2
exec "$@"

#!/usr/bin/env bash
# Checks the shipped Prometheus files with Debian's promtool: the example configuration, the
# alerting rules, and the rules' own unit tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v promtool >/dev/null ||
  { echo "promtool is missing: install prometheus (scripts/packages-test.txt)" >&2; exit 1; }
cd "$root/deploy/prometheus"
promtool check config prometheus.yml
promtool check rules tally-rules.yml
promtool test rules tally-rules.test.yml

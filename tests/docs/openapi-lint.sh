#!/usr/bin/env bash
# Lints the API reference with the repo's pinned Redocly CLI and the rules of redocly.yaml.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tests/docs/npm-deps.sh"
cd "$root"
# No usage reports and no update check: the tool runs offline here.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
exec node_modules/.bin/redocly lint --format=stylish docs/openapi.yaml

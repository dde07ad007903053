#!/usr/bin/env bash
# Installs the npm development tools of package.json into the repo's node_modules, exactly as
# package-lock.json pins them (`npm ci`), unless they are already there for this lock file.
# Several tests call it at once: a lock serialises them, and all but the first find the stamp.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

if ! command -v npm >/dev/null; then
  echo "npm is missing: install Debian's npm package (scripts/packages-test.txt lists it)" >&2
  exit 1
fi

# The pinned tools run on Node.js 18.17 or later, so Debian 12's own nodejs (18.20) will do.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
              process.exit(a > 18 || (a === 18 && b >= 17) ? 0 : 1)'; then
  echo "Node.js $(node --version) is too old for the npm tools: 18.17 or later is needed" >&2
  exit 1
fi

stamp=node_modules/.tally-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
mkdir -p build
exec 9>build/.npm-ci.lock
flock 9
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"

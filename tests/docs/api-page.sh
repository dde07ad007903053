#!/usr/bin/env bash
# Builds the API page as `make docs` does, into a scratch folder, and checks it in headless
# Chromium inside a network namespace of its own, so that nothing it needs can come from the
# network (see api_page.mjs). The screenshots go to SHOT_DIR.
# Usage: api-page.sh SHOT_DIR   (CHROMIUM=path picks the browser; else chromium on PATH)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
shots=$(realpath -m "$1")
chromium=${CHROMIUM:-$(command -v chromium || true)}
if [[ -z $chromium || ! -x $chromium ]]; then
  echo "chromium is missing: install Debian's chromium (scripts/packages.txt), or set CHROMIUM" >&2
  exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$root/scripts/build-api-page.sh" "$dir/api.html" >/dev/null
mkdir -p "$shots"
# Chromium's sandbox cannot start as root; any other user keeps it.
noSandbox=$([[ $(id -u) -eq 0 ]] && echo 1 || echo 0)
CHROMIUM=$chromium CHROMIUM_NO_SANDBOX=$noSandbox \
  "$here/run-in-netns.sh" node "$here/api_page.mjs" "$dir/api.html" "$root" "$shots"

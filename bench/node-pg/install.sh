#!/usr/bin/env bash
# bench/node-pg/install.sh [cache dir]
# Makes node-postgres (Debian's node-pg) loadable by the Node.js that is installed, and prints
# the NODE_PATH to run bench/node-pg/server.js with (an empty line when none is needed).
# On Debian 12 the package installs as listed in scripts/packages-bench-node.txt. Where
# Node.js is a build from outside Debian, apt cannot install node-pg (it wants Debian's
# nodejs), and the system's Node.js is left as it is: node-pg and the node-* packages it needs,
# pure JavaScript all of them, are downloaded with apt and unpacked into the cache directory
# (build/node-pg by default) instead. Packages built for one architecture are left out: only
# node-libpq is, which node-pg's native client alone would load and the server does not use.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${1:-$root/build/node-pg}
loads() { NODE_PATH=$1 node -e "require('pg')" 2>/dev/null; }

command -v node >/dev/null || { echo "node-pg: node is missing (scripts/packages-test.txt)" >&2; exit 1; }
if loads ""; then
  echo ""
  exit 0
fi
modules="$cache/root/usr/share/nodejs"
if loads "$modules"; then
  echo "$modules"
  exit 0
fi

# The plain package when apt would install it without touching the installed nodejs.
if plan=$(apt-get install -s --no-install-recommends node-pg 2>/dev/null) && ! grep -Eq '^(Inst|Remv) nodejs([: ]|$)' <<<"$plan"; then
  "$root/scripts/install-deps.sh" "$root/scripts/packages-bench-node.txt" >&2
  loads "" && { echo ""; exit 0; }
  echo "node-pg: installed, yet node cannot load pg" >&2
  exit 1
fi

echo "node-pg: apt would not install it beside this Node.js; unpacking it into $cache" >&2
# node-pg and the node-* and libjs-* packages it depends on, first alternative of each.
wanted=(node-pg)
declare -A seen
debs=()
while ((${#wanted[@]})); do
  pkg=${wanted[-1]}
  unset 'wanted[-1]'
  [[ -n ${seen[$pkg]:-} ]] && continue
  seen[$pkg]=1
  fields=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null) ||
    { echo "node-pg: apt knows no package $pkg (run apt-get update)" >&2; exit 1; }
  [[ $(awk -F': ' '$1 == "Architecture" {print $2; exit}' <<<"$fields") == all ]] || continue
  debs+=("$pkg")
  while read -r dep; do
    [[ $dep == node-* || $dep == libjs-* ]] && wanted+=("$dep")
  done < <(awk -F': ' '$1 == "Depends" {print $2; exit}' <<<"$fields" | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/:any//; s/ //g')
done
rm -rf "$cache"
mkdir -p "$cache/debs" "$cache/root"
# apt's download user must be able to write there.
chown _apt "$cache/debs" 2>/dev/null || true
(cd "$cache/debs" && apt-get download -q "${debs[@]}" >&2)
for deb in "$cache"/debs/*.deb; do dpkg -x "$deb" "$cache/root"; done
loads "$modules" || { echo "node-pg: unpacked into $cache, yet node cannot load pg" >&2; exit 1; }
echo "$modules"

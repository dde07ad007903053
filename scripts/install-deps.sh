#!/usr/bin/env bash
# Installs the Debian packages that tally needs, when any is missing: those listed in the given
# files (scripts/packages.txt by default: building and running; scripts/packages-test.txt adds
# what the tests need), one name a line.
# As root it runs apt-get itself; otherwise it prints the one line to run and fails.
# Several installs may run at once: each waits up to 10 minutes for the other's apt locks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -gt 0 ]] || set -- "$here/packages.txt"
mapfile -t wanted < <(cat "$@" | grep -v '^\s*\(#\|$\)')

# A name is there when a package of that name is installed, or one that provides it (a
# Node.js build that bundles its own npm provides "npm", and conflicts with Debian's).
declare -A have
while IFS='|' read -r status name provides; do
  [[ ${status:1:1} == i ]] || continue  # "ii", "hi": installed
  have[$name]=1
  for virtual in ${provides//,/ }; do
    have[$virtual]=1
  done
done < <(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' | sed 's/ *([^)]*)//g')

missing=()
for pkg in "${wanted[@]}"; do
  [[ -n ${have[$pkg]:-} ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run:  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt-get update takes the package lists' lock without waiting for it (DPkg::Lock::Timeout
# covers only dpkg's lock), so a lock held by another run is retried here.
for try in $(seq 60); do
  if err=$(apt-get update -qq 2>&1 >/dev/null); then
    break
  fi
  if [[ $err != *"Could not get lock"* || $try -eq 60 ]]; then
    echo "$err" >&2
    exit 1
  fi
  sleep 10
done
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"

#!/usr/bin/env bash
# Tries README's two commands as a newcomer would: on a bare Debian 12 (`debootstrap
# --variant=minbase bookworm` plus git and make), run as a chroot, into which the committed HEAD
# is cloned. There `make run` must serve GET /getTasks with 200 (it is then stopped), and
# `make test` must pass. `make run` runs in a network namespace of its own, since port 8080 may
# be taken on this machine; so first `make deps`, the target it depends on, installs its
# packages, and the run itself must find nothing left to install.
# The pristine system is cached in build/fresh/ and unpacked anew for every run, so each package
# the commands need is installed by the repo's own scripts; downloaded .deb files and npm
# tarballs are kept between runs, which spares downloads, not installs.
# When the package mirror or the npm registry cannot be reached, the last line says so and the
# exit status is 0; any other failure fails. Runs as root. JOBS goes on to the chroot's make.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/fresh-check.sh
suite=bookworm
mirror=${FRESH_MIRROR:-http://deb.debian.org/debian}
security_mirror=${FRESH_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
npm_registry=registry.npmjs.org
work=$root/build/fresh
chroot_dir=$work/root
logs=$work/logs
run_timeout=${FRESH_RUN_TIMEOUT:-1800}  # seconds for make run to build and answer

# ---- Inside a private mount namespace: the chroot's file systems, then its commands -----------

# A root login's plain environment in the chroot.
chroot_env=(/usr/bin/env -i HOME=/root TERM=dumb ${JOBS:+JOBS=$JOBS}
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)

# Starts `make run`, waits until GET /getTasks answers 200, then stops it as Ctrl-C would (the
# job control puts it in a process group of its own, where SIGINT is not ignored).
# Runs in the chroot, in a network namespace of its own: port 8080 is this run's alone.
serve_once() {
  local timeout=$1 status= served=
  set -m
  # As from a terminal: SIGINT and SIGQUIT at their defaults even when this check was started
  # with them ignored (from a background job, say), which every child would inherit.
  env --default-signal=INT,QUIT make run >/root/make-run.log 2>&1 &
  local pid=$! start=$SECONDS
  while ((SECONDS - start < timeout)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" && echo "make run ended by itself" || echo "make run failed (status $?)"
      return 1
    fi
    status=$( (exec 3<>/dev/tcp/127.0.0.1/8080 &&
      printf 'GET /getTasks HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3 &&
      timeout 10 head -c 12 <&3) 2>/dev/null || true)
    if [[ $status == "HTTP/1.1 200" ]]; then
      served=$((SECONDS - start))
      break
    fi
    sleep 1
  done
  kill -INT -- -"$pid" 2>/dev/null || true
  for _ in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "make run did not stop within 30 s of Ctrl-C; what its process group was doing:"
    # Each process and thread of the group: state, what it waits in, signals pending/blocked.
    local task
    for task in /proc/[0-9]*/task/[0-9]*; do
      [[ $(cut -d' ' -f5 "$task/stat" 2>/dev/null) == "$pid" ]] || continue
      printf '%s %s state=%s wchan=%s %s\n' "${task#/proc/}" "$(tr '\0' ' ' <"$task/cmdline")" \
        "$(cut -d' ' -f3 "$task/stat")" "$(cat "$task/wchan" 2>/dev/null)" \
        "$(grep -E '^(SigPnd|ShdPnd|SigBlk|SigIgn)' "$task/status" | tr '\n\t' '  ')"
    done
    kill -KILL -- -"$pid" 2>/dev/null
    return 1
  fi
  if [[ -z $served ]]; then
    echo "GET /getTasks did not answer 200 within $timeout s (last: '${status:-no answer}')"
    return 1
  fi
  echo "GET /getTasks answered 200 after $served s; make run stopped with Ctrl-C"
}

inside() {
  mount -t proc proc "$chroot_dir/proc"
  mount --rbind /sys "$chroot_dir/sys"
  mount --rbind /dev "$chroot_dir/dev"
  mount --bind "$work/apt-archives" "$chroot_dir/var/cache/apt/archives"
  mkdir -p "$chroot_dir/root/.npm"
  mount --bind "$work/npm-cache" "$chroot_dir/root/.npm"
  local stage=$1
  case $stage in
    deps) chroot "$chroot_dir" "${chroot_env[@]}" /bin/bash -c 'cd /root/tally && make deps' ;;
    run)
      unshare -n bash -c 'ip link set lo up && exec "$@"' sh chroot "$chroot_dir" \
        "${chroot_env[@]}" /bin/bash -c \
        "cd /root/tally && $(declare -f serve_once) && serve_once $run_timeout"
      ;;
    test) chroot "$chroot_dir" "${chroot_env[@]}" /bin/bash -c 'cd /root/tally && make test' ;;
  esac
}

if [[ ${1:-} == --inside ]]; then
  inside "$2"
  exit
fi

# ---- On the machine ----------------------------------------------------------------------------

reachable() { timeout 20 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }
mirror_host=${mirror#*://}
mirror_host=${mirror_host%%/*}
[[ $mirror == https:* ]] && mirror_port=443 || mirror_port=80
# Prints the skip line and ends with 0 when a package source is out of reach; returns otherwise.
skip_if_offline() {
  local host
  for host in "$mirror_host:$mirror_port" "$npm_registry:443"; do
    if ! reachable "${host%:*}" "${host#*:}"; then
      echo "fresh-check: not run: the package source ${host%:*} cannot be reached"
      exit 0
    fi
  done
}
# Ends the run as failed, unless a package source went out of reach meanwhile.
fail() {
  local log=$2
  if [[ -f $log ]]; then
    echo "--- last lines of $log" >&2
    tail -n 60 "$log" >&2
  fi
  skip_if_offline
  echo "fresh-check: FAILED: $1 (log: $log)"
  exit 1
}
# Ends every process still running in the chroot (a server the stop missed, a stray daemon).
end_strays() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    [[ $(readlink "$link" 2>/dev/null) == "$chroot_dir" ]] && kill -KILL "$pid" 2>/dev/null
  done
  return 0
}

[[ $(id -u) -eq 0 ]] ||
  { echo "fresh-check needs root: debootstrap, chroot and mounts" >&2; exit 1; }
skip_if_offline
"$root/scripts/install-deps.sh" "$root/scripts/packages-fresh.txt"

cd "$root"
commit=$(git rev-parse HEAD)
[[ -z $(git status --porcelain --untracked-files=no) ]] ||
  echo "note: uncommitted changes are not checked; the chroot gets $commit"
mkdir -p "$logs" "$work/apt-archives/partial" "$work/npm-cache"
exec 8>"$work/.lock"
flock -n 8 || { echo "fresh-check: another run uses $work" >&2; exit 1; }

# The pristine system, made once for this script's recipe (a new recipe makes a new image).
recipe=$(sha256sum "$self" | cut -c1-12)
image=$work/minbase-$suite-$recipe.tar
if [[ ! -f $image ]]; then
  start=$SECONDS
  echo "fresh-check: making a bare Debian 12 with debootstrap"
  rm -rf --one-file-system "$work/image" "$work"/minbase-*.tar
  debootstrap --variant=minbase --include=git,make "$suite" "$work/image" "$mirror" \
    >"$logs/debootstrap.log" 2>&1 || fail "debootstrap" "$logs/debootstrap.log"
  # What Debian's installer adds: the update and security sources, the loopback names.
  cat >"$work/image/etc/apt/sources.list" <<SOURCES
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security_mirror $suite-security main
SOURCES
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$work/image/etc/hosts"
  tar -C "$work/image" -cf "$image.tmp" . && mv "$image.tmp" "$image"
  rm -rf --one-file-system "$work/image"
  echo "fresh-check: image made in $((SECONDS - start)) s"
fi

# A new copy of it, with this machine's name servers and certificate authorities (the network
# it is on), no service started by a package install (a chroot has no init), and the clone.
total=$SECONDS
end_strays
rm -rf --one-file-system "$chroot_dir"
mkdir "$chroot_dir"
tar -C "$chroot_dir" -xf "$image"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$chroot_dir/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$chroot_dir/usr/local/share/ca-certificates/"
fi
printf '#!/bin/sh\nexit 101\n' >"$chroot_dir/usr/sbin/policy-rc.d"
chmod +x "$chroot_dir/usr/sbin/policy-rc.d"
git clone --quiet --no-hardlinks "$root" "$chroot_dir/root/tally"
git -C "$chroot_dir/root/tally" checkout --quiet --detach "$commit"
trap end_strays EXIT

for stage in deps run test; do
  start=$SECONDS
  echo "fresh-check: make $stage in the chroot"
  status=0
  unshare -m --propagation private "$self" --inside "$stage" >"$logs/$stage.log" 2>&1 || status=$?
  end_strays
  [[ $stage == run ]] && cat "$chroot_dir/root/make-run.log" >>"$logs/$stage.log" 2>/dev/null
  ((status == 0)) || fail "make $stage in the chroot" "$logs/$stage.log"
  echo "fresh-check: make $stage passed in $((SECONDS - start)) s"
done
grep -E '^[0-9]+% tests passed' "$logs/test.log" | sed 's/^/fresh-check: /'
rm -rf --one-file-system "$chroot_dir"
echo "fresh-check: passed: make run and make test on a bare Debian 12 in $((SECONDS - total)) s"

#!/usr/bin/env bash
# The replicated cluster of deploy/cluster/ on this one machine, under load and real faults.
# Network namespaces are the hosts, on one bridge of the run's own in a namespace of its own:
# three database hosts (etcd, Patroni and PostgreSQL 15 each), two tally hosts (tally on
# loopback behind deploy/nginx-tally.conf), one front nginx (deploy/cluster/nginx-front.conf)
# and one client host, on a private /24 that exists only inside these namespaces.
# tests/cluster/cluster_check.py then drives the load through the front, kills and cuts hosts,
# checks every completion against `history` after each fault, and prints the table, which
# goes into docs/reliability.md's cluster section; any completion lost, doubled or never sent
# fails the run. Every process started here is stopped by its pid and every namespace removed
# on the way out, also on failure or Ctrl-C. An unreachable package mirror prints "not run"
# and passes. Runs as root. CLUSTER_KEEP=1 keeps the scratch directory (every host's logs).
# Usage: cluster-check.sh [TALLY_BINARY]   (builds build/release/tally when none is given)
#        cluster-check.sh --act WORK ACTION HOST   (used by the driver: start or stop one part)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
hosts_db=(db1 db2 db3)
hosts_app=(app1 app2)

# ---- Starting and stopping one host's processes ------------------------------------------------
# Each start runs the server in its host's namespace with `ip netns exec`, which execs it, so
# the pid recorded in $work/pids/ is the server's own; the driver restarts them the same way.

# Reads the run's layout ($work/layout.sh: names, addresses, mode) into this shell.
load_layout() {
  work=$1
  # shellcheck source=/dev/null
  source "$work/layout.sh"
}
ns() { echo "$prefix-$1"; }
# Disowned: the exit trap stops them by pid, and bash reports none of their ends.
record() {
  echo "$2" >"$work/pids/$1.pid"
  disown "$2" 2>/dev/null || true
}

start_etcd() {
  local host=$1 dir=$work/$1
  ip netns exec "$(ns "$host")" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c 'set -a && source "$1" && exec etcd' sh "$dir/etcd.env" >>"$dir/etcd.log" 2>&1 &
  record "$host-etcd" $!
}

start_patroni() {
  local host=$1 dir=$work/$1
  ip netns exec "$(ns "$host")" setpriv --reuid=postgres --regid=postgres --init-groups \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir" LC_ALL=C.UTF-8 \
    PATRONI_SUPERUSER_PASSWORD="$(cat "$work/secrets/superuser")" \
    PATRONI_REPLICATION_PASSWORD="$(cat "$work/secrets/replication")" \
    PATRONI_REWIND_PASSWORD="$(cat "$work/secrets/rewind")" \
    PATRONI_RESTAPI_USERNAME=patroni PATRONI_RESTAPI_PASSWORD="$(cat "$work/secrets/restapi")" \
    patroni "$dir/patroni.yml" >>"$dir/patroni.log" 2>&1 &
  record "$host-patroni" $!
}

start_tally() {
  local host=$1 dir=$work/$1
  (cd "$dir/run" && exec ip netns exec "$(ns "$host")" env -i PATH=/usr/bin:/bin \
    TALLY_MODE=release PGPASSFILE="$dir/pgpass" TALLY_DATABASE="$conninfo" \
    TALLY_DATABASE_READ="$read_conninfo" "$binary" >>"$dir/tally.out" 2>>"$dir/tally.err") &
  record "$host-tally" $!
}

start_nginx() {
  local host=$1 dir=$work/$1
  ip netns exec "$(ns "$host")" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  record "$host-nginx" $!
}

# Sends the signal to one recorded process.
stop_recorded() {
  local name=$1 signal=$2 pid
  pid=$(cat "$work/pids/$name.pid" 2>/dev/null) || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
}

# The pid of the PostgreSQL postmaster of a database host, when one runs.
postmaster_pid() {
  local pid
  pid=$(head -n 1 "$work/$1/data/postmaster.pid" 2>/dev/null) || return 1
  kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# The actions the driver takes, one host at a time.
act() {
  local action=$1 host=$2 pid
  case $action in
    start-db) start_etcd "$host" && start_patroni "$host" ;;
    start-etcd) start_etcd "$host" ;;
    start-app) start_tally "$host" && start_nginx "$host" ;;
    start-front) start_nginx "$host" ;;
    kill-postgres)  # the postmaster alone, as the out-of-memory killer would
      pid=$(postmaster_pid "$host") && kill -KILL "$pid" ;;
    kill-etcd) stop_recorded "$host-etcd" KILL ;;
    kill-db)  # the whole host at once: etcd, Patroni, PostgreSQL and its children
      kill_namespace "$(ns "$host")" KILL ;;
    kill-app) kill_namespace "$(ns "$host")" KILL ;;
    cut)  # the host keeps running but reaches nobody and nobody reaches it
      ip netns exec "$(ns "$host")" nft -f - <<'NFT'
table inet cluster_check_cut {
  chain input { type filter hook input priority 0; policy drop; iifname "lo" accept; }
  chain output { type filter hook output priority 0; policy drop; oifname "lo" accept; }
}
NFT
      ;;
    join) ip netns exec "$(ns "$host")" nft delete table inet cluster_check_cut ;;
    *) echo "unknown action $action" >&2; return 2 ;;
  esac
}

# Sends the signal to every process in the namespace: the ones this run started there.
kill_namespace() {
  local pid
  for pid in $(ip netns pids "$1" 2>/dev/null); do kill "-$2" "$pid" 2>/dev/null || true; done
}

if [[ ${1:-} == --act ]]; then
  load_layout "$2"
  act "$3" "$4"
  exit
fi

# ---- The run --------------------------------------------------------------------------------

mirror=${CLUSTER_MIRROR:-deb.debian.org}
if ! timeout 20 bash -c "exec 3<>/dev/tcp/$mirror/80" 2>/dev/null; then
  echo "cluster-check: not run: the package mirror $mirror cannot be reached"
  exit 0
fi
[[ $(id -u) -eq 0 ]] ||
  { echo "cluster-check needs root: network namespaces, nftables, servers as postgres" >&2; exit 1; }
"$root/scripts/install-deps.sh" "$root/scripts/packages.txt" "$root/scripts/packages-test.txt" \
  "$root/scripts/packages-cluster.txt"
if [[ -n ${1:-} ]]; then
  binary=$(realpath "$1")
else
  make -C "$root" --no-print-directory build-tally JOBS="${JOBS:-$(nproc)}" >/dev/null
  binary=$root/build/release/tally
fi
[[ -x $binary ]] || { echo "no tally binary at $binary" >&2; exit 1; }

# The systemd files of deploy/cluster/ as an operator installs them, beside Debian's units of
# etcd and Patroni, in a scratch root: `systemd-analyze verify` must have nothing to say, and
# tally's sandbox with the cluster's drop-in must still rate 2.0 or lower.
verify_units() {
  local units dir unit file output status=0
  units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /lib/systemd/system)
  dir=$(mktemp -d)
  mkdir -p "$dir/usr/lib/systemd" "$dir/etc/systemd/system/tally.service.d" \
    "$dir/etc/systemd/system/patroni.service.d" "$dir/etc/patroni" "$dir/etc/tally"
  cp -a "$units" "$dir/usr/lib/systemd/system"
  install -m 644 "$root/deploy/tally.service" "$dir/etc/systemd/system/tally.service"
  sed -e 's/@DB1@/192.0.2.11/g; s/@DB2@/192.0.2.12/g; s/@DB3@/192.0.2.13/g' \
    "$root/deploy/cluster/tally.service.conf" >"$dir/etc/systemd/system/tally.service.d/cluster.conf"
  install -m 644 "$root/deploy/cluster/patroni.service.conf" \
    "$dir/etc/systemd/system/patroni.service.d/tally.conf"
  install -D -m 755 "$binary" "$dir/opt/tally/tally"
  for file in /usr/bin/patroni /usr/bin/etcd /bin/kill; do install -D "$file" "$dir$file"; done
  touch "$dir/etc/patroni/config.yml" "$dir/etc/patroni/secrets.env" "$dir/etc/tally/pgpass"
  for unit in tally.service patroni.service etcd.service; do
    output=$(systemd-analyze verify --root="$dir" "$unit" 2>&1) || status=$?
    if [[ $status -ne 0 || -n $output ]]; then
      echo "systemd-analyze verify $unit (exit status $status): $output" >&2
      rm -rf "$dir"
      return 1
    fi
  done
  output=$(systemd-analyze security --offline=yes --root="$dir" --threshold=20 tally.service 2>&1) ||
    { echo "tally.service with the cluster drop-in rates above 2.0: $output" >&2; rm -rf "$dir"; return 1; }
  rm -rf "$dir"
}
verify_units

# tally serves the PostgreSQL store when it knows TALLY_DATABASE; before that the load writes
# through psql straight to the primary, with the same oracle.
if grep -q TALLY_DATABASE "$binary"; then mode=${CLUSTER_MODE:-tally}; else mode=sql; fi

prefix=tc$$
subnet=10.77.$(($$ % 200 + 20))
work=$(mktemp -d /tmp/tally-cluster.XXXXXX)
chmod 0755 "$work"
mkdir "$work/pids" "$work/secrets" "$work/tls"
chmod 0700 "$work/secrets" "$work/tls"
namespaces=("$prefix-net")
for host in "${hosts_db[@]}" "${hosts_app[@]}" front client; do namespaces+=("$prefix-$host"); done

cleanup() {
  local status=$? ns_ pid
  trap - EXIT INT TERM
  for ns_ in "${namespaces[@]}"; do kill_namespace "$ns_" TERM; done
  for _ in $(seq 50); do
    pid=
    for ns_ in "${namespaces[@]}"; do pid+=$(ip netns pids "$ns_" 2>/dev/null); done
    [[ -z $pid ]] && break
    sleep 0.1
  done
  for ns_ in "${namespaces[@]}"; do
    kill_namespace "$ns_" KILL
    ip netns delete "$ns_" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [[ -n ${CLUSTER_KEEP:-} ]]; then echo "cluster-check: kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
step() { echo "cluster-check: $* ($SECONDS s)"; }

# Hosts and addresses: the bridge in a namespace of its own, each host's eth0 on it.
declare -A address=([db1]=$subnet.11 [db2]=$subnet.12 [db3]=$subnet.13 [app1]=$subnet.21
                    [app2]=$subnet.22 [front]=$subnet.31 [client]=$subnet.41)
clients=${CLUSTER_CLIENTS:-48}
ip netns add "$prefix-net"
ip -n "$prefix-net" link add br0 type bridge
ip -n "$prefix-net" link set br0 up
for host in "${!address[@]}"; do
  ip netns add "$prefix-$host"
  ip -n "$prefix-net" link add "v-$host" type veth peer name eth0 netns "$prefix-$host"
  ip -n "$prefix-net" link set "v-$host" master br0 up
  ip -n "$prefix-$host" addr add "${address[$host]}/24" dev eth0
  ip -n "$prefix-$host" link set eth0 up
  ip -n "$prefix-$host" link set lo up
done
# Each client of the load has an address of its own, as the clients of a real service have: the
# hosts' nginx limits requests per client address.
for i in $(seq "$clients"); do
  ip -n "$prefix-client" addr add "$subnet.$((99 + i))/24" dev eth0
done
step "hosts on $subnet.0/24 in namespaces $prefix-*"

# Certificates of the run's own CA: each database host's for PostgreSQL, etcd and Patroni (as
# server and as client), the tally hosts' under the name the front checks, the front's.
tls=$work/tls
openssl_() { openssl "$@" >>"$tls/openssl.log" 2>&1 || { cat "$tls/openssl.log" >&2; exit 1; }; }
openssl_ req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=tally cluster check CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
certificate() {  # name, subjectAltName
  openssl_ req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$tls/$1.key" -out "$tls/$1.csr" -addext "subjectAltName=$2" \
    -addext "extendedKeyUsage=serverAuth,clientAuth"
  openssl_ x509 -req -in "$tls/$1.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -days 2 \
    -CAcreateserial -copy_extensions copy -out "$tls/$1.pem"
}
for host in "${hosts_db[@]}"; do certificate "$host" "IP:${address[$host]}"; done
for host in "${hosts_app[@]}"; do certificate "$host" "DNS:tally-host,IP:${address[$host]}"; done
certificate front "DNS:tally.test,IP:${address[front]}"

for name in superuser replication rewind restapi tally; do
  openssl rand -hex 24 >"$work/secrets/$name"
done
chmod 0600 "$work/secrets/"*
# The tally role's password for libpq, as a tally host keeps it (0600, tally's own).
pgpass_line="*:5432:tally:tally:$(cat "$work/secrets/tally")"
# tally's connection string as the cluster's drop-in for tally.service sets it.
conninfo=$(sed -n 's/^Environment="TALLY_DATABASE=\(.*\)"$/\1/p' \
  "$root/deploy/cluster/tally.service.conf")
[[ -n $conninfo ]] || { echo "deploy/cluster/tally.service.conf sets no TALLY_DATABASE" >&2; exit 1; }
conninfo=$(sed -e "s|@DB1@|${address[db1]}|; s|@DB2@|${address[db2]}|; s|@DB3@|${address[db3]}|" \
  -e "s|/etc/tally/cluster-ca.pem|$tls/ca.pem|" <<<"$conninfo")
# Reads on the standbys, the drop-in's optional line enabled; CLUSTER_READS=primary leaves it
# out, as the drop-in ships.
read_conninfo=
if [[ ${CLUSTER_READS:-standbys} != primary ]]; then
  read_conninfo=$(sed -n 's/^#\?Environment="TALLY_DATABASE_READ=\(.*\)"$/\1/p' \
    "$root/deploy/cluster/tally.service.conf")
  [[ -n $read_conninfo ]] ||
    { echo "deploy/cluster/tally.service.conf has no TALLY_DATABASE_READ line" >&2; exit 1; }
  read_conninfo=$(sed -e "s|@DB1@|${address[db1]}|; s|@DB2@|${address[db2]}|" \
    -e "s|@DB3@|${address[db3]}|; s|/etc/tally/cluster-ca.pem|$tls/ca.pem|" <<<"$read_conninfo")
fi

fill() {  # template, host: the deploy file with this run's names, addresses and paths
  sed -e "s|@NAME@|$2|g" -e "s|@ADDRESS@|${address[$2]:-}|g" -e "s|@DB1@|${address[db1]}|g" \
      -e "s|@DB2@|${address[db2]}|g" -e "s|@DB3@|${address[db3]}|g" \
      -e "s|@APP1@|${address[app1]}|g" -e "s|@APP2@|${address[app2]}|g" \
      -e "s|@FRONT@|${address[front]}|g" -e "s|@NETWORK@|$subnet.0/24|g" \
      -e "s|@STATE@|$3|g" -e "s|@TLS@|$4|g" "$1"
}

for host in "${hosts_db[@]}"; do
  dir=$work/$host
  mkdir -p "$dir/tls" "$dir/etcd"
  cp "$tls/ca.pem" "$dir/tls/ca.pem"
  cp "$tls/$host.pem" "$dir/tls/host.pem"
  cp "$tls/$host.key" "$dir/tls/host.key"
  fill "$root/deploy/cluster/patroni.yml" "$host" "$dir" "$dir/tls" >"$dir/patroni.yml"
  fill "$root/deploy/cluster/etcd.env" "$host" "$dir/etcd" "$dir/tls" >"$dir/etcd.env"
  chown -R postgres: "$dir"
  chmod 0700 "$dir" "$dir/tls"
  chmod 0600 "$dir/tls/host.key"
done

cat >"$work/layout.sh" <<LAYOUT
prefix=$prefix
binary=$binary
conninfo='$conninfo'
read_conninfo='$read_conninfo'
LAYOUT
load_layout "$work"
for host in "${hosts_db[@]}"; do start_etcd "$host"; done
for host in "${hosts_db[@]}"; do start_patroni "$host"; done
step "etcd and Patroni started on ${hosts_db[*]}"

# The load's driver and the oracle run on the client host; the driver waits for the cluster,
# makes the database (as the superuser, over the leader's socket) and takes it from there.
cat >>"$work/layout.sh" <<LAYOUT
mode=$mode
LAYOUT
for host in "${hosts_app[@]}"; do
  dir=$work/$host
  mkdir -p "$dir/run" "$dir/temp"
  echo "$pgpass_line" >"$dir/pgpass"
  chmod 0600 "$dir/pgpass"
  sed -E -e "s|^(\s*ssl_certificate)\s+[^;]+;|\1 $tls/$host.pem;|" \
    -e "s|^(\s*ssl_certificate_key)\s+[^;]+;|\1 $tls/$host.key;|" \
    "$root/deploy/nginx-tally.conf" >"$dir/tally.conf"
  fill "$root/deploy/cluster/nginx-real-ip.conf" "$host" "" "" >"$dir/real-ip.conf"
done
sed -E -e "s|^(\s*ssl_certificate)\s+[^;]+;|\1 $tls/front.pem;|" \
  -e "s|^(\s*ssl_certificate_key)\s+[^;]+;|\1 $tls/front.key;|" \
  -e "s|/etc/ssl/tally/cluster-ca.pem|$tls/ca.pem|" \
  <(fill "$root/deploy/cluster/nginx-front.conf" front "" "") >"$work/front.conf"
mkdir -p "$work/front/temp"
for host in "${hosts_app[@]}" front; do
  dir=$work/$host
  includes="include $dir/real-ip.conf; include $dir/tally.conf;"
  [[ $host == front ]] && includes="include $work/front.conf;"
  cat >"$dir/nginx.conf" <<CONF
user root root;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
worker_processes 1;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    $includes
}
CONF
  nginx -t -q -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
done

ulimit -n "$(ulimit -Hn)"
# In the background, so that Ctrl-C or a TERM reaches the exit trap at once; the trap ends the
# driver with the rest of the client host.
status=0
ip netns exec "$prefix-client" /usr/bin/python3 "$root/tests/cluster/cluster_check.py" \
  --work "$work" --self "$root/scripts/cluster-check.sh" --mode "$mode" --subnet "$subnet" \
  --clients "$clients" --reads "$([[ -n $read_conninfo ]] && echo standbys || echo primary)" \
  --report "${CLUSTER_REPORT:-$root/docs/reliability.md}" \
  --seconds "${CLUSTER_PHASE_SECONDS:-30}" &
wait $! || status=$?
step "done"
exit "$status"

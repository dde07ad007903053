#!/usr/bin/env bash
# Runs Debian's nginx with deploy/nginx-tally.conf in front of the built tally, both on
# loopback, and checks what docs/operations.md promises of that set-up: a login through the
# proxy, a trailing-slash redirect that keeps the /api prefix, and the request log showing the
# client address that nginx forwarded, not one the client made up. Only the listen port of
# the shipped file is changed (80 -> 127.0.0.1:8081), and nginx's own files go to a temp dir.
# Usage: nginx-proxy.sh TALLY_BINARY   (runs itself in a private network namespace)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "$1")
if [[ ${TALLY_IN_NETNS:-} != 1 ]]; then
  TALLY_IN_NETNS=1 exec "$here/run-in-netns.sh" "$0" "$@"
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "nginx is missing: install nginx-light (scripts/packages.txt)" >&2; exit 1; }

# shellcheck source=../support/servers.sh
source "$root/tests/support/servers.sh"
fail() {
  echo "FAIL: $*" >&2
  for log in tally.out tally.err error.log; do
    echo "--- $log" >&2
    cat "$dir/$log" >&2 2>/dev/null || true
  done
  exit 1
}

# tally on the demo database.
mkdir "$dir/work"
"$root/scripts/make-demo-db.sh" "$dir/work/database/data.db" >/dev/null
(cd "$dir/work" && exec env TALLY_MODE=release "$binary" >"$dir/tally.out" 2>"$dir/tally.err") &
pids+=($!)
wait_for_port 8080

# nginx with the shipped server block.
sed 's|^    listen 80;$|    listen 127.0.0.1:8081;|' "$root/deploy/nginx-tally.conf" >"$dir/tally.conf"
grep -qxF '    listen 127.0.0.1:8081;' "$dir/tally.conf" ||
  fail "deploy/nginx-tally.conf has no line '    listen 80;'"
mkdir "$dir/temp"
# Workers as the user the test runs as (root of the namespace): no switch to another user.
cat >"$dir/nginx.conf" <<CONF
user $(id -un) $(id -gn);
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
worker_processes 1;
events { worker_connections 64; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    include $dir/tally.conf;
}
CONF
"$nginx" -t -q -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" || fail "nginx -t"
"$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
pids+=($!)
wait_for_port 8081

# From 127.0.0.2, so that the logged address can only have come from nginx's header; the
# client's own X-Forwarded-For must be replaced, not believed.
curl_() { curl --silent --show-error --max-time 30 --interface 127.0.0.2 "$@"; }
status=$(curl_ -o "$dir/login.json" -w '%{http_code}' -H 'X-Forwarded-For: 203.0.113.9' \
  -X POST --data '{"name": "alice", "password": "wonderland"}' http://127.0.0.1:8081/api/login)
[[ $status == 200 ]] || fail "login through nginx: status $status"
grep -q '"role": "admin"' "$dir/login.json" || fail "login body: $(cat "$dir/login.json")"

curl_ -o /dev/null -D "$dir/redirect.head" http://127.0.0.1:8081/api/getTasks/
head -1 "$dir/redirect.head" | grep -q '^HTTP/1.1 301 ' || fail "redirect: $(cat "$dir/redirect.head")"
grep -qi '^Location: /api/getTasks'$'\r''$' "$dir/redirect.head" ||
  fail "redirect does not keep the prefix: $(cat "$dir/redirect.head")"

status=$(curl_ -o /dev/null -w '%{http_code}' http://127.0.0.1:8081/api/getTasks)
[[ $status == 200 ]] || fail "task list through nginx: status $status"

# The request log: the address nginx forwarded, never the one the client claimed.
grep -Eq '^\[tally\] .* \| 200 \| +[^|]+ \| +127\.0\.0\.2 \| POST +"/login"$' "$dir/tally.out" ||
  fail "no request-log line with 127.0.0.2 for the login"
grep -Eq '\| +127\.0\.0\.2 \| GET +"/getTasks"$' "$dir/tally.out" ||
  fail "no request-log line with 127.0.0.2 for the task list"
! grep -q '203\.0\.113\.9' "$dir/tally.out" || fail "the client's own X-Forwarded-For was logged"
echo "nginx in front of tally: login, redirect and client address as documented"

#!/usr/bin/env bash
# Runs Debian's nginx with deploy/nginx-tally.conf in front of the built tally, both on
# loopback, and checks what docs/operations.md promises of that set-up: HTTPS only (plain HTTP
# redirects, TLS below 1.2 and weak ciphers are refused, HSTS is sent), a login through the
# proxy, a trailing-slash redirect that keeps the /api prefix, the client address that nginx
# forwarded in tally's request log, and the limits: logins beyond the rate answered 429 without
# reaching tally, other addresses and routes untouched, requests at once per address bounded
# (tests/docs/nginx_conn_limit.mjs).
# The shipped file changes only in its listen ports (80 -> 8081, 443 -> 8443) and its two
# certificate paths, which point to a certificate the test makes for a CA of its own.
# Usage: nginx-proxy.sh TALLY_BINARY   (runs itself in a private network namespace)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "$1")
if [[ ${TALLY_IN_NETNS:-} != 1 ]]; then
  TALLY_IN_NETNS=1 exec "$here/run-in-netns.sh" "$0" "$@"
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "nginx is missing: install nginx (scripts/packages-test.txt)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is missing (scripts/packages-test.txt)" >&2; exit 1; }
shipped=$root/deploy/nginx-tally.conf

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

# A CA of the test's own and a certificate it signed for tally.test, the name clients use.
host=tally.test
tls=$dir/tls
mkdir "$tls" "$tls/no-other-cas"
openssl_() { openssl "$@" >>"$dir/openssl.log" 2>&1 || fail "openssl $1: $(cat "$dir/openssl.log")"; }
openssl_ req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=tally test CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
openssl_ req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host" \
  -keyout "$tls/server.key" -out "$tls/server.csr" -addext "subjectAltName=DNS:$host"
openssl_ x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -days 2 \
  -CAcreateserial -copy_extensions copy -out "$tls/server.pem"

# The shipped file with its ports and certificate paths changed, nothing else.
sed -E -e 's/^(\s*listen\s+(\[::\]:)?)80([ ;])/\18081\3/' \
  -e 's/^(\s*listen\s+(\[::\]:)?)443([ ;])/\18443\3/' \
  -e "s|^(\s*ssl_certificate)\s+[^;]+;|\1 $tls/server.pem;|" \
  -e "s|^(\s*ssl_certificate_key)\s+[^;]+;|\1 $tls/server.key;|" "$shipped" >"$dir/tally.conf"
changed='^\s*(listen|ssl_certificate|ssl_certificate_key)\s'
diff <(grep -Ev "$changed" "$shipped") <(grep -Ev "$changed" "$dir/tally.conf") >/dev/null ||
  fail "rewriting deploy/nginx-tally.conf changed more than its listen and certificate lines"
! grep -Ev '^\s*listen\s+(\[::\]:)?(8081|8443)[ ;]' "$dir/tally.conf" | grep -Eq '^\s*listen\s' ||
  fail "deploy/nginx-tally.conf listens elsewhere than on ports 80 and 443"
for line in "listen 80;" "listen 443 ssl" "ssl_certificate " "ssl_certificate_key "; do
  grep -qF "    $line" "$shipped" || fail "deploy/nginx-tally.conf has no line '    $line...'"
done
# The limits as shipped, which the checks below hold nginx to.
rate=$(sed -nE 's/^limit_req_zone .*zone=tally_login:[^ ]+ rate=([0-9]+)r\/s;$/\1/p' "$shipped")
burst=$(sed -nE 's/^\s*limit_req zone=tally_login burst=([0-9]+) nodelay;$/\1/p' "$shipped")
conns=$(sed -nE 's/^\s*limit_conn tally_api ([0-9]+);$/\1/p' "$shipped")
body_kib=$(sed -nE 's/^\s*client_max_body_size ([0-9]+)k;$/\1/p' "$shipped")
[[ -n $rate && -n $burst && -n $conns && -n $body_kib ]] ||
  fail "deploy/nginx-tally.conf: no login rate, burst, connection limit or body size" \
    "('$rate' '$burst' '$conns' '$body_kib')"

mkdir "$dir/temp"
# Workers as the user the test runs as (root of the namespace): no switch to another user.
cat >"$dir/nginx.conf" <<CONF
user $(id -un) $(id -gn);
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
worker_processes 1;
events { worker_connections 256; }
http {
    # As Debian's nginx.conf has them, which the server block must override.
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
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
wait_for_port 8443

# curl_ ADDRESS ARGS...: a client at that loopback address, trusting the test's CA and no other.
curl_() {
  local from=$1
  shift
  curl --silent --show-error --max-time 30 --interface "$from" --cacert "$tls/ca.pem" \
    --capath "$tls/no-other-cas" --resolve "$host:8443:127.0.0.1" \
    --resolve "$host:8081:127.0.0.1" "$@"
}
api=https://$host:8443/api
alice='{"name": "alice", "password": "wonderland"}'
completion='{"uid": "1", "tid": "2", "time": "2027-01-02T10:00:00Z", "pointsGained": 10}'
# logged STATUS ADDRESS METHOD PATH: how many request-log lines tally wrote for such requests.
logged() {
  grep -Ec "^\[tally\] .* \| $1 \| +[^|]+ \| +${2//./\\.} \| $3 +\"$4\"\$" "$dir/tally.out" || true
}
# awaited COUNT STATUS ADDRESS METHOD PATH: logged(...) once it reaches COUNT, or after 5 s.
# tally writes a line as its answer leaves, so the line may follow the answer by a moment.
awaited() {
  local count=$1
  shift
  for _ in $(seq 50); do
    (($(logged "$@") >= count)) && break
    sleep 0.1
  done
  logged "$@"
}

# urls COUNT URL: a curl config that fetches URL COUNT times over one connection.
urls() { for _ in $(seq "$1"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$2"; done; }

# ---- HTTPS: a login from 127.0.0.2, over HTTP/2, with the HSTS header. The logged address
# can only have come from nginx's header: the client's own X-Forwarded-For must be replaced.
got=$(curl_ 127.0.0.2 --http2 -o "$dir/login.json" -D "$dir/login.head" \
  -w '%{http_code} HTTP/%{http_version}' -H 'X-Forwarded-For: 203.0.113.9' \
  -X POST --data "$alice" "$api/login")
[[ $got == "200 HTTP/2" ]] || fail "login over HTTPS: $got"
grep -q '"role": "admin"' "$dir/login.json" || fail "login body: $(cat "$dir/login.json")"
grep -qi '^strict-transport-security: max-age=[1-9][0-9]*'$'\r''$' "$dir/login.head" ||
  fail "no Strict-Transport-Security: $(cat "$dir/login.head")"

curl_ 127.0.0.2 --http1.1 -o /dev/null -D "$dir/redirect.head" "$api/getTasks/"
head -1 "$dir/redirect.head" | grep -q '^HTTP/1.1 301 ' || fail "redirect: $(cat "$dir/redirect.head")"
grep -qi '^Location: /api/getTasks'$'\r''$' "$dir/redirect.head" ||
  fail "redirect does not keep the prefix: $(cat "$dir/redirect.head")"

# TLS 1.2 and 1.3 are served.
for version in 1.2 1.3; do
  got=$(curl_ 127.0.0.2 --tlsv$version --tls-max $version -o /dev/null -w '%{http_code}' \
    "$api/getTasks")
  [[ $got == 200 ]] || fail "task list over TLS $version: status $got"
done

(($(awaited 1 200 127.0.0.2 POST /login) == 1)) ||
  fail "no request-log line with 127.0.0.2 for the login"
(($(awaited 2 200 127.0.0.2 GET /getTasks) == 2)) ||
  fail "no request-log lines with 127.0.0.2 for the task lists"
! grep -q '203\.0\.113\.9' "$dir/tally.out" || fail "the client's own X-Forwarded-For was logged"

# ---- Refused before tally: a body over the size limit, ...
lines=$(wc -l <"$dir/tally.out")
head -c $((body_kib * 1024 + 1)) /dev/zero | tr '\0' ' ' >"$dir/large.json"
got=$(curl_ 127.0.0.2 -o /dev/null -w '%{http_code}' --data-binary @"$dir/large.json" \
  "$api/completeTask")
[[ $got == 413 ]] || fail "a body of $body_kib KiB and a byte: status $got"

# ... TLS 1.1, and a TLS 1.2 cipher without AEAD. The same client commands succeed
# against a scratch server that allows both, so a refusal is nginx's, not the client's.
openssl s_server -quiet -accept 127.0.0.1:8444 -cert "$tls/server.pem" -key "$tls/server.key" \
  -cipher 'DEFAULT:@SECLEVEL=0' -www </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_for_port 8444
for flags in "--tlsv1.1 --tls-max 1.1 --ciphers DEFAULT:@SECLEVEL=0" \
  "--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-SHA"; do
  read -ra args <<<"$flags"
  curl_ 127.0.0.2 "${args[@]}" --resolve "$host:8444:127.0.0.1" -o /dev/null \
    "https://$host:8444/" || fail "the client cannot speak $flags even to a server that allows it"
  ! curl_ 127.0.0.2 "${args[@]}" -o /dev/null "$api/getTasks" 2>/dev/null ||
    fail "nginx accepted $flags"
done

# ... and plain HTTP, which answers every route with the redirect to HTTPS.
for route in "POST login" "GET getTasks" "POST completeTask" "GET "; do
  method=${route% *}
  path=/api/${route#* }
  got=$(curl_ 127.0.0.2 -X "$method" --data-binary "$alice" -o "$dir/plain.body" \
    -w '%{http_code} %{redirect_url}' "http://$host:8081$path")
  [[ $got == "301 https://$host$path" ]] || fail "plain HTTP $method $path: $got"
  ! grep -q '{' "$dir/plain.body" || fail "plain HTTP $method $path served: $(cat "$dir/plain.body")"
done
(($(wc -l <"$dir/tally.out") == lines)) || fail "a refused request reached tally"

# ---- The login limit: 100 rapid wrong guesses from 127.0.0.3 over one connection. At most the
# burst and the rate's share of the time taken reach tally, the rest answer 429.
urls 100 "$api/login" >"$dir/guesses"
start=$EPOCHREALTIME
curl_ 127.0.0.3 -K "$dir/guesses" -w '%{http_code}\n' \
  --data '{"name": "alice", "password": "guess"}' >"$dir/guesses.status"
end=$EPOCHREALTIME
allowed=$(awk -v s="$start" -v e="$end" -v r="$rate" -v b="$burst" \
  'BEGIN { n = r * (e - s); printf "%d", b + 1 + (n == int(n) ? n : int(n) + 1) }')
wrong=$(grep -cx 404 "$dir/guesses.status" || true)
limited=$(grep -cx 429 "$dir/guesses.status" || true)
((wrong + limited == 100)) ||
  fail "guesses answered other than 404 or 429: $(sort "$dir/guesses.status" | uniq -c)"
((wrong > burst && wrong <= allowed)) ||
  fail "$wrong of 100 guesses reached tally in $(awk -v s="$start" -v e="$end" \
    'BEGIN { print e - s }') s; the burst of $burst and $rate a second allow $allowed"
got=$(awaited "$wrong" 404 127.0.0.3 POST /login)
((got == wrong)) || fail "tally logged $got guesses from 127.0.0.3; $wrong were answered 404"

# Meanwhile a second address logs in at once, a burst's worth of times, ...
got=$(urls "$burst" "$api/login" | curl_ 127.0.0.4 -K - -w '%{http_code}\n' --data "$alice" |
  sort | uniq -c | xargs)
[[ $got == "$burst 200" ]] || fail "logins from a second address: $got"
# ... and the guesser's own task lists and completions are served, many at once.
got=$(urls 30 "$api/getTasks" | curl_ 127.0.0.3 -K - -w '%{http_code}\n' | sort | uniq -c | xargs)
[[ $got == "30 200" ]] || fail "task lists from the guessing address: $got"
got=$(urls 30 "$api/completeTask" | curl_ 127.0.0.3 -K - -w '%{http_code}\n' --data "$completion" |
  sort | uniq -c | xargs)
[[ $got == "30 200" ]] || fail "completions from the guessing address: $got"

# ---- The connection limit: requests of one address at once, held open by the check below.
node "$here/nginx_conn_limit.mjs" "$tls/ca.pem" "$host" 8443 "$conns" 127.0.0.5 127.0.0.6 ||
  fail "the limit of $conns requests at once per address"

echo "nginx in front of tally: HTTPS only, login limited to $burst + $rate/s ($wrong of 100" \
  "guesses reached tally), $conns requests at once per address, client address as documented"

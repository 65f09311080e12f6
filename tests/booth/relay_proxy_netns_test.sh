#!/usr/bin/env bash
# `tessora relay --behind-proxy` behind a real nginx with TLS, in three
# network namespaces of the test's own, the relay namespace routing between
# the other two (documentation addresses play public ones):
#   shop (203.0.113.10, `tessora receive --store-code --relay https://…`)
#   -- relay (203.0.113.1 / 198.51.100.1: nginx on TLS, the relay on 127.0.0.1)
#   -- customer (198.51.100.20 a customer, 198.51.100.21 and .22 strangers; curl --cacert).
# The shop trusts only the test's own certificate: its libcurl reads the
# CA bundle, which a private mount namespace replaces for it alone.
# Skipped (77) without root, namespaces or nginx.
# Usage: relay_proxy_netns_test.sh TESSORA
set -euo pipefail
tessora=$(realpath "$1")
. "$(dirname "$0")/../netns.sh"
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v nginx >/dev/null || skip "nginx is missing (scripts/install-deps installs nginx-light)"
for tool in openssl curl unshare mount; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
ip netns add "trp$$" 2>/dev/null || skip "cannot make a network namespace"
ip netns del "trp$$"

tag="trp$$"
shop="${tag}shop" relay="${tag}relay" customer="${tag}cust"
work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
  exec 2>/dev/null  # no job notices for the processes killed below
  netns_drop "$shop" "$relay" "$customer"
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do [ -e "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }; done
  exit 1
}

netns_make "$shop" "$relay" "$customer"
netns_cable "${tag}s" "$shop" eth0 "$relay" shop0
netns_cable "${tag}c" "$customer" eth0 "$relay" cust0
ip -n "$shop" addr add 203.0.113.10/24 dev eth0
ip -n "$relay" addr add 203.0.113.1/24 dev shop0
ip -n "$relay" addr add 198.51.100.1/24 dev cust0
ip -n "$customer" addr add 198.51.100.20/24 dev eth0
ip -n "$customer" addr add 198.51.100.21/24 dev eth0
ip -n "$customer" addr add 198.51.100.22/24 dev eth0
ip -n "$shop" route add default via 203.0.113.1
ip -n "$customer" route add default via 198.51.100.1
ip netns exec "$relay" sysctl -qw net.ipv4.ip_forward=1

# Each host is a namespace of the test's own: fixed ports are free.
tls_port=21000
relay_port=21001
shop_port=21010
public="https://198.51.100.1:$tls_port"

# A certificate of the test's own for the relay's public address.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=198.51.100.1" \
  -addext "subjectAltName=IP:198.51.100.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.log" ||
  fail "openssl req"

# nginx with every path of its own and the README's per-client limits; in
# the foreground, killed with its namespace.
install -d -o nobody "$work/nginx-tmp"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log info;
events { worker_connections 64; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  limit_conn_zone \$binary_remote_addr zone=tessora_conn:10m;
  limit_req_zone \$binary_remote_addr zone=tessora_req:10m rate=5r/s;
  server {
    listen $tls_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    limit_conn tessora_conn 16;
    limit_req zone=tessora_req burst=20 nodelay;
    limit_conn_status 429;
    limit_req_status 429;
    location / {
      proxy_pass http://127.0.0.1:$relay_port;
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }
}
CONF
ip netns exec "$relay" "$tessora" relay --listen "127.0.0.1:$relay_port" --public-url "$public" --behind-proxy \
  >"$work/relay.log" 2>&1 &
ip netns exec "$relay" nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" >"$work/nginx.log" 2>&1 &

customer() { ip netns exec "$customer" curl --cacert "$work/cert.pem" -sS --max-time 20 "$@"; }
for i in $(seq 100); do
  grep -q "中转已启动" "$work/relay.log" && customer -o /dev/null "$public/" 2>/dev/null && break
  [ "$i" = 100 ] && fail "relay or nginx did not come up"
  sleep 0.1
done
grep -q "（经本机代理）" "$work/relay.log" || fail "the relay does not say it is behind a proxy"

# The shop: discovery off and no system bus, so nothing else is announced.
home="$work/shop-home"
mkdir -p "$home/config/tessora" "$home/run" "$work/in"
echo '{"discoverMode":"off"}' >"$home/config/tessora/com.tessora.app.json"
ip netns exec "$shop" unshare -m sh -c '
  mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' _ "$work/cert.pem" \
  env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$tessora" receive --port "$shop_port" --accept --folder "$work/in" --store-code \
  --relay "$public/" --public "http://203.0.113.10:$((shop_port - 1))" >"$work/shop.log" 2>&1 &
shop_pid=$!

url=""
for i in $(seq 300); do
  url=$(sed -n 's/^门店码（顾客扫码或打开）：\(\S*\)$/\1/p' "$work/shop.log" | tail -n 1)
  [ -n "$url" ] && break
  kill -0 "$shop_pid" 2>/dev/null || fail "the shop ended"
  [ "$i" = 300 ] && fail "the shop printed no store code"
  sleep 0.1
done
case "$url" in "$public/b/"*) ;; *) fail "the code does not point at the relay: $url" ;; esac
path=${url#"$public"}
id=$(echo "$path" | sed -n 's|^/b/\([0-9a-f]*\)?p=\([0-9]*\)$|\1|p')
pin=$(echo "$path" | sed -n 's|^/b/\([0-9a-f]*\)?p=\([0-9]*\)$|\2|p')
[ -n "$id" ] && [ -n "$pin" ] || fail "unexpected code address $url"
wrong=$(printf '%04d' $(((10#$pin + 1) % 10000)))
shop_base="http://203.0.113.10:$((shop_port - 1))"

# As a customer's browser: where the relay sends it (status and Location).
visit() {  # visit FROM PATH [curl options...]
  local from=$1 p=$2
  shift 2
  customer --interface "$from" -o /dev/null -w '%{http_code} %{redirect_url}' "$@" "$public$p"
}

# The shop announces through nginx: its public address is kept only if the
# relay saw the shop's own address, not nginx's.
answer=""
for i in $(seq 200); do
  answer=$(visit 198.51.100.20 "$path")
  [ "$answer" = "302 $shop_base$path" ] && break
  [ "$i" = 200 ] && fail "the customer is not sent to the shop's public address: $answer"
  sleep 0.1
done

# The customer reaches the shop: its page, then an upload that lands.
page=$(customer --interface 198.51.100.20 -L "$url") || fail "the customer did not reach the shop"
echo "$page" | grep -q "Tessora门店码" || fail "the shop's store page did not come: $page"
head -c 300000 /dev/urandom >"$work/photo.jpg"
upload=$(ip netns exec "$customer" curl -sS --max-time 20 --interface 198.51.100.20 -o /dev/null -w '%{http_code}' \
  -X POST -H 'Content-Type: image/jpeg' --data-binary @"$work/photo.jpg" \
  "$shop_base/b/$id/upload?p=$pin&name=photo.jpg")
[ "$upload" = 200 ] || fail "upload answered $upload"
for i in $(seq 100); do
  [ -f "$work/in/photo.jpg" ] && cmp -s "$work/photo.jpg" "$work/in/photo.jpg" && break
  [ "$i" = 100 ] && fail "the upload did not land whole in the receive folder"
  sleep 0.1
done

# A stranger guesses five wrong PINs through nginx: that stranger alone is
# locked, its own X-Forwarded-For claim notwithstanding.
for i in 1 2 3 4 5; do
  answer=$(visit 198.51.100.21 "/b/$id?p=$wrong")
  [ "${answer%% *}" = 404 ] || fail "a wrong PIN answered $answer"
done
answer=$(visit 198.51.100.21 "$path")
[ "${answer%% *}" = 404 ] || fail "the stranger is not locked: $answer"
answer=$(visit 198.51.100.21 "$path" -H "X-Forwarded-For: 198.51.100.77")
[ "${answer%% *}" = 404 ] || fail "the stranger's own header unlocked it: $answer"
answer=$(visit 198.51.100.20 "$path")
[ "$answer" = "302 $shop_base$path" ] || fail "the stranger locked out the customer: $answer"

# nginx bounds each client's requests: a stranger's burst is cut short there.
# One curl on one connection sends them back to back, however slow the machine
# is to start processes.
burst=()
for i in $(seq 80); do burst+=(-o /dev/null "$public/b/$id?p=$wrong"); done
codes=$(customer --interface 198.51.100.22 -w '%{http_code}\n' "${burst[@]}" || true)
grep -qx 429 <<<"$codes" || fail "nginx let one client send 80 requests at once: $(sort <<<"$codes" | uniq -c | tr '\n' ' ')"
answer=$(visit 198.51.100.20 "$path")
[ "$answer" = "302 $shop_base$path" ] || fail "one client's burst held up the customer: $answer"

# Closing the code at the shop closes it at the relay.
kill -INT "$shop_pid"
wait "$shop_pid" || true
grep -q "门店码已关闭" "$work/shop.log" || fail "the shop did not close its code"
answer=$(visit 198.51.100.20 "$path")
[ "${answer%% *}" = 404 ] || fail "the relay still sends customers on after the close: $answer"

grep -q "198.51.100.21" "$work/nginx-access.log" || fail "the requests did not pass nginx"
echo "ok: relay-proxy"

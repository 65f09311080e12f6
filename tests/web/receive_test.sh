#!/usr/bin/env bash
# `tessora receive` as a phone meets it: the printed address and QR code, an
# upload printed like a peer receive, and a kill in the middle of an upload.
# Then as a stranger meets it, with curl: the Host names served, the cookie
# that only the printed address gives, a renewed address, refusing everything.
# Usage: receive_test.sh TESSORA_BINARY
set -euo pipefail
bin=$(realpath "$1")
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data XDG_RUNTIME_DIR=$work/home/run
# Discovery off and no system bus: nothing is announced beyond loopback.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
mkdir -p "$work/home/config/tessora"
# No upload reserve: the machine's free space is not the test's.
echo '{"discoverMode":"off","uploadFreeReserve":0}' >"$work/home/config/tessora/com.tessora.app.json"
# The test has a network namespace of its own (own_net.sh), or the loopback to
# itself: fixed ports are free, and below the ephemeral range (32768 up).
port=21000
http=$((port - 1))
fail() { echo "FAIL: $*"; cat "$work/receive.log" || true; exit 1; }
. "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"
start() {  # start [OPTIONS...]
  # The run it replaces must be gone: it holds the instance lock until then.
  if [ -n "${pid:-}" ]; then wait "$pid" 2>/dev/null || true; fi
  "$bin" receive --port "$port" --folder "$work/in" "${@:---accept}" </dev/null >"$work/receive.log" 2>&1 &
  pid=$!
  wait_for 10 grep -q "手机扫码或打开：http://.*:$http/?k=" "$work/receive.log"
  invite=$(grep -o "手机扫码或打开：http://[^ ]*" "$work/receive.log" | tail -1 | sed 's/^手机扫码或打开：//' || true)
  key=${invite##*\?k=}
  lan=${invite#http://}
  lan=${lan%%:*}
}
# invited: opens the printed address as a phone does; the cookie lands in $work/jar.
invited() {
  rm -f "$work/jar"
  local code
  code=$(curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' -c "$work/jar" "http://127.0.0.1:$http/?k=$key")
  [ "$code" = "303 http://127.0.0.1:$http/" ] || fail "invitation answered: $code"
  # As a header too: curl picks jar cookies by the Host header, which some checks change.
  cookie=$(awk '$6 == "tessora_phone" {print $6 "=" $7}' "$work/jar")
  [ -n "$cookie" ] || fail "no cookie in the jar"
}

start
# The QR code follows the address: rows of half blocks.
[ "$(grep -c '[█▀▄]' "$work/receive.log")" -ge 10 ] || fail "no QR code printed"

[[ "$key" =~ ^[A-Za-z0-9_-]{22}$ ]] || fail "printed address has no key: $invite"
invited
head -c 3000000 /dev/urandom >"$work/photo.jpg"
answer=$(curl -sS -b "$work/jar" --data-binary @"$work/photo.jpg" "http://127.0.0.1:$http/upload?name=%E7%85%A7%E7%89%87.jpg&from=p1")
[ "$answer" = '{"ok":true,"isComplete":true}' ] || fail "answer: $answer"
cmp "$work/photo.jpg" "$work/in/照片.jpg" || fail "bytes differ"
wait_for 5 grep -q "收到手机上传：照片.jpg → $work/in/照片.jpg" "$work/receive.log"

# Killed in the middle of an upload: nothing under the final name, and the
# working file is gone after the next start.
head -c 20000000 /dev/urandom >"$work/big.mp4"
curl -sS -b "$work/jar" --limit-rate 2M --data-binary @"$work/big.mp4" "http://127.0.0.1:$http/upload?name=big.mp4" \
  >/dev/null 2>&1 &
curl_pid=$!
wait_for 10 sh -c "ls -A '$work/in' | grep -q '\.tessoraupload$'"
kill -9 "$pid"
wait "$curl_pid" 2>/dev/null || true
[ ! -e "$work/in/big.mp4" ] || fail "a half upload was saved under its name"
start
[ -z "$(ls -A "$work/in" | grep tessoraupload || true)" ] || fail "working file left: $(ls -A "$work/in")"
[ "$(ls -A "$work/in")" = "照片.jpg" ] || fail "receive folder: $(ls -A "$work/in")"
# The key is kept: the same address after a restart.
grep -q "手机扫码或打开：$invite\$" "$work/receive.log" || fail "the key changed on restart"

# ---- as a stranger meets it ----
status() {  # status CURL_ARGS... -> "CODE BODY"
  curl -sS -o "$work/body" -w '%{http_code}' "$@" >"$work/code" || true
  echo "$(cat "$work/code") $(cat "$work/body")"
}
# The set cookie: HttpOnly, SameSite=Strict, Path=/, and not the key itself.
curl -sS -D "$work/head" -o /dev/null "http://127.0.0.1:$http/?k=$key"
set_cookie=$(grep -i '^Set-Cookie:' "$work/head" | tr -d '\r')
for attribute in HttpOnly SameSite=Strict Path=/; do
  [[ "$set_cookie" == *"; $attribute"* ]] || fail "cookie lacks $attribute: $set_cookie"
done
[[ "$set_cookie" != *"$key"* ]] || fail "the cookie is the key"
grep -qi '^Access-Control' "$work/head" && fail "an answer grants other origins"
invited

# Host names: this computer's are served, others are 421 and never served.
host_name=$(hostname)
served_hosts=("127.0.0.1" "127.0.0.1:$http" "localhost" "LOCALHOST:$http" "[::1]:$http" "$host_name.local" "$lan:$http")
refused_hosts=("evil.example" "evil.example:$http" "$lan.evil.example" "$host_name.example" "203.0.113.9:$http")
for h in "${served_hosts[@]}"; do
  got=$(status -H "Cookie: $cookie" -H "Host: $h" "http://127.0.0.1:$http/api/outbox")
  [[ "$got" == 200* ]] || fail "Host $h: $got"
done
for h in "${refused_hosts[@]}" ""; do
  for path in / /api/info /api/outbox; do
    # -H "Host:" removes the header altogether.
    got=$(status -H "Cookie: $cookie" -H "Host:${h:+ $h}" "http://127.0.0.1:$http$path")
    [ "$got" = "421 请用电脑上显示的地址打开" ] || fail "Host '$h' $path: $got"
  done
  got=$(status -H "Cookie: $cookie" -H "Host:${h:+ $h}" --data-binary x "http://127.0.0.1:$http/upload?name=rebound.txt")
  [ "$got" = "421 请用电脑上显示的地址打开" ] || fail "Host '$h' upload: $got"
done

# Every phone route needs the cookie; the page and the name stay public.
"$bin" phone --text "公司WiFi密码 12345678" >/dev/null || fail "phone --text"
# (|| true: under set -e a failed pipeline would end the test without saying why.)
outbox=$(curl -sS -b "$work/jar" "http://127.0.0.1:$http/api/outbox?from=p2" || true)
id=$(grep -o '"id":"[^"]*"' <<<"$outbox" | head -1 | cut -d'"' -f4 || true)
[ -n "$id" ] || fail "no file in the outbox: $outbox"
for cookie in "" "tessora_phone=wrong" "tessora_phone=$key"; do
  for route in "/api/outbox" "/api/outbox?from=p9" "/file/$id/x" "/download?id=$id&save=1"; do
    got=$(status ${cookie:+-H "Cookie: $cookie"} "http://127.0.0.1:$http$route")
    [ "$got" = "403 请用手机扫电脑上的二维码打开" ] || fail "without the cookie ($cookie) $route: $got"
  done
  got=$(status ${cookie:+-H "Cookie: $cookie"} --data-binary planted "http://127.0.0.1:$http/upload?name=planted.txt")
  [ "$got" = "403 请用手机扫电脑上的二维码打开" ] || fail "upload without the cookie ($cookie): $got"
done
[ "$(ls -A "$work/in")" = "照片.jpg" ] || fail "a stranger wrote: $(ls -A "$work/in")"
[[ "$(status "http://127.0.0.1:$http/api/info")" == 200* ]] || fail "the name is not public"
[[ "$(status "http://127.0.0.1:$http/")" == "200 <!DOCTYPE html>"* ]] || fail "the page is not public"
[[ "$(status -X OPTIONS "http://127.0.0.1:$http/upload")" == 405* ]] || fail "a pre-flight was not refused"

# Hidden folders and reordering marks never make it into a saved name.
while IFS='|' read -r query saved; do
  [ "$(status -b "$work/jar" --data-binary x "http://127.0.0.1:$http/upload?name=$query")" = '200 {"ok":true,"isComplete":true}' ] ||
    fail "upload $query"
  [ -f "$work/in/$saved" ] || fail "$query not saved as $saved: $(cd "$work/in" && find . -type f)"
done <<'TABLE'
.config%2Fautostart%2Fx.desktop|_config/autostart/x.desktop
.ssh%2Fauthorized_keys|_ssh/authorized_keys
invoice%E2%80%AEfdp.exe|invoicefdp.exe
%E2%81%A6a%E2%81%A9%E2%80%8Fb.txt|ab.txt
TABLE
[ -z "$(find "$work/in" -name '.*')" ] || fail "hidden: $(find "$work/in" -name '.*')"

# A renewed address: the old key and its cookie stop working, the new ones work.
old_jar=$(cat "$work/jar")
"$bin" phone --new-link >"$work/renew.out" 2>&1 || fail "phone --new-link: $(cat "$work/renew.out")"
new_invite=$(grep -o "http://[^ ]*?k=[A-Za-z0-9_-]*" "$work/renew.out" | head -1 || true)
[ -n "$new_invite" ] && [ "$new_invite" != "$invite" ] || fail "no new address: $(cat "$work/renew.out")"
[ "$(status -b "$work/jar" "http://127.0.0.1:$http/api/outbox")" = "403 请用手机扫电脑上的二维码打开" ] ||
  fail "the old cookie still works"
[ "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http/?k=$key")" = 200 ] || fail "the old key still invites"
key=${new_invite##*\?k=}
invited
[[ "$(status -b "$work/jar" "http://127.0.0.1:$http/api/outbox")" == 200* ]] || fail "the new cookie does not work"
[ "$old_jar" != "$(cat "$work/jar")" ] || fail "same cookie after renewal"

# Refusing everything refuses phones, with a text the page shows.
kill "$pid"
wait "$pid" 2>/dev/null || true
before=$(cd "$work/in" && find . -type f | sort)
start --refuse
invited
for body in x "$(head -c 100000 /dev/zero | tr '\0' a)"; do
  got=$(status -b "$work/jar" --data-binary "$body" "http://127.0.0.1:$http/upload?name=refused.txt")
  [ "$got" = "403 电脑设置了全部拒收" ] || fail "refused upload: $got"
done
[ "$(cd "$work/in" && find . -type f | sort)" = "$before" ] || fail "a refused upload wrote something"
echo "ok: receive"

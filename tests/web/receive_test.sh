#!/usr/bin/env bash
# `tessora receive` as a phone meets it: the printed address and QR code, an
# upload printed like a peer receive, and a kill in the middle of an upload.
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
echo '{"discoverMode":"off"}' >"$work/home/config/tessora/com.tessora.app.json"
# Below the ephemeral range (32768 up), where outgoing connections take ports.
port=$((20000 + RANDOM % 12000))
http=$((port - 1))
fail() { echo "FAIL: $*"; cat "$work/receive.log" || true; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 20))); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "timed out waiting for: $*"
}
start() {
  "$bin" receive --port "$port" --accept --folder "$work/in" </dev/null >"$work/receive.log" 2>&1 &
  pid=$!
  wait_for 10 grep -q "手机扫码或打开：http://.*:$http" "$work/receive.log"
}

start
# The QR code follows the address: rows of half blocks.
[ "$(grep -c '[█▀▄]' "$work/receive.log")" -ge 10 ] || fail "no QR code printed"

head -c 3000000 /dev/urandom >"$work/photo.jpg"
answer=$(curl -sS --data-binary @"$work/photo.jpg" "http://127.0.0.1:$http/upload?name=%E7%85%A7%E7%89%87.jpg&from=p1")
[ "$answer" = '{"ok":true,"isComplete":true}' ] || fail "answer: $answer"
cmp "$work/photo.jpg" "$work/in/照片.jpg" || fail "bytes differ"
wait_for 5 grep -q "收到手机上传：照片.jpg → $work/in/照片.jpg" "$work/receive.log"

# Killed in the middle of an upload: nothing under the final name, and the
# working file is gone after the next start.
head -c 20000000 /dev/urandom >"$work/big.mp4"
curl -sS --limit-rate 2M --data-binary @"$work/big.mp4" "http://127.0.0.1:$http/upload?name=big.mp4" \
  >/dev/null 2>&1 &
curl_pid=$!
wait_for 10 sh -c "ls -A '$work/in' | grep -q '\.tessoraupload$'"
kill -9 "$pid"
wait "$curl_pid" 2>/dev/null || true
[ ! -e "$work/in/big.mp4" ] || fail "a half upload was saved under its name"
start
[ -z "$(ls -A "$work/in" | grep tessoraupload || true)" ] || fail "working file left: $(ls -A "$work/in")"
[ "$(ls -A "$work/in")" = "照片.jpg" ] || fail "receive folder: $(ls -A "$work/in")"
echo "ok: receive"

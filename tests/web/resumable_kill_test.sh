#!/usr/bin/env bash
# Resumable uploads against the gateway in its own process, spoken by curl:
#   a phone sends a file in three pieces and the last one saves it, byte for
#   byte, once; the gateway is killed (-9) with an upload half sent and, when
#   started again, its working file is gone and the upload is unknown; a new
#   upload then lands; a customer's piece that trickles is cut like a whole
#   upload (the bytes that came stay, the rest completes later).
# Usage: resumable_kill_test.sh WEB_FIXTURE
set -euo pipefail
fixture=$(realpath "$1")

work=$(mktemp -d)
pids=()
cleanup() {
  exec 2>/dev/null
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/in"
fail() {
  echo "FAIL: $*"
  echo "--- fixture"; tail -n 20 "$work/fixture.log" || true
  echo "--- receive folder"; ls -lA "$work/in"
  exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"

port=
start_fixture() {  # start_fixture [fixture options]
  rm -f "$work/fixture.in" "$work/fixture.log"
  mkfifo "$work/fixture.in"
  "$fixture" --folder "$work/in" "$@" <"$work/fixture.in" >"$work/fixture.log" 2>&1 &
  fixture_pid=$!
  pids+=($fixture_pid)
  exec 8>"$work/fixture.in"
  wait_for 20 grep -q '^invite ' "$work/fixture.log"
  port=$(sed -n 's/^ready //p' "$work/fixture.log")
  local invite
  invite=$(sed -n 's/^invite //p' "$work/fixture.log" | tail -n 1)
  # The phone opens its invitation and the page, as a browser would; the jar keeps both cookies.
  rm -f "$work/jar"
  curl -sS --max-time 30 -c "$work/jar" -b "$work/jar" -L -o /dev/null "$invite"
  grep -q tessora_up "$work/jar" || fail "no upload key from the page"
}
b64() { printf '%s' "$1" | base64 -w0; }
jar=$work/jar
# tus REQUEST: curl with the cookies of $jar and the protocol's header; prints the answer's head.
tus() {
  curl -sS --max-time 60 -b "$jar" -c "$jar" -H 'Tus-Resumable: 1.0.0' -H 'Expect:' -D - -o /dev/null "$@" | tr -d '\r'
}
header() { sed -n "s/^$1: //Ip" | tail -n 1; }
status() { head -n 1 | cut -d' ' -f2; }
create() {  # create LENGTH NAME [URL]: prints the upload's address
  tus -X POST -H "Upload-Length: $1" -H "Upload-Metadata: filename $(b64 "$2"),from $(b64 p1)" \
    "${3:-http://127.0.0.1:$port/tus}" | header Location
}
offset_of() { tus -I "http://127.0.0.1:$port$1" | header Upload-Offset; }
piece() {  # piece ADDRESS OFFSET FILE: prints the status
  tus -X PATCH -H 'Content-Type: application/offset+octet-stream' -H "Upload-Offset: $2" \
    --data-binary @"$3" "http://127.0.0.1:$port$1" | status
}
working() { find "$work/in" -name '*.tessoraupload' | wc -l; }
working_is() { [ "$(working)" -eq "$1" ]; }
saved_count() { grep -cE '^(booth-)?saved ' "$work/fixture.log" || true; }

start_fixture
# Three pieces; the last saves the file.
head -c 3000000 /dev/urandom >"$work/video.mp4"
at=$(create 3000000 'video.mp4')
[ -n "$at" ] || fail "no upload made"
for i in 0 1 2; do
  dd if="$work/video.mp4" of="$work/piece" bs=1000000 skip=$i count=1 status=none
  [ "$(piece "$at" $((i * 1000000)) "$work/piece")" = 204 ] || fail "piece $i refused"
  if [ $i -lt 2 ]; then
    [ ! -e "$work/in/video.mp4" ] || fail "a final name before the last byte"
    [ "$(saved_count)" -eq 0 ] || fail "saved before the last byte"
  fi
done
cmp "$work/video.mp4" "$work/in/video.mp4" || fail "the saved file differs"
wait_for 10 sh -c "[ \$(grep -c '^saved ' '$work/fixture.log') -eq 1 ]"
working_is 0 || fail "a working file is left"

# Killed with an upload half sent: at the next start the working file goes.
head -c 2000000 /dev/urandom >"$work/half.bin"
at=$(create 2000000 'half.bin')
head -c 1000000 "$work/half.bin" >"$work/piece"
[ "$(piece "$at" 0 "$work/piece")" = 204 ] || fail "first half refused"
working_is 1 || fail "no working file for the half upload"
kill -9 "$fixture_pid"
wait "$fixture_pid" 2>/dev/null || true
working_is 1 || fail "the kill took the working file"
start_fixture
working_is 0 || fail "the leftover working file is still there"
[ "$(tus -I "http://127.0.0.1:$port$at" | status)" = 404 ] || fail "the killed upload is still known"
at=$(create 2000000 'half.bin')
[ "$(piece "$at" 0 "$work/half.bin")" = 204 ] || fail "the upload after the restart failed"
cmp "$work/half.bin" "$work/in/half.bin" || fail "the upload after the restart differs"

# A customer's piece that trickles is cut as a whole upload is; what came stays.
echo quit >&8
wait "$fixture_pid" 2>/dev/null || true
start_fixture --min-rate 8192 --rate-grace 1000 --rate-window 1000
echo "booth open" >&8
wait_for 10 grep -q '^code ' "$work/fixture.log"
code_url=$(sed -n 's/^code //p' "$work/fixture.log" | head -n 1)
id=$(echo "$code_url" | sed -n 's|.*/b/\([^?]*\)?p=.*|\1|p')
pin=$(echo "$code_url" | sed -n 's|.*?p=||p')
# A customer is no invited phone: its browser has only the key its first upload gives.
jar=$work/customer.jar
head -c 200000 /dev/urandom >"$work/doc.pdf"
at=$(create 200000 'doc.pdf' "http://127.0.0.1:$port/b/$id/tus?p=$pin")
case $at in "/b/$id/tus/"*"?p=$pin") ;; *) fail "customer upload address: $at" ;; esac
status=$(tus -X PATCH -H 'Content-Type: application/offset+octet-stream' -H 'Upload-Offset: 0' \
  --limit-rate 2K --data-binary @"$work/doc.pdf" "http://127.0.0.1:$port$at" 2>/dev/null | status || true)
[ "$status" != 204 ] || fail "a trickling piece was taken whole"
got=$(offset_of "$at")
[ -n "$got" ] && [ "$got" -lt 200000 ] || fail "offset after the cut piece: $got"
tail -c +$((got + 1)) "$work/doc.pdf" >"$work/rest"
[ "$(piece "$at" "$got" "$work/rest")" = 204 ] || fail "the rest after the cut piece was refused"
cmp "$work/doc.pdf" "$work/in/doc.pdf" || fail "the customer's file differs"
wait_for 10 grep -q '^booth-saved ' "$work/fixture.log"
echo "ok: resumable-kill"

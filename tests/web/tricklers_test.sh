#!/usr/bin/env bash
# Strangers who trickle cannot take the places, against the real gateway in
# its own process. The strangers are customers of an open store code (the
# right PIN), who may upload in any case.
#   places   256 uploads trickled from 127.0.0.1 … 127.0.0.8 hold every place;
#            the page loads, and a phone's 3 MB upload from another address is
#            saved whole; none of the strangers' bytes are kept.
#   ipv6     256 tricklers from 256 addresses of one /64 (in a network
#            namespace of the test's own) keep only one address's share; a
#            phone from another /64 gets in.
#   rate     with a short grace and window: slow counted, chunked and
#            until-close uploads are cut and nothing is saved; an upload at a
#            decent rate is saved whole.
#   framing  bad bytes after a chunk, and an upload without a length ended by
#            a reset, are not saved; the same upload ended cleanly is.
# Usage: tricklers_test.sh WEB_FIXTURE TRICKLE_CLIENT CASE
set -euo pipefail
fixture=$(realpath "$1")
client=$(realpath "$2")
case=$3

if [ "$case" = ipv6 ] && [ -z "${TRICKLERS_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIPPED: ipv6 needs a private network namespace (root and unshare -n)"
    exit 0
  fi
  TRICKLERS_IN_NETNS=1 exec unshare -n "$0" "$@"
fi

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
  for f in "$work"/*.log; do echo "--- $f"; tail -n 20 "$f"; done
  echo "--- receive folder"; ls -lA "$work/in"
  exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"

port=
start_fixture() {  # start_fixture [fixture options]
  mkfifo "$work/fixture.in"
  "$fixture" --folder "$work/in" "$@" <"$work/fixture.in" >"$work/fixture.log" 2>&1 &
  pids+=($!)
  exec 8>"$work/fixture.in"
  wait_for 20 grep -q '^ready ' "$work/fixture.log"
  port=$(sed -n 's/^ready //p' "$work/fixture.log")
  wait_for 20 grep -q '^invite ' "$work/fixture.log"
  key=$(sed -n 's/^invite .*?k=//p' "$work/fixture.log" | tail -n 1)
}
# start_client NAME [trickle_client options]: its input stays open on a fifo.
declare -A input
start_client() {
  local name=$1 fd; shift
  mkfifo "$work/$name.in"
  "$client" --port "$port" "$@" <"$work/$name.in" >"$work/$name.log" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  input[$name]=$fd
}
tell() { echo "$2" >&"${input[$1]}"; }
alive() { sed -n 's/^alive //p' "$work/$1.log" | tail -n 1; }
alive_at_most() { local a; a=$(alive "$1"); [ -n "$a" ] && [ "$a" -le "$2" ]; }
working() { find "$work/in" -name '*.tessoraupload' | wc -l; }
working_is() { [ "$(working)" -eq "$1" ]; }
saved_count() { grep -cE '^(booth-)?saved ' "$work/fixture.log" || true; }
saved_lines() { grep -E '^(booth-)?saved ' "$work/fixture.log" || true; }
# Opens a store code; `upload` is then its upload target up to the file name.
upload=
open_code() {
  echo "booth open" >&8
  wait_for 10 grep -q '^code ' "$work/fixture.log"
  local url id pin
  url=$(sed -n 's/^code //p' "$work/fixture.log" | head -n 1)
  id=$(echo "$url" | sed -n 's|.*/b/\([^?]*\)?p=.*|\1|p')
  pin=$(echo "$url" | sed -n 's|.*?p=||p')
  [ -n "$id" ] && [ -n "$pin" ] || fail "no store code in: $url"
  upload="/b/$id/upload?p=$pin&name="
}

# A phone's upload as the page sends it; what a phone must show goes here.
# The cookie a phone gets by opening the printed invitation.
phone_cookie() {  # phone_cookie SOURCE SERVER
  curl -gsS --max-time 30 --interface "$1" -D - -o /dev/null "http://$2:$port/?k=$key" |
    tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p'
}
phone_upload() {  # phone_upload SOURCE SERVER FILE NAME
  local cookie
  cookie=$(phone_cookie "$1" "$2")
  [ -n "$cookie" ] || { echo "no cookie from the invitation" >&2; return 1; }
  curl -gsS --max-time 60 --interface "$1" -H "Cookie: $cookie" --data-binary @"$3" \
    "http://$2:$port/upload?name=$4&from=phone1"
}
page_status() {  # page_status SOURCE SERVER
  curl -gsS --max-time 30 --interface "$1" -o /dev/null -w '%{http_code}' "http://$2:$port/"
}

case $case in
places)
  # No minimum rate here: only the choice of whom to push out lets the phone in.
  start_fixture --min-rate 0
  open_code
  start_client tricklers --path "${upload}trickle" --from 127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8 \
    --count 256 --every 3000
  # Every place is taken once the gateway is receiving all 256.
  wait_for 60 working_is 256
  alive_at_most tricklers 256 && [ "$(alive tricklers)" -eq 256 ] || fail "tricklers not all held: $(alive tricklers)"
  [ "$(page_status 127.0.0.10 127.0.0.1)" = 200 ] || fail "page did not load"
  wait_for 20 alive_at_most tricklers 255
  # Every place taken again, then the phone.
  start_client topup --path "${upload}topup" --from 127.0.0.11 --count 1 --every 3000
  wait_for 20 working_is 256
  head -c 3000000 /dev/urandom >"$work/photo.jpg"
  answer=$(phone_upload 127.0.0.9 127.0.0.1 "$work/photo.jpg" photo.jpg) || fail "phone upload failed"
  [ "$answer" = '{"ok":true,"isComplete":true}' ] || fail "phone upload answer: $answer"
  cmp "$work/photo.jpg" "$work/in/photo.jpg" || fail "photo differs"
  # Its place came from a stranger.
  strangers_at_most() { [ $(($(alive tricklers) + $(alive topup))) -le "$1" ]; }
  wait_for 20 strangers_at_most 255
  tell topup quit
  tell tricklers quit
  wait_for 30 working_is 0
  [ "$(saved_count)" -eq 1 ] || fail "saved: $(saved_lines)"
  [ "$(ls -A "$work/in")" = photo.jpg ] || fail "receive folder: $(ls -A "$work/in")"
  ;;
ipv6)
  ip link set lo up
  if ! ip -6 addr add fd00:19::1/64 dev lo nodad 2>/dev/null; then
    echo "SKIPPED: no IPv6 in the test namespace"
    exit 0
  fi
  ip -6 addr add fd00:20::2/64 dev lo nodad
  sources=()
  for i in $(seq 256 511); do sources+=("fd00:19::$(printf %x "$i")"); done
  printf 'addr add %s/64 dev lo nodad\n' "${sources[@]}" | ip -6 -batch -
  start_fixture --min-rate 0
  open_code
  start_client tricklers --path "${upload}trickle" --to fd00:19::1 --from "$(IFS=,; echo "${sources[*]}")" --count 256 --every 3000
  # One /64 keeps one address's share (32), and the places it gave up stay free.
  wait_for 60 alive_at_most tricklers 32
  wait_for 30 working_is 32
  head -c 3000000 /dev/urandom >"$work/photo.jpg"
  answer=$(phone_upload fd00:20::2 '[fd00:19::1]' "$work/photo.jpg" photo.jpg) || fail "phone upload failed"
  [ "$answer" = '{"ok":true,"isComplete":true}' ] || fail "phone upload answer: $answer"
  cmp "$work/photo.jpg" "$work/in/photo.jpg" || fail "photo differs"
  [ "$(page_status fd00:20::2 '[fd00:19::1]')" = 200 ] || fail "page did not load"
  alive_at_most tricklers 32 || fail "the /64 holds $(alive tricklers) places"
  ;;
rate)
  start_fixture --min-rate 8192 --rate-grace 1000 --rate-window 1000
  open_code
  # Ten bytes a second, well inside the idle limit between bytes.
  for mode in counted chunked close; do
    start_client "slow-$mode" --path "${upload}slow-$mode" --from 127.0.0.2 --count 1 --mode "$mode" --every 100
  done
  for mode in counted chunked close; do wait_for 30 alive_at_most "slow-$mode" 0; done
  wait_for 10 working_is 0
  [ "$(saved_count)" -eq 0 ] || fail "a slow upload was saved: $(saved_lines)"
  [ -z "$(ls -A "$work/in")" ] || fail "receive folder: $(ls -A "$work/in")"
  # Sixteen times the minimum, for four times grace and window.
  head -c 524288 /dev/urandom >"$work/steady.bin"
  answer=$(curl -sS --max-time 60 --limit-rate 128K --data-binary @"$work/steady.bin" \
    "http://127.0.0.1:$port${upload}steady.bin") || fail "steady upload failed"
  case $answer in *'"ok":true'*) ;; *) fail "steady upload answer: $answer" ;; esac
  cmp "$work/steady.bin" "$work/in/steady.bin" || fail "steady upload differs"
  ;;
framing)
  start_fixture
  open_code
  # Two bytes that are not CR LF after the chunk's five.
  exec 5<>"/dev/tcp/127.0.0.1/$port"
  printf 'POST %schunk.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n' "$upload" >&5
  answer=$(timeout 30 cat <&5 || true)
  exec 5<&-
  case $answer in "HTTP/1.1 200"*) fail "a malformed chunked body was accepted: $answer" ;; esac
  # Without a length: a reset is not the end of the body, a clean end is.
  for end in rst fin; do
    start_client "close-$end" --path "${upload}close-" --from 127.0.0.3 --send 100000 --end "$end"
    wait_for 20 grep -q '^sent' "$work/close-$end.log"
    wait_for 20 sh -c "find '$work/in' -name '*.tessoraupload' -size 100000c | grep -q ."
    tell "close-$end" go
    wait_for 30 grep -q '^answer ' "$work/close-$end.log"
    wait_for 20 working_is 0
    if [ "$end" = rst ]; then
      [ -z "$(ls -A "$work/in")" ] || fail "reset upload kept: $(ls -A "$work/in")"
      [ "$(saved_count)" -eq 0 ] || fail "reset or malformed upload reported saved"
    else
      grep -q '^answer HTTP/1.1 200 OK' "$work/close-fin.log" || fail "clean end: $(cat "$work/close-fin.log")"
      [ "$(stat -c %s "$work/in/close-0.bin")" -eq 100000 ] || fail "clean end not saved whole"
      [ "$(saved_count)" -eq 1 ] || fail "saved: $(saved_lines)"
    fi
  done
  ;;
*)
  echo "unknown case $case"
  exit 2
  ;;
esac
echo "ok: tricklers-$case"

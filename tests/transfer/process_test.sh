#!/usr/bin/env bash
# Real processes on loopback: a receiver killed mid-transfer, a sender killed
# mid-transfer, a wrong PIN, and 20,000 files under a 1,024-descriptor limit.
# Usage: process_test.sh TESSORA_BINARY CASE
set -euo pipefail
bin=$(realpath "$1")
case_name=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 20000))
side() {  # side NAME -> environment for one computer
  echo "HOME=$work/$1 XDG_CONFIG_HOME=$work/$1/config XDG_DATA_HOME=$work/$1/data"
}
receiver() {
  env $(side receiver) "$bin" receive --port "$port" --accept --folder "$work/in" "$@" >>"$work/receiver.log" 2>&1 &
  pids+=($!)
  receiver_pid=$!
  disown "$receiver_pid"
  for _ in $(seq 100); do
    grep -q "正在接收" "$work/receiver.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "receiver did not start"; cat "$work/receiver.log"; exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 20))); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for: $*"; exit 1
}
bits_written() { ls "$work"/in/*.tessorabits >/dev/null 2>&1; }
fail() { echo "FAIL: $*"; echo "--- receiver"; cat "$work/receiver.log" || true; echo "--- sender"; cat "$work/sender.log" || true; exit 1; }

mkdir -p "$work/src"
chunk=4194304

case "$case_name" in
kill-receiver)
  head -c 200000000 /dev/urandom >"$work/src/big.bin"
  receiver
  env $(side sender) TESSORA_TEST_CHUNK_DELAY_MS=60 TESSORA_TEST_RETRY_MS=300 \
    "$bin" send "127.0.0.1:$port" "$work/src/big.bin" >"$work/sender.log" 2>&1 &
  sender_pid=$!; pids+=($sender_pid)
  wait_for 30 bits_written
  kill -9 "$receiver_pid"
  wait_for 30 grep -q "对方暂时连不上" "$work/sender.log"
  receiver
  wait "$sender_pid" || fail "sender did not deliver"
  wait_for 30 grep -q "接收完成" "$work/receiver.log"
  cmp "$work/src/big.bin" "$work/in/big.bin" || fail "file differs"
  acked=$(grep -o '已送达 [0-9]* 字节' "$work/sender.log" | head -n1 | grep -o '[0-9]*')
  kept=$(grep -o '已有 [0-9]* 字节' "$work/receiver.log" | head -n1 | grep -o '[0-9]*')
  [ -n "$acked" ] && [ -n "$kept" ] || fail "no resume figures"
  again=$(( (acked - kept + chunk - 1) / chunk ))
  echo "acknowledged before the kill: $acked, kept by the receiver: $kept, chunks sent again: $again"
  [ "$again" -le 7 ] || fail "$again chunks sent twice"
  ls "$work/in" | grep -q tessora && fail "part files left behind"
  ;;
kill-sender)
  head -c 200000000 /dev/urandom >"$work/src/big.bin"
  receiver
  env $(side sender) TESSORA_TEST_CHUNK_DELAY_MS=60 \
    "$bin" send "127.0.0.1:$port" "$work/src/big.bin" >"$work/sender.log" 2>&1 &
  sender_pid=$!; pids+=($sender_pid)
  wait_for 30 bits_written
  kill -9 "$sender_pid"
  grep -q "big.bin" "$work/sender/data/Tessora/send-queue.json" || fail "queue file lost the send"
  timeout 60 env $(side sender) TESSORA_TEST_RETRY_MS=300 "$bin" resume >>"$work/sender.log" 2>&1 || fail "resume failed"
  wait_for 30 grep -q "接收完成" "$work/receiver.log"
  cmp "$work/src/big.bin" "$work/in/big.bin" || fail "file differs"
  grep -q "接着上次继续收" "$work/receiver.log" || fail "the second run did not resume"
  grep -q '"itemId"' "$work/sender/data/Tessora/send-queue.json" && fail "delivered send still queued"
  ;;
queue-kept)
  # A send parked by one run stays in the queue file through the next run.
  echo first >"$work/src/first.txt"
  echo second >"$work/src/second.txt"
  closed=$((port + 7))
  env $(side sender) timeout 2 "$bin" send "127.0.0.1:$closed" "$work/src/first.txt" >"$work/sender.log" 2>&1 || true
  grep -q "first.txt" "$work/sender/data/Tessora/send-queue.json" || fail "the parked send is not queued"
  receiver
  env $(side sender) "$bin" send "127.0.0.1:$port" "$work/src/second.txt" >>"$work/sender.log" 2>&1 || fail "send failed"
  grep -q "first.txt" "$work/sender/data/Tessora/send-queue.json" || fail "a later run dropped the parked send"
  ;;
wrong-pin)
  echo hello >"$work/src/a.txt"
  mkdir -p "$work/receiver/config/tessora"
  echo '{"pin":"2468"}' >"$work/receiver/config/tessora/com.tessora.app.json"
  receiver
  if env $(side sender) "$bin" send "127.0.0.1:$port" "$work/src/a.txt" >"$work/sender.log" 2>&1; then
    fail "a wrong PIN was accepted"
  fi
  grep -q "口令不对" "$work/sender.log" || fail "no PIN message"
  [ ! -e "$work/in/a.txt" ] || fail "file received without the PIN"
  ;;
many-files)
  mkdir -p "$work/src/many/a" "$work/src/many/b"
  head -c 100000 /dev/urandom | split -b 10 -a 5 - "$work/src/many/a/f"
  head -c 100000 /dev/urandom | split -b 10 -a 5 - "$work/src/many/b/g"
  ulimit -n 1024
  receiver
  env $(side sender) "$bin" send "127.0.0.1:$port" "$work/src/many" >"$work/sender.log" 2>&1 || fail "send failed"
  wait_for 120 grep -q "接收完成" "$work/receiver.log"
  diff -r "$work/src/many" "$work/in/many" >/dev/null || fail "trees differ"
  [ "$(find "$work/in/many" -type f | wc -l)" -eq 20000 ] || fail "not 20000 files"
  ;;
*)
  echo "unknown case $case_name"; exit 2 ;;
esac
echo "ok: $case_name"

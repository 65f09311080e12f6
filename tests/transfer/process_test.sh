#!/usr/bin/env bash
# Real processes on loopback: a receiver killed mid-transfer, a sender killed
# mid-transfer, a wrong PIN, 20,000 files under a 1,024-descriptor limit, kills
# at random moments, the send queue file across runs, strangers flooding the
# receiver with large records while a real send runs, and the disk space of
# accepted offers given back.
# Usage: process_test.sh TESSORA_BINARY CASE [FLOOD_CLIENT]
set -euo pipefail
bin=$(realpath "$1")
case_name=$2
flood_bin=${3:-}
. "$(dirname "$0")/../process_home.sh"

# The test has a network namespace of its own (own_net.sh), or the loopback to
# itself: fixed ports are free, and below the ephemeral range (32768 up).
port=21000
# Both computers keep discovery off and see no system bus: the test talks by
# address on loopback and nothing is announced on the network around it.
for s in sender receiver; do
  mkdir -p "$work/$s/config/tessora"
  echo '{"discoverMode":"off"}' >"$work/$s/config/tessora/com.tessora.app.json"
done
gone() { ! kill -0 "$1" 2>/dev/null; }
receiver() {
  # The run it replaces must be gone: a killed process holds the instance lock
  # until the kernel has closed its files.
  if [ -n "${receiver_pid:-}" ]; then wait_for 10 gone "$receiver_pid"; fi
  # A restart must wait for its own start line, not the one of the run it replaces.
  local started
  started=$(count "正在接收" "$work/receiver.log")
  env $(side receiver) ${receiver_env:-} "$bin" receive --port "$port" --accept --folder "$work/in" "$@" >>"$work/receiver.log" 2>&1 &
  pids+=($!)
  receiver_pid=$!
  disown "$receiver_pid"
  for _ in $(seq 600); do
    [ "$(count "正在接收" "$work/receiver.log")" -gt "$started" ] && return 0
    sleep 0.05
  done
  echo "receiver did not start"; cat "$work/receiver.log"; exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"
bits_written() { ls "$work"/in/*.tessorabits >/dev/null 2>&1; }
# A send to a port nobody listens on, from SIDE, until it says the send is
# parked in the queue (said only once the queue file holds it); then stopped
# as Ctrl-C would. park_start sets $park_pid and $park_log.
park_start() {  # park_start SIDE FILE
  park_log=$(mktemp -p "$work" park.XXXXXX)
  env $(side "$1") "$bin" send "127.0.0.1:$((port + 7))" "$2" >"$park_log" 2>&1 &
  park_pid=$!; pids+=($park_pid)
}
park_end() {  # park_end PID LOG
  wait_for 30 grep -q "已放入待发队列" "$2"
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  cat "$2" >>"$work/sender.log"
}
park() { park_start "$@"; park_end "$park_pid" "$park_log"; }
# The sender's progress line says how much the receiver acknowledged ("41.9 MB / 190.7 MB").
acked_at_least() {  # acked_at_least MB
  local mb
  mb=$(tr '\r' '\n' <"$work/sender.log" | grep -o '[0-9.]* MB / ' | tail -n1 | grep -o '^[0-9]*')
  [ -n "$mb" ] && [ "$mb" -ge "$1" ]
}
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
  # Killed once the sender holds acknowledgements for at least 10 chunks, so
  # that a receiver that lost them all on restart would fail the check below.
  wait_for 60 acked_at_least 40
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
  # Until it is gone, the killed run holds the entry's run lock.
  wait_for 10 gone "$sender_pid"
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
  park sender "$work/src/first.txt"
  grep -q "first.txt" "$work/sender/data/Tessora/send-queue.json" || fail "the parked send is not queued"
  receiver
  env $(side sender) "$bin" send "127.0.0.1:$port" "$work/src/second.txt" >>"$work/sender.log" 2>&1 || fail "send failed"
  grep -q "first.txt" "$work/sender/data/Tessora/send-queue.json" || fail "a later run dropped the parked send"
  ;;
queue-after-send)
  # A delivered send leaves the queue file, so a later resume has nothing to send again.
  # The sender calls itself what the store code's rows are called: still a computer.
  echo '{"discoverMode":"off","deviceName":"门店码"}' >"$work/sender/config/tessora/com.tessora.app.json"
  head -c 3000000 /dev/urandom >"$work/src/photo.jpg"
  receiver
  env $(side sender) "$bin" send "127.0.0.1:$port" "$work/src/photo.jpg" >"$work/sender.log" 2>&1 || fail "send failed"
  wait_for 30 grep -q "接收完成\|顾客发来" "$work/receiver.log"
  grep -q "开始接收 门店码 发来的 photo.jpg" "$work/receiver.log" || fail "a computer's send was told as a customer's"
  grep -q "顾客发来" "$work/receiver.log" && fail "a computer's send was told as a customer's"
  grep -q '"itemId"' "$work/sender/data/Tessora/send-queue.json" && fail "the delivered send is still queued"
  timeout 30 env $(side sender) TESSORA_TEST_RETRY_MS=300 "$bin" resume >>"$work/sender.log" 2>&1 || fail "resume failed"
  cmp "$work/src/photo.jpg" "$work/in/photo.jpg" || fail "file differs"
  [ "$(ls "$work/in")" = "photo.jpg" ] || fail "receive folder holds more than the one copy: $(ls "$work/in" | tr '\n' '|')"
  ;;
kill-soak)
  # Exactly one delivery whatever gets killed when. Rerun a seed with TESSORA_SOAK_SEED.
  seed=${TESSORA_SOAK_SEED:-$RANDOM}
  echo "seed: $seed"
  RANDOM=$seed
  size=300000000
  chunks=$(( (size + chunk - 1) / chunk ))
  head -c "$size" /dev/urandom >"$work/src/big.bin"
  queue="$work/sender/data/Tessora/send-queue.json"
  queued() { grep -q '"itemId"' "$queue" 2>/dev/null; }
  receiver_up() {
    gone "$receiver_pid" && fail "the receiver died on its own"
    return 0
  }
  pause_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
  marked() {  # chunks in the receiver's saved bitmaps
    local n=0 b
    for b in $(cat "$work"/in/*.tessorabits 2>/dev/null | od -An -v -tu1); do
      while [ "$b" -gt 0 ]; do n=$((n + (b & 1))); b=$((b >> 1)); done
    done
    echo "$n"
  }
  sending() {
    env $(side sender) TESSORA_TEST_CHUNK_DELAY_MS=300 TESSORA_TEST_RETRY_MS=300 \
      "$bin" "$@" >>"$work/sender.log" 2>&1 &
    sender_pid=$!; pids+=($sender_pid)
  }
  # A run ends by our kill or by delivering, and delivered means saved; what is still queued goes on with resume.
  sender_again() {
    [ -n "$sender_pid" ] && gone "$sender_pid" || return 0
    local rc=0
    wait "$sender_pid" 2>/dev/null || rc=$?
    sender_pid=
    [ "$rc" -eq 0 ] || [ "$rc" -eq 137 ] || fail "a sender run ended with status $rc"
    if [ "$rc" -eq 0 ]; then
      for _ in $(seq 100); do [ -e "$work/in/big.bin" ] && break; sleep 0.05; done
      [ -e "$work/in/big.bin" ] || fail "a sender run reported delivery but the receiver has not saved the file"
    fi
    if queued; then sending resume; fi
  }
  receiver
  sending send "127.0.0.1:$port" "$work/src/big.bin"
  wait_for 30 bits_written
  for round in $(seq 8); do
    [ -n "$sender_pid" ] || break
    finished=$(count "接收完成" "$work/receiver.log")
    # The first rounds stay mid-transfer; later ones also aim at its end.
    moment=$((RANDOM % (round <= 3 ? 2 : 4)))
    case $moment in
    0 | 1) pause_ms $((50 + RANDOM % 2500)) ;;
    2)  # close to the end; the saved bitmap trails the writes by up to 7 chunks
      for _ in $(seq 300); do
        [ "$(marked)" -ge $((chunks - 16)) ] || [ "$(count "接收完成" "$work/receiver.log")" -gt "$finished" ] ||
          gone "$sender_pid" && break
        sleep 0.05
      done
      pause_ms $((RANDOM % 1500)) ;;
    3)  # the moment the receiver has saved a copy
      for _ in $(seq 750); do
        [ "$(count "接收完成" "$work/receiver.log")" -gt "$finished" ] || gone "$sender_pid" && break
        sleep 0.02
      done ;;
    esac
    receiver_up
    if [ $((RANDOM % 2)) -eq 0 ]; then
      echo "round $round (moment $moment): kill the receiver"
      kill -9 "$receiver_pid" 2>/dev/null || true
      wait_for 10 gone "$receiver_pid"
      receiver
    else
      echo "round $round (moment $moment): kill the sender"
      kill -9 "$sender_pid" 2>/dev/null || true
      wait_for 10 gone "$sender_pid"
    fi
    sender_again
  done
  # No more kills: let every run finish.
  for _ in $(seq 3); do
    [ -n "$sender_pid" ] || break
    for _ in $(seq 1200); do
      gone "$sender_pid" && break
      receiver_up
      sleep 0.05
    done
    gone "$sender_pid" || fail "the sender did not finish"
    sender_again
  done
  [ -z "$sender_pid" ] || fail "the sender keeps resending"
  wait_for 30 grep -q "接收完成" "$work/receiver.log"
  for _ in $(seq 100); do
    ls "$work"/in/*.tessorapart >/dev/null 2>&1 || break
    sleep 0.05
  done
  cmp "$work/src/big.bin" "$work/in/big.bin" || fail "file differs"
  copies=$(ls "$work/in" | grep -v '^big\.bin$' | grep -v tessora || true)
  [ -z "$copies" ] || fail "more than one copy: $(echo $copies)"
  leftovers=$(ls "$work/in" | grep -E 'tessora(part|bits)' || true)
  [ -z "$leftovers" ] || fail "part files left behind: $(echo $leftovers)"
  queued && fail "delivered send still queued"
  receiver_up
  ;;
scan-fails)
  # A send whose files cannot be scanned ends with the scanner's error and leaves earlier sends alone.
  echo first >"$work/src/first.txt"
  queue="$work/sender/data/Tessora/send-queue.json"
  park sender "$work/src/first.txt"
  first_id=$(grep -o '"itemId":"[^"]*"' "$queue" || true)
  [ -n "$first_id" ] || fail "the parked send is not queued"
  receiver
  rc=0
  env $(side sender) timeout 20 "$bin" send "127.0.0.1:$port" "$work/src/missing.txt" >>"$work/sender.log" 2>&1 || rc=$?
  [ "$rc" -ne 124 ] || fail "a send of a missing file did not exit"
  [ "$rc" -ne 0 ] || fail "a send of a missing file exited 0"
  grep -q "没有可发送的文件" "$work/sender.log" || fail "no scan error shown"
  grep -qF "$first_id" "$queue" || fail "the earlier send left the queue"
  ;;
two-senders)
  # Runs at the same time share one queue file; none may drop the other's entry.
  rounds=5
  for round in $(seq $rounds); do
    echo "a$round" >"$work/src/a$round.txt"
    echo "b$round" >"$work/src/b$round.txt"
    park_start sender "$work/src/a$round.txt"
    a=$park_pid a_log=$park_log
    park_start sender "$work/src/b$round.txt"
    park_end "$a" "$a_log"
    park_end "$park_pid" "$park_log"
  done
  queue="$work/sender/data/Tessora/send-queue.json"
  for round in $(seq $rounds); do
    for f in "a$round.txt" "b$round.txt"; do
      grep -qF "$f\"" "$queue" || fail "$f is missing from the queue: $(grep -o '[ab][0-9]*\.txt"' "$queue" | sort -u | tr -d '"' | tr '\n' ' ')"
    done
  done
  [ "$(grep -o '"itemId"' "$queue" | wc -l)" -eq $((2 * rounds)) ] || fail "not $((2 * rounds)) queue entries"
  ;;
flood)
  # While a device that sent here before sends 20 MB, 64 strangers from
  # 127.0.0.2-5 say hello and each pushes a record of the largest size (16 MiB).
  [ -x "$flood_bin" ] || { echo "no flood client"; exit 2; }
  kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$receiver_pid/status"; }
  head -c 20000000 /dev/urandom >"$work/src/big.bin"
  echo known >"$work/src/first.txt"
  receiver
  env $(side sender) "$bin" send "127.0.0.1:$port" "$work/src/first.txt" >"$work/sender.log" 2>&1 || fail "first send failed"
  before=$(kib VmRSS)
  # Two seconds before each chunk: the send lasts about ten.
  env $(side sender) TESSORA_TEST_CHUNK_DELAY_MS=2000 \
    "$bin" send "127.0.0.1:$port" "$work/src/big.bin" >>"$work/sender.log" 2>&1 &
  sender_pid=$!; pids+=($sender_pid)
  # A chunk on disk: the send's connections have joined.
  part_written() { [ "$(stat -c %b "$work/in/big.bin.tessorapart" 2>/dev/null || echo 0)" -gt 2048 ]; }
  wait_for 60 part_written
  "$flood_bin" "$port" 64 >"$work/flood.log" 2>&1 || fail "flood client: $(cat "$work/flood.log")"
  kill -0 "$sender_pid" 2>/dev/null || fail "the send was over before the flood was: nothing overlapped"
  wait "$sender_pid" || fail "sender did not deliver"
  wait_for 30 grep -q "接收完成" "$work/receiver.log"
  cmp "$work/src/big.bin" "$work/in/big.bin" || fail "file differs"
  kill -0 "$receiver_pid" || fail "the receiver died"
  peak=$(kib VmHWM)
  cat "$work/flood.log"
  [ "$peak" -lt $((320 * 1024)) ] || fail "peak RSS $((peak / 1024)) MiB"
  # What the strangers made the heap grow goes back: the two network
  # threads' heaps keep less than 32 MiB free at their ends (the trim
  # threshold), and free room inside them is returned once the strangers
  # have left.
  given_back() { [ "$(kib VmRSS)" -lt $((before + 80 * 1024)) ]; }
  wait_for 10 given_back
  echo "receiver RSS before the flood: $((before / 1024)) MiB, peak: $((peak / 1024)) MiB, after: $(($(kib VmRSS) / 1024)) MiB"
  ;;
wrong-pin)
  echo hello >"$work/src/a.txt"
  mkdir -p "$work/receiver/config/tessora"
  echo '{"pin":"2468","discoverMode":"off"}' >"$work/receiver/config/tessora/com.tessora.app.json"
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
reservation)
  # An accepted 150 MB offer that gets no data, then the receiver is killed:
  # the next start gives the space back. Some chunks came, then both sides
  # were killed: the next start keeps what the bitmap marks, gives back the
  # rest, and a resume completes the file. A silent sender holding its connections: once
  # the session is idle, its offer holds nothing either.
  size=150000000
  head -c "$size" /dev/urandom >"$work/src/hoard.bin"
  truncate -s "$size" "$work/src/idle.bin"
  part="$work/in/hoard.bin.tessorapart"
  held_kib() { if [ -e "$1" ]; then du -k "$1" | cut -f1; else echo 0; fi; }
  marked_chunks() {
    local n=0 b
    for b in $(od -An -v -tu1 "$1"); do
      while [ "$b" -gt 0 ]; do n=$((n + (b & 1))); b=$((b >> 1)); done
    done
    echo "$n"
  }
  sending() {  # sending SIDE DELAY_MS FILE: a sender of its own (no queue shared with another run)
    mkdir -p "$work/$1/config/tessora"
    echo '{"discoverMode":"off"}' >"$work/$1/config/tessora/com.tessora.app.json"
    env $(side "$1") TESSORA_TEST_CHUNK_DELAY_MS="$2" "$bin" send "127.0.0.1:$port" "$3" >>"$work/sender.log" 2>&1 &
    sender_pid=$!; pids+=($sender_pid)
  }
  receiver
  sending stalled 600000 "$work/src/hoard.bin"
  wait_for 30 grep -q "开始接收" "$work/receiver.log"
  reserved=$(held_kib "$part")
  echo "accepted, no data: $reserved KiB reserved"
  [ "$reserved" -ge $((size / 1024)) ] || fail "the offer reserved only $reserved KiB"
  grep -q 'hoard.bin.tessorapart' "$work"/receiver/data/Tessora/reservations/*.json || fail "the reservation is not on record"
  kill -9 "$receiver_pid" "$sender_pid"
  receiver
  wait_for 30 test ! -e "$part"
  [ ! -e "$work/in/hoard.bin.tessorabits" ] || fail "a bitmap of a file that never got a chunk is left"
  echo "after kill -9 and a restart: $(held_kib "$part") KiB"

  sending partial 60 "$work/src/hoard.bin"
  wait_for 30 bits_written
  # Both at once: the sender cannot come back to the restarted receiver.
  kill -9 "$sender_pid" "$receiver_pid"
  wait_for 10 gone "$sender_pid"
  wait_for 10 gone "$receiver_pid"
  before=$(held_kib "$part")
  marked=$(marked_chunks "$work/in/hoard.bin.tessorabits")
  receiver
  kept_ok() { [ "$(held_kib "$part")" -le $((marked * chunk / 1024 + 1024)) ]; }
  wait_for 30 kept_ok
  kept=$(held_kib "$part")
  echo "partly received ($marked chunks marked): $before KiB before the restart, $kept KiB after"
  [ "$kept" -ge $(((marked - 1) * chunk / 1024)) ] || fail "received chunks were given back: $kept KiB for $marked chunks"
  [ "$(stat -c %s "$part")" -eq "$size" ] || fail "the part file lost its length"
  timeout 120 env $(side partial) TESSORA_TEST_RETRY_MS=300 "$bin" resume >>"$work/sender.log" 2>&1 || fail "resume failed"
  wait_for 30 grep -q "接收完成" "$work/receiver.log"
  cmp "$work/src/hoard.bin" "$work/in/hoard.bin" || fail "file differs"

  kill -9 "$receiver_pid"
  receiver_env=TESSORA_TEST_RESERVATION_IDLE_MS=1000 receiver
  idle_part="$work/in/idle.bin.tessorapart"
  sending silent 600000 "$work/src/idle.bin"
  wait_for 30 grep -q "开始接收.*idle.bin" "$work/receiver.log"
  wait_for 30 test ! -e "$idle_part"
  kill -0 "$sender_pid" || fail "the silent sender is gone"
  echo "a silent sender still holds its connections; its offer holds $(held_kib "$idle_part") KiB"
  ;;
*)
  echo "unknown case $case_name"; exit 2 ;;
esac
echo "ok: $case_name"

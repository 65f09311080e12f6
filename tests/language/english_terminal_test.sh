#!/usr/bin/env bash
# The terminal in English, as real processes: every command's lines under
# LANG=en_US.UTF-8 hold no Chinese character (the user's data here is ASCII,
# so any such character is one of ours); an English receiver still refuses a
# wrong PIN with Tessora's words on the wire, which a Chinese sender shows
# as they came and an English one in English; the settings' choice overrides
# the locale both ways.
# Usage: english_terminal_test.sh TESSORA_BINARY CASE
set -euo pipefail
[ -n "${TRACE:-}" ] && set -x
bin=$(realpath "$1")
case_name=$2
. "$(dirname "$0")/../process_home.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"

base=21000
portA=$base portC=$((base + 20)) portR=$((base + 30)) nobody=$((base + 40))
en="LANGUAGE= LC_ALL= LC_MESSAGES= LANG=en_US.UTF-8"
zh="LANGUAGE= LC_ALL= LC_MESSAGES= LANG=C"

for h in A B C R; do
  mkdir -p "$work/$h/config/tessora" "$work/$h/in"
  printf '{"deviceName":"Computer%s","discoverMode":"off"}' "$h" >"$work/$h/config/tessora/com.tessora.app.json"
done
printf 'hello from B\n' >"$work/note.txt"
head -c 300000 /dev/urandom >"$work/big.bin"

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    [ -e "$f" ] && { echo "--- $f"; grep -v '[▀▄█]' "$f"; }
  done
  exit 1
}
# Lines with a character of the CJK blocks (ideographs, their punctuation and
# full-width forms); the QR code's block characters are none of them.
chinese() { LC_ALL=C.UTF-8 grep -P '[\x{3000}-\x{303f}\x{3400}-\x{4dbf}\x{4e00}-\x{9fff}\x{ff00}-\x{ffef}]' "$@"; }
english_only() {  # english_only LOG WHAT
  if chinese "$1" >/dev/null; then
    chinese -n "$1"
    fail "Chinese in $2 under LANG=en_US.UTF-8"
  fi
}
# run NAME LOG EXPECTED_STATUS COMMAND...: one command of computer NAME in English.
run() {
  local name=$1 log=$2 want=$3 status=0; shift 3
  env $(side "$name") $en "$bin" "$@" >>"$work/$log" 2>&1 </dev/null || status=$?
  [ "$status" -eq "$want" ] || fail "tessora $* exited $status, expected $want"
}
start() {  # start NAME PORT LANGUAGE-ENV [OPTIONS...] -> $started_pid; waits for its first line
  local name=$1 port=$2 lang=$3; shift 3
  env $(side "$name") $lang "$bin" receive --port "$port" --folder "$work/$name/in" "$@" >>"$work/$name.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_for 20 grep -q "Receiving: port\|正在接收：端口" "$work/$name.log"
}
gone() { ! kill -0 "$1" 2>/dev/null; }

case "$case_name" in
terminal)
  run A help.log 0 --help
  grep -q "^Usage:" "$work/help.log" || fail "no Usage line"
  grep -q "tessora send HOST\[:PORT\] PATH..." "$work/help.log" || fail "send not explained"
  run A help.log 2 frobnicate
  grep -q "Unknown command: frobnicate" "$work/help.log" || fail "no unknown-command line"
  run A help.log 2 receive --port 1
  run A help.log 2 peers --add
  grep -q "Usage: tessora peers --add" "$work/help.log" || fail "no peers usage"
  run A help.log 1 phone "$work/note.txt"
  english_only "$work/help.log" "the help and the errors"

  start A "$portA" "$en" --accept
  a_pid=$started_pid
  grep -q "Computer name: ComputerA" "$work/A.log" || fail "no computer name line"
  grep -q "Phones scan the code or open: http" "$work/A.log" || fail "no phone address line"

  # B has no instance: its commands run on engines of their own.
  run B B.log 0 send "127.0.0.1:$portA" "$work/note.txt" "$work/big.bin"
  grep -q "Delivered: 2 files" "$work/B.log" || fail "no delivery line with its plural"
  wait_for 10 grep -q "Received: 2 files" "$work/A.log"
  run B B.log 0 text "127.0.0.1:$portA" "hi there"
  wait_for 10 grep -q "Text from ComputerB: hi there" "$work/A.log"
  run B B.log 0 history
  grep -q "to 127.0.0.1:$portA" "$work/B.log" || fail "no history line"
  run B B.log 0 resume
  grep -q "The send queue is empty" "$work/B.log" || fail "no empty-queue line"
  run B B.log 0 peers --seconds 1

  # A parked send, then resumed once its receiver is there.
  env $(side B) $en "$bin" send "127.0.0.1:$portC" "$work/note.txt" >"$work/park.log" 2>&1 &
  park_pid=$!; pids+=($park_pid)
  wait_for 30 grep -q "in the send queue" "$work/park.log"
  kill -TERM "$park_pid" 2>/dev/null || true
  wait "$park_pid" 2>/dev/null || true
  cat "$work/park.log" >>"$work/B.log"
  start C "$portC" "$en" --accept
  run B B.log 0 resume
  grep -q "1 item in the send queue, sending it again" "$work/B.log" || fail "no queue line in the singular"
  grep -q "Delivered: note.txt" "$work/B.log" || fail "the queued send was not delivered"

  # Through A's instance.
  run A A-cli.log 0 peers --add "127.0.0.1:$nobody"
  grep -q "Added 127.0.0.1:$nobody" "$work/A-cli.log" || fail "no added line"
  run A A-cli.log 0 peers --seconds 1
  grep -q "added by hand" "$work/A-cli.log" || fail "the source of a typed address is not in English"
  run A A-cli.log 0 send "127.0.0.1:$portC" "$work/note.txt"
  grep -q "Sent by the running Tessora" "$work/A-cli.log" || fail "no line about the instance sending"
  run A A-cli.log 0 text "127.0.0.1:$portC" "through the instance"
  run A A-cli.log 3 text "127.0.0.1:$nobody" "for later"
  run A A-cli.log 0 resume
  run A A-cli.log 0 phone "$work/note.txt"
  grep -q "On the phone page: note.txt (1 file," "$work/A-cli.log" || fail "no phone line"
  run A A-cli.log 0 phone --text "for the phone"
  run A A-cli.log 0 phone --new-link
  run A A-cli.log 0 history
  grep -q "from ComputerB" "$work/A-cli.log" || fail "no history line through the instance"
  run A A-cli.log 0 quit
  grep -q "Tessora has quit" "$work/A-cli.log" || fail "no quit line"
  wait_for 20 gone "$a_pid"
  for log in B.log A-cli.log A.log C.log; do english_only "$work/$log" "$log"; done
  echo "ok: terminal"
  ;;
wrong-pin)
  # The receiver speaks English and wants a PIN the senders do not have.
  printf '{"deviceName":"ComputerR","discoverMode":"off","pin":"2468"}' >"$work/R/config/tessora/com.tessora.app.json"
  start R "$portR" "$en" --accept
  status=0
  env $(side B) $zh "$bin" send "127.0.0.1:$portR" "$work/note.txt" >"$work/zh-sender.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "a Chinese sender's wrong PIN ended with $status"
  grep -q "发送失败：口令不对" "$work/zh-sender.log" || fail "the refusal did not arrive in Tessora's words"
  run B en-sender.log 1 send "127.0.0.1:$portR" "$work/note.txt"
  grep -q "Send failed: Wrong PIN" "$work/en-sender.log" || fail "an English sender did not show the refusal in English"
  [ ! -e "$work/R/in/note.txt" ] || fail "received without the PIN"
  english_only "$work/en-sender.log" "the English sender's lines"
  english_only "$work/R.log" "the English receiver's lines"
  echo "ok: wrong-pin"
  ;;
selftest)
  status=0
  env $(side A) $en "$bin" --selftest >"$work/selftest.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "the self-check failed in English"
  grep -q "^→ Sending a text$" "$work/selftest.log" || fail "no heading in English"
  grep -q "^Self-check passed: every feature works$" "$work/selftest.log" || fail "no verdict in English"
  english_only "$work/selftest.log" "the self-check"
  # A failure's words too: the run fails on purpose at one scenario.
  status=0
  env $(side A) $en TESSORA_TEST_SELFTEST_FAULT="离线排队" "$bin" --selftest >"$work/fault.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "the self-check did not fail when asked"
  grep -q "^Self-check failed: Failed at \"Offline queue\" as asked$" "$work/fault.log" || fail "no failure verdict in English"
  english_only "$work/fault.log" "the failed self-check"
  echo "ok: selftest"
  ;;
setting)
  # The settings' choice beats the locale, either way; an unknown one follows it.
  printf '{"language":"en"}' >"$work/A/config/tessora/com.tessora.app.json"
  env $(side A) $zh "$bin" --help >"$work/en.log" 2>&1
  grep -q "^Usage:" "$work/en.log" || fail "the setting en did not give English"
  printf '{"language":"zh"}' >"$work/A/config/tessora/com.tessora.app.json"
  env $(side A) $en "$bin" --help >"$work/zh.log" 2>&1
  grep -q "^用法：" "$work/zh.log" || fail "the setting zh did not give Chinese"
  printf '{"language":"klingon"}' >"$work/A/config/tessora/com.tessora.app.json"
  env $(side A) $en "$bin" --help >"$work/other.log" 2>&1
  grep -q "^Usage:" "$work/other.log" || fail "an unknown setting did not follow the locale"
  env $(side A) LANGUAGE=zh_CN:en LANG=en_US.UTF-8 "$bin" --help >"$work/list.log" 2>&1
  grep -q "^用法：" "$work/list.log" || fail "LANGUAGE's first entry did not decide"
  echo "ok: setting"
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac

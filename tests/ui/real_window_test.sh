#!/usr/bin/env bash
# The program as a real window on an X server of its own (Xvfb, with a
# stand-in tray): it starts with its window, a file sent by a second
# computer's command line pops the incoming card, "接收" saves it, and
# closing the window hides it while the process keeps serving.
# Usage: real_window_test.sh TESSORA_BINARY FAKE_TRAY
set -euo pipefail
bin=$(realpath "$1")
fake_tray=$(realpath "$2")
if ! command -v Xvfb >/dev/null; then
  echo "SKIPPED: Xvfb is not installed"
  exit 77
fi
# ---- the X server and its tray ----
. "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
DISPLAY=$display python3 "$fake_tray" >"$work/tray.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q ready "$work/tray.log"

side() {  # side NAME -> environment for one computer (no session bus, no keyring)
  echo "-u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY HOME=$work/$1 XDG_CONFIG_HOME=$work/$1/config" \
       "XDG_DATA_HOME=$work/$1/data XDG_RUNTIME_DIR=$work/$1/run DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/$1/nobus"
}
. "$(dirname "${BASH_SOURCE[0]}")/two_computers.sh"

. "$(dirname "${BASH_SOURCE[0]}")/control_ask.sh"
card_up() { [ -n "$(field '{"cmd":"window"}' incoming)" ]; }

# ---- the window ----
env $(side A) DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software TESSORA_TEST_WINDOW_PROBE=1 \
  "$bin" >"$work/A.log" 2>&1 &
windowPid=$!
pids+=("$windowPid")
wait_for 30 serves
wait_for 20 window_is true
xwininfo -display "$display" -root -tree | grep -q '"Tessora"' || fail "no X window titled Tessora"

# ---- a file from the other computer's command line ----
mkdir -p "$work/src"
head -c 300000 /dev/urandom >"$work/src/照片.bin"
env $(side B) timeout 60 "$bin" send "127.0.0.1:$portA" "$work/src/照片.bin" >"$work/send.log" 2>&1 &
sendPid=$!
pids+=("$sendPid")
wait_for 30 card_up
[ "$(field '{"cmd":"window"}' incoming)" = "电脑B 要发给你" ] || fail "the card names $(field '{"cmd":"window"}' incoming)"
[ "$(field '{"cmd":"window"}' dialog)" = "incoming" ] || fail "the incoming dialog is not open"
[ -e "$work/A/in/照片.bin" ] && fail "saved before it was accepted"
accept_photo
card_gone() { ! card_up; }
wait_for 10 card_gone
env $(side A) timeout 20 "$bin" history | grep -q "照片.bin" || fail "the file is not in the window's history"

# ---- closing hides; the process keeps serving ----
[ "$(field '{"cmd":"window"}' tray)" = "true" ] || fail "the program did not take the tray"
field '{"cmd":"window","close":true}' ok >/dev/null
wait_for 10 window_is false
kill -0 "$windowPid" 2>/dev/null || fail "the window process ended on close"
serves || fail "the control socket stopped serving after close"
grep -q "没有系统托盘" "$work/A.log" && fail "the program said it has no tray"
env $(side A) DISPLAY="$display" QT_QPA_PLATFORM=xcb timeout 20 "$bin" >"$work/second.log" 2>&1 || fail "a second start did not reach the running window"
wait_for 10 window_is true
echo "ok: real window"

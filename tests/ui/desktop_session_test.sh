#!/usr/bin/env bash
# The program as a real window (Xvfb) in a desktop session of its own (a
# private session bus with stand-in services), in one of two kinds:
#   no_tray  — no tray at all (stock GNOME): closing the window keeps the
#              program serving and a notification says once how to come
#              back; starting it again brings the window, and with files it
#              hands them over to wait for a device; `tessora quit` ends it.
#   sni_tray — a StatusNotifier tray: an offer that arrives while the window
#              is hidden changes the icon and its tool tip as the tray sees
#              them; starting again shows the card and clears the mark.
# Usage: desktop_session_test.sh TESSORA_BINARY FAKE_DESKTOP no_tray|sni_tray
set -euo pipefail
bin=$(realpath "$1")
fake=$(realpath "$2")
case=$3
for tool in Xvfb dbus-daemon python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
# ---- the X server and the session bus ----
. "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" >"$work/bus.log" 2>&1 &
pids+=($!)
bus="unix:path=$work/bus"
wait_for 10 test -S "$work/bus"
DBUS_SESSION_BUS_ADDRESS=$bus "$fake" notifications >"$work/notes.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q ready "$work/notes.log"
if [ "$case" = sni_tray ]; then
  DBUS_SESSION_BUS_ADDRESS=$bus "$fake" tray >"$work/tray.log" 2>&1 &
  pids+=($!)
  wait_for 10 grep -q ready "$work/tray.log"
fi

side() {  # side NAME -> one computer's environment; A is on the session bus
  local busvar="DBUS_SESSION_BUS_ADDRESS=unix:path=$work/$1/nobus"
  [ "$1" = A ] && busvar="DBUS_SESSION_BUS_ADDRESS=$bus"
  echo "-u WAYLAND_DISPLAY -u QT_QPA_PLATFORMTHEME -u XDG_CURRENT_DESKTOP $busvar HOME=$work/$1" \
       "XDG_CONFIG_HOME=$work/$1/config XDG_DATA_HOME=$work/$1/data XDG_RUNTIME_DIR=$work/$1/run" \
       "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/$1/nobus"
}
. "$(dirname "${BASH_SOURCE[0]}")/two_computers.sh"

. "$(dirname "${BASH_SOURCE[0]}")/control_ask.sh"
start_again() {  # start_again [FILE...]: a second start, as the launcher or a file manager does
  env $(side A) DISPLAY="$display" QT_QPA_PLATFORM=xcb timeout 20 "$bin" "$@" >>"$work/second.log" 2>&1 ||
    fail "a second start did not reach the running window"
}
# notes SUMMARY -> how many notifications with that summary arrived
notes() { python3 -c '
import json, sys
n = 0
for line in open(sys.argv[1]):
    line = line.strip()
    if line.startswith("{") and json.loads(line).get("summary") == sys.argv[2]:
        n += 1
print(n)' "$work/notes.log" "$1"; }

env $(side A) DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software TESSORA_TEST_WINDOW_PROBE=1 \
  "$bin" >"$work/A.log" 2>&1 &
windowPid=$!
pids+=("$windowPid")
if [ "$case" = no_tray ]; then
  # A file manager's "open with" while the first start is still coming up:
  # it holds the instance lock but has no control socket yet. Read from
  # /proc/locks, since probing the lock would take it.
  lockFile="$work/A/data/Tessora/instance.lock"
  locked() { local ino; ino=$(stat -c %i "$lockFile" 2>/dev/null) && grep -q ":$ino " /proc/locks; }
  wait_for 30 locked
  mkdir -p "$work/early"
  echo early >"$work/early/早.txt"
  start_again "$work/early/早.txt"
fi
wait_for 30 serves
wait_for 20 window_is true

if [ "$case" = no_tray ]; then
  [ "$(field '{"cmd":"window"}' pending)" = "1" ] || fail "files handed over during the first start were lost"
  [ "$(field '{"cmd":"window"}' tray)" = "false" ] || fail "the program found a tray where there is none"
  summary="Tessora 还在后台接收文件"
  for round in 1 2; do
    field '{"cmd":"window","close":true}' ok >/dev/null
    wait_for 10 window_is false
    kill -0 "$windowPid" 2>/dev/null || fail "closing the window ended the program (round $round)"
    serves || fail "the control socket stopped serving after close"
    said() { [ "$(notes "$summary")" -ge 1 ]; }
    wait_for 10 said
    start_again
    wait_for 10 window_is true
  done
  # Said once per run, not on every close.
  [ "$(notes "$summary")" = 1 ] || fail "the no-tray notification came $(notes "$summary") times"
  grep -q "再打开一次 Tessora" "$work/notes.log" || fail "the notification does not say how to come back"

  # A file manager's "open with" while it runs: the files wait in the window.
  mkdir -p "$work/src/夹"
  echo hi >"$work/src/一.txt"
  field '{"cmd":"window","close":true}' ok >/dev/null
  wait_for 10 window_is false
  start_again "$work/src/一.txt" "$work/src/夹" "$work/src/没有"
  wait_for 10 window_is true
  [ "$(field '{"cmd":"window"}' pending)" = "2" ] || fail "the handed-over files do not wait in the window"
  grep -q "发不了.*没有" "$work/second.log" || fail "the second start did not say which file it could not hand over"
  # A control caller cannot hand over what is not a file or folder.
  ask '{"cmd":"show","files":["/dev/null","relative"]}' | grep -q '"ok":false' || fail "junk was taken as files"
  [ "$(field '{"cmd":"window"}' pending)" = "2" ] || fail "a refused hand-over changed the waiting files"

  # Quitting without a tray.
  env $(side A) timeout 30 "$bin" quit >"$work/quit.log" 2>&1 || fail "tessora quit failed"
  rc=0
  wait "$windowPid" || rc=$?
  [ "$rc" -eq 0 ] || fail "the window process ended with $rc"
  echo "ok: no_tray"
  exit 0
fi

# ---- sni_tray ----
[ "$(field '{"cmd":"window"}' tray)" = "true" ] || fail "the program did not take the StatusNotifier tray"
last() { python3 -c '
import json, sys
last = {}
for line in open(sys.argv[1]):
    line = line.strip()
    if line.startswith("{"):
        last = json.loads(line)
print(last.get(sys.argv[2], ""))' "$work/tray.log" "$1"; }
tip_is() { [ "$(last tooltip)" = "$1" ]; }
wait_for 10 tip_is "Tessora"
plainIcon="$(last icon)$(last iconName)"
[ -n "$plainIcon" ] || fail "the tray got no icon"

field '{"cmd":"window","close":true}' ok >/dev/null
wait_for 10 window_is false
kill -0 "$windowPid" 2>/dev/null || fail "closing the window ended the program"
[ "$(notes "Tessora 还在后台接收文件")" = 0 ] || fail "the no-tray notification came although there is a tray"

mkdir -p "$work/src"
head -c 1000 /dev/urandom >"$work/src/照片.bin"
env $(side B) timeout 60 "$bin" send "127.0.0.1:$portA" "$work/src/照片.bin" >"$work/send.log" 2>&1 &
sendPid=$!
pids+=("$sendPid")
wait_for 30 tip_is "Tessora：电脑B 要发文件给你"
[ "$(last icon)$(last iconName)" != "$plainIcon" ] || fail "the tray icon did not change for the waiting offer"
[ "$(field '{"cmd":"window"}' trayMarked)" = "true" ] || fail "the window does not know its icon is marked"

# Started again (as a click on the icon does): the card, and the mark goes.
start_again
wait_for 10 window_is true
[ "$(field '{"cmd":"window"}' incoming)" = "电脑B 要发给你" ] || fail "the offer card is not shown"
wait_for 10 tip_is "Tessora"
[ "$(last icon)$(last iconName)" = "$plainIcon" ] || fail "the icon did not return to plain"
accept_photo
echo "ok: sni_tray"

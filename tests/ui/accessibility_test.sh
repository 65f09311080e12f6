#!/usr/bin/env bash
# The window as a screen reader meets it: on an X server of its own (Xvfb)
# with the real accessibility bus (at-spi2-core) in a private session bus,
# every pane and dialog is opened in turn and walked over AT-SPI. Fails
# listing every showing control without a name and every list without named
# items; checks that the offer card is announced as an alert the moment it
# appears, and that Tab walks a pane's controls in reading order. In English
# (the locale's, or the language setting's when SETTING is given) every walk
# also fails on any Chinese character showing; the test's own names and texts
# are then ASCII.
# Usage: accessibility_test.sh TESSORA_BINARY LANGUAGE [SETTING]
#   LANGUAGE: LANG's value; SETTING: the language setting ("en", "zh", "system")
set -euo pipefail
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
bin=$(realpath "$1")
language=$2
setting=${3:-}
walker=$here/a11y_walk.py
launcher=/usr/libexec/at-spi-bus-launcher
for tool in Xvfb dbus-run-session /usr/bin/python3 "$launcher"; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "SKIPPED: python3-pyatspi is not installed"; exit 77; }
# A session bus of its own for the accessibility bus to hang from.
if [ -z "${TESSORA_A11Y_SESSION:-}" ]; then
  exec env TESSORA_A11Y_SESSION=1 dbus-run-session -- "$0" "$@"
fi
export LANG=$language LC_ALL= LC_MESSAGES= LANGUAGE=
xvfb_screen=1280x2600x24
. "$here/x_session.sh"
# The bus's socket in a folder of this test's own: another test's bus is not ours.
export XDG_RUNTIME_DIR=$work/a11y-run
mkdir -m 700 "$XDG_RUNTIME_DIR"
DISPLAY=$display "$launcher" --launch-immediately --a11y=1 >"$work/a11y-bus.log" 2>&1 &
pids+=($!)
bus_up() { dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; }
wait_for 20 bus_up
# The registry up before the window asks it anything: the window's calls to
# a registry still starting block its start-up.
a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress | tr -d ' ')
registry_up() {
  dbus-send --bus="$a11y" --print-reply --dest=org.a11y.atspi.Registry /org/a11y/atspi/registry \
    org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1
}
wait_for 30 registry_up

side() {  # side NAME -> one computer's environment; A is on this session bus
  echo "-u WAYLAND_DISPLAY -u QT_QPA_PLATFORMTHEME HOME=$work/$1 XDG_CONFIG_HOME=$work/$1/config" \
       "XDG_DATA_HOME=$work/$1/data XDG_RUNTIME_DIR=$work/$1/run DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/$1/nobus"
}
# English when the setting says so, else when the locale is neither Chinese nor C.
case "$setting:$language" in
  en:*) english=1 ;;
  zh:*) english= ;;
  *:zh*|*:C|*:C.*|*:POSIX|*:) english= ;;
  *) english=1 ;;
esac
if [ -n "$english" ]; then
  nameA=Computer-A nameB=Computer-B photo=photo.bin greeting="Hello, this is Computer-B"
  quit="Quit Tessora" received="Received photo.bin, Done" tickFirst="First tick the computers to send to"
  several="Send to several" clear="Clear"
else
  greeting="你好，这是电脑B"
  quit="退出Tessora" received="收到 照片.bin，已完成" tickFirst="先勾选要发的电脑" several="发给多台" clear="清空"
fi
[ -z "$setting" ] || extraA=",\"language\":\"$setting\""
. "$here/two_computers.sh"
. "$here/control_ask.sh"

env $(side A) DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software TESSORA_TEST_WINDOW_PROBE=1 \
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$bin" >"$work/A.log" 2>&1 &
windowPid=$!
pids+=("$windowPid")
wait_for 30 serves
wait_for 20 window_is true
on_bus() { /usr/bin/python3 "$walker" "$windowPid" names frame | grep . >/dev/null; }
wait_for 20 on_bus
# Tall enough for the longest pane whole: a screen reader's tree holds only
# what is scrolled into view.
DISPLAY=$display xdotool search --sync --name '^Tessora$' windowsize 860 2500 >/dev/null 2>&1 || fail "could not resize the window"
tall() { xwininfo -display "$display" -name Tessora | grep -q 'Height: 2500'; }
wait_for 10 tall

problems=()
check() {  # check WHAT: walks what shows now; keeps its complaints
  local out rc=0
  out=$(/usr/bin/python3 "$walker" "$windowPid" check "$1") || rc=$?
  if [ -n "$english" ]; then
    local words wrc=0
    words=$(/usr/bin/python3 "$walker" "$windowPid" english "$1") || wrc=$?
    echo "$words" | tail -n1
    [ "$wrc" -eq 0 ] || problems+=("$words")
  fi
  # A11Y_DUMP=1: the whole tree as well, to see what a screen reader gets.
  [ -z "${A11Y_DUMP:-}" ] || /usr/bin/python3 "$walker" "$windowPid" dump
  echo "$out" | tail -n1
  [ "$rc" -eq 0 ] || problems+=("$out")
}
press() { [ "$(field "{\"cmd\":\"window\",\"press\":\"$1\"}" pressed)" = "true" ]; }
page_is() { [ "$(field '{"cmd":"window"}' page)" = "$1" ]; }
shows() { /usr/bin/python3 "$walker" "$windowPid" names "$1" | grep -xF -- "$2" >/dev/null; }

# ---- the main window with nobody listed yet, and its menu ----
check "主窗口（还没有设备）"
press menuButton || fail "no menu button"
wait_for 10 shows "menu item" "$quit"
check "菜单"
press menuButton || true

# ---- another computer: a text, then an offer while the card is walked ----
env $(side B) "$bin" receive >"$work/B.log" 2>&1 &
pids+=($!)
b_serves() { env $(side B) timeout 5 "$bin" peers --seconds 0 >/dev/null 2>&1; }
wait_for 30 b_serves
env $(side A) timeout 20 "$bin" peers --add "127.0.0.1:$portB" >"$work/add.log" 2>&1 || fail "could not add B by its address"
# B answered the typed address: its row is B itself, online.
b_id() { field '{"cmd":"window"}' devices | python3 -c '
import json, sys
print(next((d["id"] for d in json.load(sys.stdin) if d["name"] == sys.argv[1] and d["online"]), ""))' "$nameB"; }
b_listed() { [ -n "$(b_id)" ]; }
wait_for 30 b_listed
env $(side B) timeout 20 "$bin" text "127.0.0.1:$portA" "$greeting" >"$work/text.log" 2>&1 || fail "B's text did not go"
press "device-$(b_id)" || fail "no row for B"
chat_has() { field '{"cmd":"window"}' chat | grep -qF "$greeting"; }
wait_for 20 chat_has
wait_for 10 page_is chat
check "对话（一段文字）"

# The card is announced: an alert naming the offer turns up.
/usr/bin/python3 "$walker" "$windowPid" listen "$work/alerts.log" &
listener=$!
pids+=("$listener")
wait_for 10 test -s "$work/alerts.log"
mkdir -p "$work/src"
head -c 200000 /dev/urandom >"$work/src/$photo"
env $(side B) timeout 60 "$bin" send "127.0.0.1:$portA" "$work/src/$photo" >"$work/send.log" 2>&1 &
sendPid=$!
pids+=("$sendPid")
card_up() { [ -n "$(field '{"cmd":"window"}' incoming)" ]; }
wait_for 30 card_up
title=$(field '{"cmd":"window"}' incoming)
announced() { grep -qxF "alert: $title" "$work/alerts.log"; }
wait_for 10 announced
focused_alert() { grep -qxF "focus: alert: $title" "$work/alerts.log"; }
wait_for 10 focused_alert
check "收文件卡片"
accept_photo
card_gone() { ! card_up; }
wait_for 10 card_gone
bubble() { shows "list item" "$received"; }
wait_for 20 bubble
check "对话（文字和文件）"

# ---- several devices at once ----
press multiToggle || fail "no 发给多台"
wait_for 10 shows "push button" "$tickFirst"
check "发给多台"
press multiToggle || fail "no 取消多选"
wait_for 10 shows "push button" "$several"

# ---- every pane ----
for pane in settings phone store addIP history help; do
  press "nav-$pane" || fail "no navigation row for $pane"
  wait_for 10 page_is "$pane"
  check "$pane"
done
# The history's question before it clears.
press nav-history
wait_for 10 page_is history
press clearHistoryButton || fail "no 清空记录"
wait_for 10 shows "push button" "$clear"
check "清空记录的确认"
press cancelClearButton || fail "no 取消 in the question"

# ---- Tab walks a pane in reading order and reaches every control ----
press nav-settings
wait_for 10 page_is settings
press deviceNameField || fail "no name field"
# The X keyboard goes to the window (there is no window manager to give it).
DISPLAY=$display xdotool search --name '^Tessora$' windowfocus --sync >/dev/null 2>&1 || fail "could not focus the window"
order=$(/usr/bin/python3 "$walker" "$windowPid" tab "设置" 2>&1) || problems+=("$order")
echo "$order" | tail -n1

if [ ${#problems[@]} -gt 0 ]; then
  printf '%s\n' "${problems[@]}"
  fail "${#problems[@]} of the walks found controls a screen reader cannot name"
fi
echo "ok: accessibility $language${setting:+ $setting}"

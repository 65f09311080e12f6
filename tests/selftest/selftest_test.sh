#!/usr/bin/env bash
# "tessora --selftest" as a user starts it, each case in a private home:
#   pass    the verdict, every heading in order, the user's settings and
#           secrets untouched, and a change the user makes while it runs
#           kept; no run folder, no backup, none of the user's files written
#   fault   a scenario that fails on purpose: exit 1, the failure line, and
#           the same clean-up as after a pass
#   kill    a run killed mid-way leaves its backup; the next start of any
#           command removes it and the run folder, and keeps the user's
#           changes made after the kill
#   beside  a receiver of the same user keeps running and answering, its
#           files and its runtime folder untouched
#   fallback_pass, fallback_kill
#           the run writes into the user's own settings (as when its private
#           domain cannot be opened): the keys it wrote are put back at its
#           end, or at the next start after a kill, except those the user
#           changed since; the user's secrets are never written
#   together
#           two runs at once both pass, one after the other; a run that
#           waits too long for another one fails cleanly
# Usage: selftest_test.sh TESSORA_BINARY CASE
set -euo pipefail
bin=$(realpath "$1")
case_name=$2

# In a network namespace of its own when one can be made: the run's
# discovery announcements then never leave this machine's loopback.
if [ -z "${SELFTEST_IN_NETNS:-}" ] && unshare -rn true 2>/dev/null; then
  exec env SELFTEST_IN_NETNS=1 unshare -rn "$0" "$@"
fi
if [ -n "${SELFTEST_IN_NETNS:-}" ]; then ip link set lo up; fi

. "$(dirname "$0")/../process_home.sh"

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run \
  TMPDIR=$work/tmp
unset DBUS_SESSION_BUS_ADDRESS TESSORA_TEST_SELFTEST_FAULT TESSORA_TEST_SELFTEST_USER_DOMAIN \
  TESSORA_TEST_SELFTEST_LOCK_WAIT
mkdir -p "$HOME" "$XDG_CONFIG_HOME/tessora" "$XDG_DATA_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
settings=$XDG_CONFIG_HOME/tessora/com.tessora.app.json
secrets=$XDG_CONFIG_HOME/tessora/com.tessora.app.secrets.json
backup=$XDG_CONFIG_HOME/tessora/selftest-backup.json
lockfile=$XDG_CONFIG_HOME/tessora/tessora-selftest.lock

die() { echo "FAIL: $*"; for f in "$work"/out* "$work"/err*; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }

# Some of the 14 keys set, some absent (receiveMode, launchAtLogin,
# autoCopyText, storeRelayURL, storePublicURL), plus keys outside them.
cat >"$settings" <<'EOF'
{
  "deviceId": "5B0F7E0C-2D3A-4C1B-9E8F-0A1B2C3D4E5F",
  "deviceName": "小王的电脑",
  "receiveFolder": "/srv/收件箱",
  "autoAccept": false,
  "port": 41800,
  "maxConnections": 3,
  "discoverMode": "favorites",
  "storeWifiName": "店里;WiFi",
  "favorites": {"$data": "W10="}
}
EOF
printf '{"pin":"7391","storeWifiPassword":"pw:secret-77"}' >"$secrets"
chmod 600 "$settings" "$secrets"
cp "$settings" "$work/settings.before"
cp "$secrets" "$work/secrets.before"
# What a run must leave behind; a change of the user's made meanwhile joins them.
cp "$settings" "$work/settings.want"
cp "$secrets" "$work/secrets.want"

headings=(
  "→ 协议与安全路径" "→ 按钮与弹窗状态" "→ 刷新 / 手动添加 IP / 复制网址" "→ 局域网发现（UDP + 加密握手）"
  "→ 打开接收箱目录" "→ 小文件 + 大文件" "→ 拒绝接收" "→ 口令拦截" "→ 发送文字" "→ 取消传输" "→ 断点续传"
  "→ 离线排队" "→ 手机网页通道" "  网页页面" "→ 设置保存" "→ 接收记录" "→ 见面码与发现范围"
)

same_json() {  # same_json A B: equal as JSON, whatever the key order
  [ "$(jq -S . "$1")" = "$(jq -S . "$2")" ]
}

# Waits until FILE holds TEXT while process PID lives; false if it ended
# first, or after 60 s. Polls the file itself: a follower (tail -f) that
# gives up early under load would read as the process having ended.
wait_for_line() {
  for _ in $(seq 1200); do
    grep -q -F -- "$3" "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { grep -q -F -- "$3" "$1" 2>/dev/null; return; }
    sleep 0.05
  done
  return 1
}

# What a run must leave behind, pass or fail: the user's settings and
# secrets as wanted, no backup, no run folder, none of the user's files.
# Starts a run in the background, its output in out.SUFFIX and err.SUFFIX
# (out and err without one); its pid in $started.
start_run() {  # start_run [SUFFIX]
  local out=$work/out${1:+.$1} err=$work/err${1:+.$1}
  : >"$out"  # empty before the start: a waiter must not read the last run's lines
  "$bin" --selftest >"$out" 2>"$err" &
  started=$!
  pids+=("$started")
}

check_left_clean() {
  same_json "$settings" "$work/settings.want" || die "settings differ: $(diff <(jq -S . "$work/settings.want") <(jq -S . "$settings"))"
  same_json "$secrets" "$work/secrets.want" || die "secrets differ"
  [ ! -e "$backup" ] || die "backup left behind"
  ! ls -d "$TMPDIR"/tessora-selftest-* >/dev/null 2>&1 || die "run folder left behind"
  for f in send-queue.json history.json received-sessions.json; do
    [ ! -e "$XDG_DATA_HOME/Tessora/$f" ] || die "the user's $f was written"
  done
  [ ! -e "$HOME/Downloads" ] || die "the user's Downloads folder was made"
}

# While the run is stopped: its backup is there, owner-only, without any
# secret, and records no write of the run's; then the user changes settings
# behind it, and the changes are what must be left.
check_backup_and_meddle() {
  [ -f "$backup" ] || die "no backup while the run lives"
  [ "$(stat -c %a "$backup")" = 600 ] || die "backup mode $(stat -c %a "$backup")"
  ! grep -q -e 7391 -e secret-77 "$backup" || die "a secret went into the backup"
  jq -e '.wrote == {}' "$backup" >/dev/null || die "the run wrote the user's settings: $(cat "$backup")"
  jq '.deviceName = "被改掉的名字" | del(.port) | .receiveMode = "off"' "$settings" >"$work/meddled"
  mv "$work/meddled" "$settings"
  cp "$settings" "$work/settings.want"
  if [ "${1:-}" = secrets ]; then
    printf '{"pin":"0000"}' >"$secrets"
    cp "$secrets" "$work/secrets.want"
  fi
}

# Runs in the user's own settings: while stopped, the run's values are in
# the file and its backup records each of them with the value before.
check_fallback_written() {
  local key
  for key in deviceName port maxConnections receiveFolder autoAccept receiveMode discoverMode autoCopyText; do
    jq -e --arg k "$key" --slurpfile now "$settings" --slurpfile old "$work/settings.before" '
      .wrote[$k] as $w | $w != null and ($w.values | index([$now[0][$k]])) != null
      and (if $old[0] | has($k) then $w.before == $old[0][$k] else ($w | has("before") | not) end)' \
      "$backup" >/dev/null || die "backup does not record the run's $key: $(cat "$backup")"
  done
  [ "$(jq -r .deviceName "$settings")" = 自检接收端 ] || die "the run's name is not in the settings"
  [ "$(jq -r .port "$settings")" = 42123 ] || die "the run's port is not in the settings"
  jq -e '.wrote | has("storeWifiName") | not' "$backup" >/dev/null || die "backup records a key the run never wrote"
}

# The user, behind a stopped run: two keys the run wrote and one it never
# did. These stay; everything else the run wrote must come back.
meddle_after_run_wrote() {
  jq '.deviceName = "用户后来起的名" | .port = 41234 | .storeWifiName = "新店网"' "$settings" >"$work/meddled"
  mv "$work/meddled" "$settings"
  jq '.deviceName = "用户后来起的名" | .port = 41234 | .storeWifiName = "新店网"' "$work/settings.before" \
    >"$work/settings.want"
  cp "$settings" "$work/settings.meddled"
}

# Starts a run, stops it once AFTER is printed, meddles, lets it go on.
# GUARD is printed before the run restores anything: if it is already out
# when the run stops, this machine was too slow to stop it in time and the
# attempt is repeated. Leaves the exit status in $status.
run_meddled() {  # run_meddled AFTER GUARD
  for attempt in 1 2 3; do
    cp "$work/settings.before" "$settings"
    cp "$work/secrets.before" "$secrets"
    cp "$work/settings.before" "$work/settings.want"
    cp "$work/secrets.before" "$work/secrets.want"
    start_run
    local pid=$started
    wait_for_line "$work/out" "$pid" "$1" || die "no \"$1\" before the run ended"
    kill -STOP "$pid"
    if grep -q -F -- "$2" "$work/out"; then
      kill -CONT "$pid"
      wait "$pid" || true
      echo "attempt $attempt: the run got past \"$2\" before it stopped; again"
      continue
    fi
    if [ -n "${TESSORA_TEST_SELFTEST_USER_DOMAIN:-}" ]; then
      check_fallback_written
      meddle_after_run_wrote
    else
      check_backup_and_meddle secrets
    fi
    kill -CONT "$pid"
    status=0
    wait "$pid" || status=$?
    return 0
  done
  die "could not stop the run in time"
}

check_headings() {  # check_headings UNTIL [OUT]: every heading up to UNTIL, in order, nothing else
  local expected=() h
  for h in "${headings[@]}"; do
    expected+=("$h")
    [ "$h" = "$1" ] && break
  done
  local got
  got=$(grep -v '^自检通过' "${2:-$work/out}" || true)
  [ "$got" = "$(printf '%s\n' "${expected[@]}")" ] || die "headings differ in ${2:-$work/out}"
}

check_passed() {  # check_passed OUT ERR STATUS [WAITED]: a whole pass, after the wait line when WAITED
  [ "$3" = 0 ] || die "$1: exit $3"
  [ "$(tail -n 1 "$1")" = "自检通过：全部功能正常" ] || die "$1: no verdict"
  [ ! -s "$2" ] || die "$2 not empty"
  if [ -n "${4:-}" ]; then
    [ "$(head -n 1 "$1")" = "等另一个自检结束…" ] || die "$1: no waiting line first"
    tail -n +2 "$1" >"$1.rest"
    check_headings "→ 见面码与发现范围" "$1.rest"
  else
    check_headings "→ 见面码与发现范围" "$1"
  fi
}

# Kills a run once AFTER is printed and before GUARD is, retrying when the
# machine was too slow to stop it in time; calls MEDDLE while it is stopped.
run_killed() {  # run_killed AFTER GUARD MEDDLE
  for attempt in 1 2 3; do
    cp "$work/settings.before" "$settings"
    cp "$work/secrets.before" "$secrets"
    cp "$work/settings.before" "$work/settings.want"
    start_run
    pid=$started
    wait_for_line "$work/out" "$pid" "$1" || die "no \"$1\" before the run ended"
    kill -STOP "$pid"
    if grep -q -F -- "$2" "$work/out"; then
      kill -CONT "$pid"; wait "$pid" || true
      echo "attempt $attempt: too late to kill after \"$1\"; again"
      continue
    fi
    "$3"
    kill -KILL "$pid"
    wait "$pid" || true
    [ -f "$backup" ] || die "the killed run's backup is gone"
    ls -d "$TMPDIR"/tessora-selftest-* >/dev/null 2>&1 || die "the killed run left no folder to clean"
    return 0
  done
  die "could not kill the run in time"
}

case "$case_name" in
  pass)
    run_meddled "→ 协议与安全路径" "→ 见面码与发现范围"
    [ "$status" = 0 ] || die "exit $status"
    [ "$(tail -n 1 "$work/out")" = "自检通过：全部功能正常" ] || die "no verdict"
    [ ! -s "$work/err" ] || die "stderr not empty"
    check_headings "→ 见面码与发现范围"
    check_left_clean
    ;;
  fault)
    # name of the failing scenario | stop after | guard (empty: no meddling) | last heading printed
    while IFS='|' read -r name after guard last; do
      for f in settings secrets; do cp "$work/$f.before" "${!f}"; cp "$work/$f.before" "$work/$f.want"; done
      if [ -n "$guard" ]; then
        TESSORA_TEST_SELFTEST_FAULT=$name run_meddled "$after" "$guard"
      else
        status=0
        TESSORA_TEST_SELFTEST_FAULT=$name "$bin" --selftest >"$work/out" 2>"$work/err" || status=$?
      fi
      [ "$status" = 1 ] || die "$name: exit $status"
      [ "$(cat "$work/err")" = "自检失败：按要求在「$name」处失败" ] || die "$name: stderr $(cat "$work/err")"
      ! grep -q '自检通过' "$work/out" || die "$name: a pass verdict"
      check_headings "$last"
      check_left_clean
    done <<'EOF'
协议与安全路径|||→ 协议与安全路径
按钮与弹窗状态|||→ 按钮与弹窗状态
小文件 + 大文件|→ 协议与安全路径|→ 小文件 + 大文件|→ 小文件 + 大文件
门店码|→ 协议与安全路径|→ 见面码与发现范围|→ 见面码与发现范围
EOF
    ;;
  kill)
    run_killed "→ 小文件 + 大文件" "→ 见面码与发现范围" check_backup_and_meddle
    # The user goes on after the kill, before anything starts again.
    jq '.maxConnections = 9 | .autoCopyText = false' "$settings" >"$work/meddled"
    mv "$work/meddled" "$settings"
    cp "$settings" "$work/settings.want"
    "$bin" history >/dev/null 2>&1 || true
    check_left_clean
    ;;
  fallback_pass)
    export TESSORA_TEST_SELFTEST_USER_DOMAIN=1
    # A PIN still in plain text, as an older version kept it: it stays there.
    jq '.pin = "2468"' "$work/settings.before" >"$work/legacy" && mv "$work/legacy" "$work/settings.before"
    cp "$work/settings.before" "$settings"
    cp "$work/settings.before" "$work/settings.want"
    # Untouched by the user: every key the run wrote comes back exactly.
    status=0
    "$bin" --selftest >"$work/out" 2>"$work/err" || status=$?
    check_passed "$work/out" "$work/err" "$status"
    check_left_clean
    # Changed by the user after the run wrote them, and before the run's
    # later writes (which must not take the change back either).
    run_meddled "→ 小文件 + 大文件" "→ 拒绝接收"
    check_passed "$work/out" "$work/err" "$status"
    check_left_clean
    ;;
  fallback_kill)
    export TESSORA_TEST_SELFTEST_USER_DOMAIN=1
    stopped() { check_fallback_written; meddle_after_run_wrote; }
    run_killed "→ 断点续传" "→ 见面码与发现范围" stopped
    same_json "$settings" "$work/settings.meddled" || die "settings mended before the next start"
    unset TESSORA_TEST_SELFTEST_USER_DOMAIN
    "$bin" history >/dev/null 2>&1 || true
    check_left_clean
    ;;
  together)
    # Started at the same moment: whichever comes second waits its turn.
    status_a=0 status_b=0
    start_run a
    a=$started
    start_run b
    b=$started
    wait "$a" || status_a=$?
    wait "$b" || status_b=$?
    waited_a=$(grep -c -x "等另一个自检结束…" "$work/out.a" || true)
    waited_b=$(grep -c -x "等另一个自检结束…" "$work/out.b" || true)
    [ "$((waited_a + waited_b))" -le 1 ] || die "both runs waited for each other"
    check_passed "$work/out.a" "$work/err.a" "$status_a" "$([ "$waited_a" = 1 ] && echo waited)"
    check_passed "$work/out.b" "$work/err.b" "$status_b" "$([ "$waited_b" = 1 ] && echo waited)"
    check_left_clean

    # The second one started while the first is surely alive (stopped).
    status_a=0 status_b=0
    start_run a
    a=$started
    wait_for_line "$work/out.a" "$a" "→ 协议与安全路径" || die "the first run did not start"
    kill -STOP "$a"
    start_run b
    b=$started
    wait_for_line "$work/out.b" "$b" "等另一个自检结束…" || { kill -CONT "$a"; die "the second run did not wait"; }
    [ "$(cat "$work/out.b")" = "等另一个自检结束…" ] || { kill -CONT "$a"; die "the second run went on while the first lived"; }
    kill -CONT "$a"
    wait "$a" || status_a=$?
    wait "$b" || status_b=$?
    check_passed "$work/out.a" "$work/err.a" "$status_a"
    check_passed "$work/out.b" "$work/err.b" "$status_b" waited
    check_left_clean

    # A run that waits longer than its bound gives up, touching nothing.
    exec 9>"$lockfile"
    flock -n 9 || die "could not take the run lock"
    status=0
    TESSORA_TEST_SELFTEST_LOCK_WAIT=1 "$bin" --selftest >"$work/out" 2>"$work/err" || status=$?
    exec 9>&-
    [ "$status" = 1 ] || die "exit $status while another run holds the lock"
    [ "$(cat "$work/out")" = "等另一个自检结束…" ] || die "output while waiting: $(cat "$work/out")"
    [ "$(cat "$work/err")" = "自检失败：另一个自检还在运行" ] || die "stderr $(cat "$work/err")"
    check_left_clean
    ;;
  beside)
    # A receiver of the same user, on a port of its own, with its files.
    port=$(python3 -c '
import socket
for p in range(43300, 43900, 3):
    try:
        for q in (p - 1, p, p + 1):
            s = socket.socket(); s.bind(("0.0.0.0", q)); s.close()
        print(p); break
    except OSError:
        pass')
    mkdir -p "$XDG_DATA_HOME/Tessora" "$work/inbox"
    printf '[]' >"$XDG_DATA_HOME/Tessora/send-queue.json"
    printf '[]' >"$XDG_DATA_HOME/Tessora/history.json"
    "$bin" receive --folder "$work/inbox" --port "$port" --accept >"$work/out.receiver" 2>&1 &
    receiver=$!
    pids+=("$receiver")
    wait_for_line "$work/out.receiver" "$receiver" "正在接收" || die "receiver did not start"
    sums() { find "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" -type f -exec sha256sum {} + | sort; find "$XDG_RUNTIME_DIR" | sort; }
    sums >"$work/sums.before"
    status=0
    "$bin" --selftest >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = 0 ] || die "exit $status beside a receiver"
    [ "$(tail -n 1 "$work/out")" = "自检通过：全部功能正常" ] || die "no verdict"
    kill -0 "$receiver" 2>/dev/null || die "the receiver is gone"
    sums >"$work/sums.after"
    cmp -s "$work/sums.before" "$work/sums.after" || die "the receiver's files changed: $(diff "$work/sums.before" "$work/sums.after")"
    "$bin" text "127.0.0.1:$port" "自检之后还在" >/dev/null 2>&1 || die "the receiver did not take a text"
    wait_for_line "$work/out.receiver" "$receiver" "自检之后还在" || die "the receiver did not show the text"
    same_json "$settings" "$work/settings.before" || die "settings changed"
    ;;
  *)
    echo "unknown case $case_name"; exit 2 ;;
esac
echo "ok: selftest-$case_name"

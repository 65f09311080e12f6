#!/usr/bin/env bash
# The headless application and its control socket, as real processes on
# loopback: another user refused, malformed requests, two sends at once
# through one instance, a parked send the instance keeps, one instance per user,
# typed addresses added and removed from the command line, and a device added
# by its address that outlives the online window and a restart of the window.
# Usage: control_test.sh TESSORA_BINARY CASE
set -euo pipefail
bin=$(realpath "$1")
case_name=$2
. "$(dirname "$0")/../process_home.sh"

# Gateway on P-1, discovery datagrams on P+1: keep the three computers apart.
# The test has a network namespace of its own (own_net.sh), or the loopback to
# itself: fixed ports are free, and below the ephemeral range (32768 up).
base=21000
portA=$base portB=$((base + 10)) portC=$((base + 20))

for h in A B C; do
  mkdir -p "$work/$h/config/tessora" "$work/$h/in"
  # Discovery off: no broadcast or subnet scan leaves loopback.
  printf '{"deviceName":"电脑%s","discoverMode":"off"}' "$h" >"$work/$h/config/tessora/com.tessora.app.json"
done
sock="$work/A/run/tessora/control.sock"
queue="$work/A/data/Tessora/send-queue.json"

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log "$work"/*.out "$work"/*/data/Tessora/send-queue.json; do
    [ -e "$f" ] && { echo "--- $f"; grep -v '[▀▄█]' "$f"; }
  done
  exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"
declare -A instance_of
daemon() {  # daemon NAME PORT [OPTIONS...] -> $daemon_pid
  local name=$1 port=$2 started; shift 2
  # The run it replaces must be gone: a killed process holds the instance lock
  # until the kernel has closed its files.
  if [ -n "${instance_of[$name]:-}" ]; then wait_for 10 gone "${instance_of[$name]}"; fi
  started=$(count "正在接收" "$work/$name.log")
  env $(side "$name") "$bin" receive --port "$port" --folder "$work/$name/in" "$@" >>"$work/$name.log" 2>&1 &
  daemon_pid=$!
  instance_of[$name]=$daemon_pid
  pids+=("$daemon_pid")
  for _ in $(seq 200); do
    [ "$(count "正在接收" "$work/$name.log")" -gt "$started" ] && return 0
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "instance $name did not start"
}
as() {  # as NAME COMMAND... : the command line of that computer
  local name=$1; shift
  env $(side "$name") "$@"
}
queued() { grep -q '"itemId"' "$queue" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# ask SOCKET FINAL_LINES [eof] < REQUEST_BYTES: writes the bytes as they are,
# prints each answer line until FINAL_LINES lines with "done"; with eof, then
# "[closed]" once the instance hangs up.
ask_py='
import json, socket, sys
path, want = sys.argv[1], int(sys.argv[2])
data = sys.stdin.buffer.read()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(path)
try:
    s.sendall(data)
except OSError:
    pass  # an instance that stops listening early still answers
buf, done = b"", 0
while done < want:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
    while b"\n" in buf and done < want:
        line, buf = buf.split(b"\n", 1)
        print(line.decode())
        if json.loads(line).get("done") is True:
            done += 1
if len(sys.argv) > 3:
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""  # closed with our request unread
        if not chunk:
            print("[closed]")
            break
        buf += chunk
        print("[more] " + buf.decode(errors="replace"))
'
ask() { python3 -c "$ask_py" "$@"; }
serves() {  # the instance on SOCKET lists peers
  printf '{"cmd":"peers","seconds":0}\n' | ask "$1" 1 2>/dev/null | grep -q '"done":true,"ok":true'
}

mkdir -p "$work/src"

case "$case_name" in
other-user)
  if [ "$(id -u)" -ne 0 ]; then echo "SKIPPED: needs root for a second uid"; exit 0; fi
  other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  # A Python that the other uid can run (a per-user install under /root is not).
  py=
  for c in /usr/bin/python3 "$(command -v python3)"; do
    if [ -x "$c" ] && "${other[@]}" "$c" -c pass 2>/dev/null; then py=$c; break; fi
  done
  [ -n "$py" ] || { echo "SKIPPED: no python3 the second uid can run"; exit 0; }
  echo secret >"$work/src/secret.txt"
  echo mine >"$work/src/mine.txt"
  daemon B "$portB" --accept
  daemon A "$portA"
  # Every file permission open: only the peer-credential check stands in the way.
  chmod 0711 "$work" "$work/A" "$work/A/run" "$work/A/run/tessora"
  chmod 0666 "$sock"
  before=$(sha256sum "$queue" 2>/dev/null || echo none)
  for request in \
    "{\"cmd\":\"send\",\"host\":\"127.0.0.1\",\"port\":$portB,\"paths\":[\"$work/src/secret.txt\"]}" \
    '{"cmd":"peers","seconds":0}'; do
    printf '%s\n' "$request" | "${other[@]}" "$py" -c "$ask_py" "$sock" 1 eof >"$work/other.out" 2>&1 ||
      fail "the other uid could not talk to the socket"
    expected=$(printf '%s\n%s' '{"done":true,"ok":false,"error":"只有本用户可以控制这台电脑上的 Tessora"}' '[closed]')
    [ "$(cat "$work/other.out")" = "$expected" ] || fail "the other uid was not refused: $request"
  done
  [ "$(sha256sum "$queue" 2>/dev/null || echo none)" = "$before" ] || fail "a refused request changed the queue file"
  # The owner's send afterwards: whatever the refused one had started would be done by now.
  as A timeout 30 "$bin" send "127.0.0.1:$portB" "$work/src/mine.txt" >"$work/send.log" 2>&1 || fail "the owner's send failed"
  wait_for 10 grep -q "接收完成：mine.txt" "$work/B.log"
  [ "$(ls "$work/B/in")" = "mine.txt" ] || fail "the receiver holds more than the owner's file: $(ls "$work/B/in" | tr '\n' ' ')"
  grep -q "secret" "$work/B.log" && fail "the refused send reached the receiver"
  as A "$bin" history >"$work/history.out"
  grep -q "mine.txt" "$work/history.out" || fail "the owner's send is not in the instance's history"
  grep -q "secret" "$work/history.out" && fail "the refused send is in the history"
  grep -q secret "$queue" 2>/dev/null && fail "the refused send is queued"
  kill -0 "$daemon_pid" || fail "the instance died"
  ;;
malformed)
  echo hello >"$work/src/a.txt"
  daemon A "$portA"
  long=$(head -c 1100000 /dev/zero | tr '\0' x)
  deep=$(head -c 500000 /dev/zero | tr '\0' '[')$(head -c 500000 /dev/zero | tr '\0' ']')
  # name | what the error must say | the line
  cases=(
    "garbage|请求看不懂|this is not json"
    "array|请求看不懂|[{\"cmd\":\"peers\"}]"
    "no-cmd|请求看不懂|{\"host\":\"127.0.0.1\",\"port\":$portB}"
    "cmd-not-text|请求看不懂|{\"cmd\":7}"
    "deeply-nested|请求看不懂|$deep"
    "unknown-cmd|不认识的请求：explode|{\"cmd\":\"explode\"}"
    "relative-path|绝对路径|{\"cmd\":\"send\",\"host\":\"127.0.0.1\",\"port\":$portB,\"paths\":[\"src/a.txt\"]}"
    "no-host|对方地址|{\"cmd\":\"send\",\"port\":$portB,\"paths\":[\"$work/src/a.txt\"]}"
    "port-out-of-range|对方地址|{\"cmd\":\"send\",\"host\":\"127.0.0.1\",\"port\":70000,\"paths\":[\"$work/src/a.txt\"]}"
    "text-without-text|文字|{\"cmd\":\"text\",\"host\":\"127.0.0.1\",\"port\":$portB}"
    "too-long|请求太长|{\"cmd\":\"peers\",\"pad\":\"$long\"}"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name want line <<<"$c"
    printf '%s\n' "$line" | ask "$sock" 1 >"$work/answer.out" 2>&1 || fail "$name: no answer"
    [ "$(wc -l <"$work/answer.out")" -eq 1 ] || fail "$name: not one final line"
    grep -q '^{"done":true,"ok":false,"error":".*'"$want" "$work/answer.out" ||
      fail "$name: expected an error with $want, got $(head -c 300 "$work/answer.out")"
    kill -0 "$daemon_pid" 2>/dev/null || fail "$name: the instance died"
    echo "refused: $name"
  done
  # A bad line does not end the connection: the next request on it is served.
  printf 'nonsense\n{"cmd":"peers","seconds":0}\n' | ask "$sock" 2 >"$work/answer.out" || fail "no answers on one connection"
  sed -n 1p "$work/answer.out" | grep -q '"ok":false' || fail "the bad line was not refused"
  sed -n 2p "$work/answer.out" | grep -q '"ok":true' || fail "the request after a bad line was not served"
  # The command line still works through the instance (phone needs one).
  as A timeout 20 "$bin" peers --seconds 0 >"$work/peers.out" 2>&1 || fail "peers failed"
  grep -q "已关闭发现" "$work/peers.out" || fail "peers did not list"
  as A timeout 20 "$bin" phone --text "还在" >"$work/phone.out" 2>&1 || fail "the instance no longer answers the command line"
  [ -e "$queue" ] && queued && fail "a refused send was queued"
  kill -0 "$daemon_pid" || fail "the instance died"
  ;;
two-sends)
  mkdir -p "$work/src/alpha/sub/deeper" "$work/src/beta/nested"
  head -c 9000000 /dev/urandom >"$work/src/alpha/a1.bin"
  head -c 3000000 /dev/urandom >"$work/src/alpha/sub/a2.bin"
  echo "阿尔法" >"$work/src/alpha/sub/deeper/a3.txt"
  head -c 7000000 /dev/urandom >"$work/src/beta/b1.bin"
  head -c 100000 /dev/urandom >"$work/src/beta/nested/b2.bin"
  head -c 5000000 /dev/urandom >"$work/src/gamma.bin"
  head -c 200000 /dev/urandom >"$work/src/late.bin"
  daemon B "$portB" --accept
  # Slow chunks keep both sends in flight together.
  TESSORA_TEST_CHUNK_DELAY_MS=40 TESSORA_TEST_RETRY_MS=300 daemon A "$portA"
  sender=$daemon_pid
  as A timeout 60 "$bin" send "127.0.0.1:$portB" "$work/src/alpha" >"$work/send1.log" 2>&1 & s1=$!
  as A timeout 60 "$bin" send "127.0.0.1:$portB" "$work/src/beta" "$work/src/gamma.bin" >"$work/send2.log" 2>&1 & s2=$!
  pids+=("$s1" "$s2")
  wait "$s1" || fail "the first send failed"
  wait "$s2" || fail "the second send failed"
  grep -q "已送达：" "$work/send1.log" && grep -q "已送达：" "$work/send2.log" || fail "a send did not report delivery"
  wait_for 10 bash -c "[ \$(grep -c 接收完成 '$work/B.log') -ge 2 ]"
  diff -r "$work/src/alpha" "$work/B/in/alpha" || fail "alpha differs"
  diff -r "$work/src/beta" "$work/B/in/beta" || fail "beta differs"
  cmp "$work/src/gamma.bin" "$work/B/in/gamma.bin" || fail "gamma.bin differs"
  [ "$(ls "$work/B/in" | tr '\n' ' ')" = "alpha beta gamma.bin " ] || fail "the receiver holds more: $(ls "$work/B/in" | tr '\n' ' ')"
  wait_for 10 bash -c "! grep -q '\"itemId\"' '$queue'"
  # The instance did both sends: its own history (in memory) lists them.
  as A "$bin" history >"$work/history.out"
  # Each under the address typed, or under B's name once the address answered as B.
  [ "$(grep -cE "发给 (127\.0\.0\.1:$portB|电脑B)	" "$work/history.out")" -eq 2 ] ||
    fail "the instance's history does not list the two sends"
  grep -q "/alpha/" "$work/history.out" && grep -q "/beta/" "$work/history.out" || fail "the instance's history lacks a send"

  # Nobody listens on C's port yet: the send is parked with the instance.
  # Started directly (not through a function) so that $! is the client itself.
  env $(side A) "$bin" send "127.0.0.1:$portC" "$work/src/late.bin" >"$work/send3.log" 2>&1 & s3=$!
  pids+=("$s3")
  wait_for 30 grep -q "正在运行的 Tessora 会自动接着传" "$work/send3.log"
  wait_for 10 grep -q "late.bin" "$queue"
  # (A background job of a script ignores SIGINT, so TERM stands in for Ctrl-C.)
  kill -TERM "$s3"
  wait "$s3" 2>/dev/null && fail "the interrupted client exited 0"
  grep -q "已送达：" "$work/send3.log" && fail "the client saw a delivery before the receiver existed"
  grep -q "late.bin" "$queue" || fail "the parked send left the queue with its client"
  daemon C "$portC" --accept
  wait_for 30 grep -q "接收完成：late.bin" "$work/C.log"
  cmp "$work/src/late.bin" "$work/C/in/late.bin" || fail "late.bin differs"
  wait_for 10 bash -c "! grep -q '\"itemId\"' '$queue'"
  [ "$(ls "$work/C/in")" = "late.bin" ] || fail "C holds more: $(ls "$work/C/in" | tr '\n' ' ')"
  kill -0 "$sender" || fail "the sending instance died"
  ;;
single)
  daemon A "$portA"
  first=$daemon_pid
  spare=$((portA + 50))
  # Both ways of starting the application: `receive` and no command at all.
  for form in "receive --port $spare --folder $work/A/in2" ""; do
    rc=0
    as A timeout 20 "$bin" $form >"$work/second.log" 2>&1 || rc=$?
    [ "$rc" -eq 4 ] || fail "a second instance ('$form') ended with $rc"
    grep -q "已经在运行" "$work/second.log" || fail "a second instance ('$form') did not say why"
    kill -0 "$first" || fail "the first instance died"
    # The second neither took the socket nor opened a port.
    serves "$sock" || fail "the first instance's socket stopped answering"
    (exec 3<>"/dev/tcp/127.0.0.1/$spare") 2>/dev/null && fail "the second instance listened on $spare"
  done
  # Without a runtime folder in the environment (cron, su): still one instance,
  # and the command line still finds it through its lock file.
  rc=0
  env $(side A) env -u XDG_RUNTIME_DIR timeout 20 "$bin" receive --port "$spare" --folder "$work/A/in2" \
    >"$work/second.log" 2>&1 || rc=$?
  [ "$rc" -eq 4 ] || fail "a second instance without XDG_RUNTIME_DIR ended with $rc"
  env $(side A) env -u XDG_RUNTIME_DIR timeout 20 "$bin" phone --text "找得到" >"$work/phone.out" 2>&1 ||
    fail "the command line without XDG_RUNTIME_DIR did not find the instance"
  as A timeout 20 "$bin" phone --text "第一个" >"$work/phone.out" 2>&1 || fail "phone through the first instance failed"
  kill -9 "$first"
  wait "$first" 2>/dev/null || true
  # A dead instance leaves its socket file behind, answering nobody.
  [ -S "$sock" ] || fail "no socket file left to replace"
  serves "$sock" && fail "a killed instance still answers"
  daemon A "$portA"
  serves "$sock" || fail "the new instance does not answer on the socket"
  as A timeout 20 "$bin" phone --text "第二个" >"$work/phone.out" 2>&1 || fail "phone through the new instance failed"
  ;;
honest)
  # What the command line says when the outcome is not (yet) a delivery.
  portD=$((base + 30))
  head -c 6000000 /dev/urandom >"$work/src/big.bin"
  daemon B "$portB" --accept
  TESSORA_TEST_CHUNK_DELAY_MS=150 daemon A "$portA"
  # 1. The instance dies mid-send: the client cannot know, says the send is kept, exits 3.
  env $(side A) "$bin" send "127.0.0.1:$portB" "$work/src/big.bin" >"$work/send.log" 2>&1 & client=$!
  pids+=("$client")
  wait_for 30 grep -q "big.bin：" "$work/send.log"
  kill -9 "$daemon_pid"
  rc=0
  wait "$client" || rc=$?
  [ "$rc" -eq 3 ] || fail "a client whose instance died ended with $rc"
  grep -q "还在待发队列里" "$work/send.log" || fail "the client did not say the send is kept"
  grep -q "big.bin" "$queue" || fail "the send left the queue"
  # A new instance and a resume deliver it once, not twice.
  daemon A "$portA"
  as A timeout 30 "$bin" resume >"$work/resume.log" 2>&1 || fail "resume failed"
  wait_for 30 grep -q "接收完成：big.bin" "$work/B.log"
  cmp "$work/src/big.bin" "$work/B/in/big.bin" || fail "big.bin differs"
  wait_for 10 bash -c "! grep -q '\"itemId\"' '$queue'"
  [ "$(ls "$work/B/in")" = "big.bin" ] || fail "the receiver holds more: $(ls "$work/B/in" | tr '\n' ' ')"

  # 2. A text for a computer that is not there, through the instance: kept, exit 3 at once.
  rc=0
  as A timeout 60 "$bin" text "127.0.0.1:$portC" "等你上线" >"$work/text1.log" 2>&1 || rc=$?
  [ "$rc" -eq 3 ] || fail "a parked text through the instance ended with $rc"
  grep -q "已放入待发队列" "$work/text1.log" || fail "the parked text was not reported as queued"
  # 3. The same without an instance (computer C's own command line): kept, exit 3.
  printf '{"deviceName":"电脑C","discoverMode":"off"}' >"$work/C/config/tessora/com.tessora.app.json"
  rc=0
  as C timeout 60 "$bin" text "127.0.0.1:$portD" "单独发的" >"$work/text2.log" 2>&1 || rc=$?
  [ "$rc" -eq 3 ] || fail "a parked standalone text ended with $rc"
  grep -q "已放入待发队列" "$work/text2.log" || fail "the standalone parked text was not reported as queued"
  # Receivers come up; each text arrives exactly once.
  daemon C "$portC" --accept
  as A timeout 30 "$bin" resume >"$work/resume2.log" 2>&1 || fail "resume through the instance failed"
  wait_for 30 grep -q "文字来自 电脑A：等你上线" "$work/C.log"
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null || true
  mkdir -p "$work/D/config/tessora"
  printf '{"deviceName":"电脑D","discoverMode":"off"}' >"$work/D/config/tessora/com.tessora.app.json"
  daemon D "$portD" --accept
  as C timeout 30 "$bin" resume >"$work/resume3.log" 2>&1 || fail "the standalone resume failed"
  wait_for 30 grep -q "文字来自 电脑C：单独发的" "$work/D.log"
  # Give a duplicate every chance to show up: a second resume finds nothing to send.
  as C timeout 30 "$bin" resume >"$work/resume4.log" 2>&1 || fail "the second resume failed"
  grep -q "待发队列是空的" "$work/resume4.log" || fail "the delivered text is still queued"
  [ "$(grep -c "等你上线" "$work/C.log")" -eq 1 ] || fail "the instance's text arrived more than once"
  [ "$(grep -c "单独发的" "$work/D.log")" -eq 1 ] || fail "the standalone text arrived more than once"

  # 4. A client that half-closes after its request still gets the answer.
  half_py='
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(sys.argv[1])
s.sendall(b"{\"cmd\":\"history\"}\n")
s.shutdown(socket.SHUT_WR)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.decode())
'
  python3 -c "$half_py" "$sock" >"$work/half.out" || fail "the half-closed client failed"
  grep -q '"done":true,"ok":true' "$work/half.out" || fail "a half-closed request got no answer: $(cat "$work/half.out")"
  grep -q '"items":\[' "$work/half.out" || fail "the half-closed answer lacks the history: $(cat "$work/half.out")"
  ;;
peers-edit)
  # Bad input is told plainly, before anything is asked.
  for bad in "127.0.0.1:0|端口不对" "127.0.0.1:70000|端口不对" "127.0.0.1:x|端口不对" ":$portB|主机是空的" \
             "[::1|地址不对" "[::1]x|地址不对" " |地址是空的"; do
    rc=0
    as A "$bin" peers --add "${bad%%|*}" >"$work/bad.out" 2>&1 || rc=$?
    [ "$rc" -eq 2 ] || fail "bad address ${bad%%|*} ended with $rc"
    grep -q "${bad#*|}" "$work/bad.out" || fail "bad address ${bad%%|*}: $(cat "$work/bad.out")"
  done
  rc=0
  as A "$bin" peers --add "127.0.0.1:$portB" >"$work/none.out" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] && grep -q "没有正在运行的 Tessora" "$work/none.out" || fail "without an instance: $rc $(cat "$work/none.out")"
  daemon B "$portB"
  daemon A "$portA"
  listing() { as A timeout 20 "$bin" peers --seconds 0 >"$work/peers.out" 2>&1; }
  listed() { listing && grep -P "$1" "$work/peers.out" >/dev/null; }
  as A timeout 20 "$bin" peers --add "127.0.0.1:$portB" >"$work/add.out" 2>&1 || fail "add: $(cat "$work/add.out")"
  grep -q "已添加 127.0.0.1:$portB" "$work/add.out" || fail "add said: $(cat "$work/add.out")"
  # Nothing listens there: listed with its port, not online.
  as A timeout 20 "$bin" peers --add "[::1]:$portC" >"$work/add6.out" 2>&1 || fail "add v6: $(cat "$work/add6.out")"
  listed "^\\[::1\\]:$portC\t\\[::1\\]:$portC\t手动添加\t未连上\tmanual-::1-$portC\t从未连上$" || fail "the silent address: $(cat "$work/peers.out")"
  # B answers at its address: the same entry is B now, online, and kept with B's id.
  wait_for 20 listed "^电脑B\t127.0.0.1:$portB\t手动添加\t在线\t[0-9A-Fa-f-]{36}\t"
  [ "$(grep -c "127.0.0.1:$portB" "$work/peers.out")" -eq 1 ] || fail "B is listed twice: $(cat "$work/peers.out")"
  idB=$(grep -P "^电脑B\t" "$work/peers.out" | cut -f5)
  kept() {  # kept -> the typed addresses in A's settings file, one "host port id" a line
    python3 -c 'import json,sys; [print(m["host"], m["port"], m.get("deviceId", "")) for m in json.load(open(sys.argv[1])).get("manualPeers", [])]' \
      "$work/A/config/tessora/com.tessora.app.json"
  }
  [ "$(kept)" = "$(printf '127.0.0.1 %s %s\n::1 %s ' "$portB" "$idB" "$portC")" ] || fail "kept: $(kept)"
  # Adding it again changes nothing.
  as A timeout 20 "$bin" peers --add "127.0.0.1:$portB" >/dev/null 2>&1 || fail "adding again failed"
  listing
  [ "$(grep -c "127.0.0.1:$portB" "$work/peers.out")" -eq 1 ] || fail "adding again duplicated B"
  # A new run of A lists both at once, B under its own id.
  kill -TERM "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true
  daemon A "$portA"
  listing
  grep -qP "^电脑B\t127.0.0.1:$portB\t手动添加\t[^\t]+\t$idB\t" "$work/peers.out" || fail "after restart: $(cat "$work/peers.out")"
  grep -q "\[::1\]:$portC" "$work/peers.out" || fail "the silent address is gone after restart"
  # Removed by address and by id: gone from the list and the settings.
  as A timeout 20 "$bin" peers --remove "127.0.0.1:$portB" >"$work/rm.out" 2>&1 || fail "remove: $(cat "$work/rm.out")"
  as A timeout 20 "$bin" peers --remove "manual-::1-$portC" >"$work/rm6.out" 2>&1 || fail "remove v6: $(cat "$work/rm6.out")"
  listing
  grep -q "$portB\|$portC" "$work/peers.out" && fail "removed entries are listed: $(cat "$work/peers.out")"
  [ -z "$(kept)" ] || fail "removed addresses are kept: $(kept)"
  rc=0
  as A timeout 20 "$bin" peers --remove "127.0.0.1:$portB" >"$work/rm2.out" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] && grep -q "列表里没有这个设备" "$work/rm2.out" || fail "removing twice: $rc $(cat "$work/rm2.out")"
  ;;
devices-window)
  # The window (drawn offscreen) adds B by its address, receives a file and a
  # text from it, keeps it past a shortened online window, and after a
  # restart lists it under B's id at the typed address.
  printf '{"deviceName":"电脑A","discoverMode":"off","receiveMode":"auto","port":%d,"receiveFolder":"%s"}' "$portA" "$work/A/in" \
    >"$work/A/config/tessora/com.tessora.app.json"
  desktop="DISPLAY=:0 QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software TESSORA_TEST_WINDOW_PROBE=1 TESSORA_TEST_ONLINE_WINDOW_MS=3000"
  window() {
    env $(side A) $desktop "$bin" >>"$work/A.log" 2>&1 &
    windowPid=$!
    pids+=("$windowPid")
    wait_for 30 serves "$sock"
  }
  probe() { printf '{"cmd":"window"}\n' | ask "$sock" 1 2>/dev/null; }
  # has PYTHON_CONDITION on the probe's answer `w`
  has() { probe | python3 -c "import json,sys; w=json.loads(sys.stdin.readline()); sys.exit(0 if ($1) else 1)"; }
  window
  daemon B "$portB"
  as A timeout 20 "$bin" peers --add "127.0.0.1:$portB" >"$work/add.out" 2>&1 || fail "add: $(cat "$work/add.out")"
  wait_for 20 has "[d['name'] for d in w['devices']] == ['电脑B'] and w['devices'][0]['online']"
  idB=$(probe | python3 -c "import json,sys; print(json.loads(sys.stdin.readline())['devices'][0]['id'])")
  echo "from B" >"$work/src/来信.txt"
  as B timeout 30 "$bin" send "127.0.0.1:$portA" "$work/src/来信.txt" >"$work/send.log" 2>&1 || fail "B's send failed"
  as B timeout 30 "$bin" text "127.0.0.1:$portA" "收到了吗" >"$work/text.log" 2>&1 || fail "B's text failed"
  # One entry, one conversation, in the order things came.
  wait_for 20 has "w['chat'] == ['来信.txt', '收到了吗'] and len(w['devices']) == 1 and w['devices'][0]['id'] == '$idB'"
  # Silent past the window (B stops): still listed, at its typed address.
  kill -TERM "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true
  # Offline is judged on the same tick that drops a silent entry: once it
  # shows, the tick that would have dropped this one has passed.
  wait_for 20 has "len(w['devices']) == 1 and not w['devices'][0]['online']"
  has "[(d['id'], d['address']) for d in w['devices']] == [('$idB', '127.0.0.1:$portB')]" ||
    fail "gone after the window: $(probe)"
  has "w['chat'] == ['来信.txt', '收到了吗']" || fail "the conversation changed: $(probe)"
  # A new run of the window: the entry, its port and its id are there at once.
  kill -TERM "$windowPid"; wait "$windowPid" 2>/dev/null || true
  window
  has "[(d['id'], d['name'], d['address']) for d in w['devices']] == [('$idB', '电脑B', '127.0.0.1:$portB')]" ||
    fail "after restart: $(probe)"
  ;;
window)
  # The window process (drawn offscreen) holds the instance and serves the
  # command line as the headless one does.
  printf '{"deviceName":"电脑A","discoverMode":"off","port":%d,"receiveFolder":"%s"}' "$portA" "$work/A/in" \
    >"$work/A/config/tessora/com.tessora.app.json"
  desktop="DISPLAY=:0 QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software"
  # env execs the program: $! is the window process itself.
  env $(side A) $desktop "$bin" >"$work/A.log" 2>&1 &
  first=$!
  pids+=("$first")
  wait_for 30 serves "$sock"
  # A second start brings the window forward and ends at once, successfully.
  rc=0
  as A $desktop timeout 20 "$bin" >"$work/second.log" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || fail "a second start of the window ended with $rc"
  kill -0 "$first" || fail "the window process died"
  printf '{"cmd":"show"}\n' | ask "$sock" 1 2>/dev/null | grep -q '"done":true,"ok":true' || fail "show not answered"
  # The command line acts through the window's instance.
  as A timeout 20 "$bin" phone --text "给手机" >"$work/phone.out" 2>&1 || fail "phone through the window failed"
  as A timeout 20 "$bin" history >"$work/history.out" 2>&1 || fail "history through the window failed"
  kill -TERM "$first"
  rc=0
  wait "$first" || rc=$?
  [ "$rc" -eq 0 ] || fail "the window process ended with $rc on SIGTERM"
  ;;
*)
  echo "unknown case $case_name"; exit 2 ;;
esac
echo "ok: $case_name"

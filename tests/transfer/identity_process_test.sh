#!/usr/bin/env bash
# Device identities between real processes on loopback: a caller that takes a
# favourite's id with a key of its own, and a second offer (from a stranger
# with the same name) while the user is asked about the first one, answered on
# the terminal and through the control socket.
# Usage: identity_process_test.sh TESSORA_BINARY CASE
set -euo pipefail
bin=$(realpath "$1")
case_name=$2
. "$(dirname "$0")/../process_home.sh"

# The test has a network namespace of its own (own_net.sh), or the loopback to
# itself: fixed ports are free, and below the ephemeral range (32768 up).
port=21000
computer() {  # computer NAME SETTINGS_JSON; discovery stays off: nothing leaves loopback
  mkdir -p "$work/$1/config/tessora" "$work/$1/in"
  printf '%s' "$2" >"$work/$1/config/tessora/com.tessora.app.json"
}
fail() {
  echo "FAIL: $*"
  # Repeated lines once, QR codes left out, the end of each log.
  for f in "$work"/*.log; do
    [ -e "$f" ] && { echo "--- $f"; tr -d '\r' <"$f" | grep -v '[▀▄█]' | uniq -c | tail -n 40 || true; }
  done
  exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"
gone() { ! kill -0 "$1" 2>/dev/null; }
started() { [ "$(count "正在接收" "$work/R.log")" -gt 0 ]; }
receiver() {  # R with no terminal to ask on: an offer put to the user is refused
  env $(side R) "$bin" receive --port "$port" --folder "$work/R/in" </dev/null >"$work/R.log" 2>&1 &
  pids+=($!)
  wait_for 10 started
}
receiver_on_terminal() {  # R on a pseudo-terminal whose keyboard is the fifo on fd 3
  command -v script >/dev/null || fail "no script command (util-linux) to give the receiver a terminal"
  mkfifo "$work/keys"
  exec 3<>"$work/keys"
  # The shell's pid becomes the receiver's own through exec.
  env $(side R) SHELL=/bin/sh script -qfec "echo \$\$ >'$work/R.pid'; exec '$bin' receive --port $port --folder '$work/R/in'" \
    /dev/null <"$work/keys" >"$work/R.log" 2>&1 &
  pids+=($!)
  wait_for 10 test -s "$work/R.pid"
  pids+=("$(cat "$work/R.pid")")
  wait_for 10 started
}
sending() {  # sending NAME FILE [ENV...] -> $sender_pid
  local name=$1 file=$2; shift 2
  env $(side "$name") "$@" "$bin" send "127.0.0.1:$port" "$work/src/$file" >"$work/$name.log" 2>&1 &
  sender_pid=$!
  pids+=($sender_pid)
}
finished() {  # finished PID -> $rc: its exit status once it has ended on its own
  rc=0
  wait_for 30 gone "$1"
  wait "$1" || rc=$?
}
received() { ls "$work/R/in" | tr '\n' ' '; }
queued() { grep -q '"itemId"' "$work/$1/data/Tessora/send-queue.json" 2>/dev/null; }

# The key a computer proves, from the private key in its device-key file.
public_key() {
  local seed
  seed=$(cat "$work/$1/config/tessora/com.tessora.app.json.device-key")
  { printf '\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20'; printf '%s' "$seed" | base64 -d; } |
    openssl pkey -inform DER -pubout -outform DER | tail -c 32 | base64
}
fingerprint() {  # as the terminal shows it: the first 16 bytes of the key's SHA-256, in groups of 4
  printf '%s' "$1" | base64 -d | sha256sum | cut -c1-32 | sed 's/.\{8\}/& /g; s/ $//'
}
pinned() {  # pinned ID -> the key R's known devices hold for ID, one line per record
  python3 -c '
import json, sys
for d in json.load(open(sys.argv[1]))["devices"]:
    if d["id"] == sys.argv[2]:
        print(d["publicKey"])' "$work/R/data/Tessora/known-devices.json" "$1"
}
favorite_key() {  # favorite_key ID -> the key R's favourite ID is bound to
  python3 -c '
import base64, json, sys
data = json.load(open(sys.argv[1]))["favorites"]["$data"]
for f in json.loads(base64.b64decode(data)):
    if f["id"] == sys.argv[2]:
        print(f.get("publicKey", "none"))' "$work/R/config/tessora/com.tessora.app.json" "$1"
}

# The control socket of R: one request, its final line.
control_py='
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
buf = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("closed without a final line")
    buf += chunk
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        if json.loads(line).get("done") is True:
            print(line.decode())
            sys.exit(0)
'
control() { python3 -c "$control_py" "$work/R/run/tessora/control.sock" "$1"; }
# The offer waiting at R: "session|peerName|peerId|identityChanged|files", or "none".
waiting_offer() {
  control '{"cmd":"offer"}' | python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
if d.get("ok") is not True:
    sys.exit("offer refused: " + json.dumps(d, ensure_ascii=False))
o = d["offer"]
print("none" if o is None else "|".join([o["session"], o["peerName"], o["peerId"], json.dumps(o["identityChanged"]),
                                         ",".join(f["relativePath"] for f in o["files"])]))'
}
answer() { control "{\"cmd\":\"answer\",\"session\":\"$1\",\"accept\":$2}"; }
prompts() { count "收下吗" "$work/R.log"; }
prompted() { [ "$(prompts)" -ge "$1" ]; }
# The session of R's Nth offer line ("（请求 ID）").
offer_session() { tr -d '\r' <"$work/R.log" | grep -o '（请求 [^）]*）' | sed -n "${1}p" | sed 's/（请求 //; s/）//'; }
queued_session() {  # queued_session NAME FILE -> the session its queue holds for FILE
  python3 -c '
import json, sys
for q in json.load(open(sys.argv[1])):
    if q["title"] == sys.argv[2]:
        print(q["sessionId"])' "$work/$1/data/Tessora/send-queue.json" "$2"
}

mkdir -p "$work/src"

case "$case_name" in
pinned)
  command -v openssl >/dev/null || { echo "SKIPPED: no openssl command to read the device keys"; exit 0; }
  # R takes S's sends without asking: S is a favourite, known so far by its id only.
  favorites=$(printf '[{"id":"desk-s","name":"前台电脑","host":"127.0.0.1","port":%d}]' "$port" | base64 -w0)
  computer R "{\"deviceName\":\"收件电脑\",\"discoverMode\":\"off\",\"receiveMode\":\"fav\",\"favorites\":{\"\$data\":\"$favorites\"}}"
  computer S '{"deviceId":"desk-s","deviceName":"前台电脑","discoverMode":"off"}'
  # I claims S's id and name; its own HOME gives it a key of its own.
  computer I '{"deviceId":"desk-s","deviceName":"前台电脑","discoverMode":"off"}'
  echo "from S" >"$work/src/from-s.txt"
  echo "from I" >"$work/src/from-impostor.txt"
  echo "S again" >"$work/src/from-s-again.txt"
  receiver

  sending S from-s.txt
  finished "$sender_pid"
  [ "$rc" -eq 0 ] || fail "S's send to the receiver that has it as a favourite failed"
  cmp "$work/src/from-s.txt" "$work/R/in/from-s.txt" || fail "from-s.txt differs"
  [ "$(prompts)" -eq 0 ] && [ "$(count "没有终端可以询问" "$work/R.log")" -eq 0 ] || fail "S's send was put to the user"
  s_key=$(public_key S)
  [ "$(pinned desk-s)" = "$s_key" ] || fail "R does not pin S's key: $(pinned desk-s | tr '\n' ' ') (S proves $s_key)"
  [ "$(favorite_key desk-s)" = "$s_key" ] || fail "the favourite is not bound to S's key: $(favorite_key desk-s)"

  sending I from-impostor.txt
  finished "$sender_pid"
  [ "$rc" -ne 0 ] || fail "the impostor's send was delivered"
  grep -q "用户拒绝" "$work/I.log" || fail "the impostor was not told it was refused"
  i_key=$(public_key I)
  [ "$i_key" != "$s_key" ] || fail "I has S's key: the test does not test a second key"
  [ "$(count "没有终端可以询问，已拒收" "$work/R.log")" -eq 1 ] || fail "the impostor's offer was not refused as one put to the user"
  changed=$(tr -d '\r' <"$work/R.log" | grep "这台设备的身份和上次不一样" || true)
  [ -n "$changed" ] || fail "R did not say the identity changed"
  echo "$changed"
  case "$changed" in
    *"$(fingerprint "$s_key")"*"$(fingerprint "$i_key")"*) ;;
    *) fail "the changed-identity line does not show S's then I's fingerprint ($(fingerprint "$s_key") / $(fingerprint "$i_key"))" ;;
  esac
  [ "$(received)" = "from-s.txt " ] || fail "R holds more than S's file: $(received)"
  [ "$(pinned desk-s)" = "$s_key" ] || fail "the impostor changed the pin: $(pinned desk-s | tr '\n' ' ')"
  [ "$(favorite_key desk-s)" = "$s_key" ] || fail "the impostor changed the favourite's key: $(favorite_key desk-s)"

  # The real S is still S.
  sending S from-s-again.txt
  finished "$sender_pid"
  [ "$rc" -eq 0 ] || fail "S's second send failed after the impostor"
  cmp "$work/src/from-s-again.txt" "$work/R/in/from-s-again.txt" || fail "from-s-again.txt differs"
  [ "$(count "没有终端可以询问" "$work/R.log")" -eq 1 ] || fail "S's second send was put to the user"
  [ "$(count "这台设备的身份和上次不一样" "$work/R.log")" -eq 1 ] || fail "S was taken for a changed identity"
  [ "$(received)" = "from-s-again.txt from-s.txt " ] || fail "R holds: $(received)"
  [ "$(pinned desk-s)" = "$s_key" ] || fail "the pin changed: $(pinned desk-s | tr '\n' ' ')"
  ;;
terminal-race | control-race)
  computer R '{"deviceName":"收件电脑","discoverMode":"off","receiveMode":"ask"}'
  computer A '{"deviceId":"alice-laptop","deviceName":"Alice","discoverMode":"off"}'
  # A stranger that calls itself Alice too.
  computer M '{"deviceId":"stranger-box","deviceName":"Alice","discoverMode":"off"}'
  echo "invoice" >"$work/src/invoice-alice.pdf"
  echo "not an invoice" >"$work/src/invoice-alice.pdf.exe"
  # The headless receive asks only on a terminal; both cases give it one.
  receiver_on_terminal

  sending A invoice-alice.pdf
  alice_pid=$sender_pid
  wait_for 20 prompted 1
  alice=$(offer_session 1)
  [ -n "$alice" ] || fail "the prompt names no session"
  expected="$alice|Alice|alice-laptop|false|invoice-alice.pdf"
  [ "$(waiting_offer)" = "$expected" ] || fail "R waits for $(waiting_offer), not Alice's offer"

  sending M invoice-alice.pdf.exe TESSORA_TEST_RETRY_MS=300
  stranger_pid=$sender_pid
  # Parked: told to come back later, the send kept.
  wait_for 20 grep -q "已放入待发队列" "$work/M.log"
  queued M || fail "the stranger's send is not queued"
  stranger=$(queued_session M invoice-alice.pdf.exe)
  [ -n "$stranger" ] && [ "$stranger" != "$alice" ] || fail "no session of its own for the stranger's send: '$stranger'"
  gone "$stranger_pid" && fail "the stranger's send ended instead of waiting"
  grep -q "发送失败" "$work/M.log" && fail "the stranger's send failed"
  [ "$(prompts)" -eq 1 ] || fail "R put a second offer to the user while the first waits"
  [ "$(waiting_offer)" = "$expected" ] || fail "the stranger displaced Alice's offer: R waits for $(waiting_offer)"
  gone "$alice_pid" && fail "Alice's send ended while R was asking"

  if [ "$case_name" = control-race ]; then
    # Answers for an offer that does not wait (made up, or parked) change nothing.
    for wrong in nope "$stranger"; do
      reply=$(answer "$wrong" true)
      case "$reply" in *'"ok":false'*) ;; *) fail "an answer for $wrong was taken: $reply" ;; esac
    done
    [ "$(waiting_offer)" = "$expected" ] || fail "a wrong answer touched Alice's offer: R waits for $(waiting_offer)"
    gone "$alice_pid" && fail "a wrong answer ended Alice's send"
    [ "$(answer "$alice" true)" = '{"done":true,"ok":true}' ] || fail "the answer for Alice's offer was not taken"
  else
    echo y >&3
  fi
  finished "$alice_pid"
  [ "$rc" -eq 0 ] || fail "Alice's send failed"
  cmp "$work/src/invoice-alice.pdf" "$work/R/in/invoice-alice.pdf" || fail "invoice-alice.pdf differs"
  [ "$(received)" = "invoice-alice.pdf " ] || fail "the stranger's file came in unasked: $(received)"

  # The stranger's next try is asked about on its own.
  wait_for 20 prompted 2
  [ "$(offer_session 2)" = "$stranger" ] || fail "the second prompt names $(offer_session 2), not the stranger's $stranger"
  [ "$(waiting_offer)" = "$stranger|Alice|stranger-box|false|invoice-alice.pdf.exe" ] ||
    fail "R waits for $(waiting_offer), not the stranger's offer"
  if [ "$case_name" = control-race ]; then
    # A late no for Alice's finished offer does not land on the stranger's.
    reply=$(answer "$alice" false)
    case "$reply" in *'"ok":false'*) ;; *) fail "a late answer for Alice's offer was taken: $reply" ;; esac
    [ "$(waiting_offer)" = "$stranger|Alice|stranger-box|false|invoice-alice.pdf.exe" ] ||
      fail "the late answer touched the stranger's offer: R waits for $(waiting_offer)"
    [ "$(answer "$stranger" true)" = '{"done":true,"ok":true}' ] || fail "the answer for the stranger's offer was not taken"
  else
    echo y >&3
  fi
  finished "$stranger_pid"
  [ "$rc" -eq 0 ] || fail "the stranger's send did not end in a delivery"
  cmp "$work/src/invoice-alice.pdf.exe" "$work/R/in/invoice-alice.pdf.exe" || fail "invoice-alice.pdf.exe differs"
  [ "$(received)" = "invoice-alice.pdf invoice-alice.pdf.exe " ] || fail "R holds more than one copy each: $(received)"
  [ "$(count "接收完成：invoice-alice.pdf.exe" "$work/R.log")" -eq 1 ] || fail "the stranger's file was received more than once"
  queued M && fail "the delivered send is still in the stranger's queue"
  [ "$(waiting_offer)" = none ] || fail "an offer still waits: $(waiting_offer)"
  # Last, so that a failure here says the rest held: the stranger was told why it waits.
  grep -q "对方正忙" "$work/M.log" ||
    fail "the stranger's terminal never said the receiver is busy; it said: $(tr -d '\r' <"$work/M.log" | grep -m1 "已放入待发队列")"
  ;;
*)
  echo "unknown case $case_name"; exit 2 ;;
esac
echo "ok: $case_name"

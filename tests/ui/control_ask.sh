# Talks to a running window's control socket, whose path is in $sock.
# Sourced by the real-window test scripts.
ask_py='
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
buf = b""
while b"\n" not in buf:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
print(buf.split(b"\n")[0].decode())
'
ask() { python3 -c "$ask_py" "$sock" "$1" 2>/dev/null; }
# field REQUEST KEY -> that key of the answer
field() { ask "$1" | python3 -c 'import json,sys; v=json.load(sys.stdin).get(sys.argv[1]); print(json.dumps(v, ensure_ascii=False) if not isinstance(v, str) else v)' "$2"; }
window_is() { [ "$(field '{"cmd":"window"}' visible)" = "$1" ]; }
serves() { ask '{"cmd":"peers","seconds":0}' | grep -q '"ok":true'; }

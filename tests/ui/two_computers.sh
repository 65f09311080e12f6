# The two computers of the real-window tests, each in $work/NAME, discovery
# off so nothing leaves loopback: A asks before it receives, into $work/A/in;
# B is the other end. Sourced; sets portA, portB and A's control socket $sock.
# nameA, nameB and photo (the file B sends) may be set before, and A's
# settings given more keys in extraA (',"key":value').
# The test has a network namespace of its own (own_net.sh), or the loopback to
# itself: fixed ports are free, and below the ephemeral range (32768 up).
base=21000
portA=$base portB=$((base + 10))
for h in A B; do mkdir -p "$work/$h/config/tessora" "$work/$h/in" "$work/$h/run"; chmod 700 "$work/$h/run"; done
nameA=${nameA:-电脑A} nameB=${nameB:-电脑B} photo=${photo:-照片.bin}
printf '{"deviceName":"%s","discoverMode":"off","receiveMode":"ask","port":%d,"receiveFolder":"%s"%s}' \
  "$nameA" "$portA" "$work/A/in" "${extraA:-}" >"$work/A/config/tessora/com.tessora.app.json"
printf '{"deviceName":"%s","discoverMode":"off","port":%d}' "$nameB" "$portB" >"$work/B/config/tessora/com.tessora.app.json"
sock="$work/A/run/tessora/control.sock"

# Presses Accept on A's card for B's send of $photo ($sendPid): the send ends
# well and the file arrives whole. The buttons take clicks a moment after the
# card appears. Uses control_ask.sh.
press_accept() { [ "$(field '{"cmd":"window","press":"acceptButton"}' pressed)" = "true" ]; }
accept_photo() {
  wait_for 10 press_accept
  local rc=0
  wait "$sendPid" || rc=$?
  [ "$rc" -eq 0 ] || fail "the send ended with $rc"
  cmp -s "$work/src/$photo" "$work/A/in/$photo" || fail "the received file differs"
}

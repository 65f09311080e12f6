# A work folder, processes stopped latest first (clients before the X server),
# `fail` with every log, and an Xvfb display in $display (of $xvfb_screen's
# size when set). Sourced by the real-window test scripts.
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"

Xvfb -displayfd 3 -screen 0 "${xvfb_screen:-1280x800x24}" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display"
display=":$(head -n1 "$work/display")"

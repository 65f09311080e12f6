# Polls until COMMAND succeeds, for at most SECONDS; then the caller's `fail`.
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 20))); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "timed out waiting for: $*"
}

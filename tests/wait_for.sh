# Polls until COMMAND succeeds, for at most SECONDS; then the caller's `fail`.
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 20))); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "timed out waiting for: $*"
}

# Under set -e a failing command ends the test without a word: say which one.
set -E
trap 'err_status=$?; echo "(line $LINENO: \`$BASH_COMMAND\` failed with status $err_status)" >&2' ERR

#!/usr/bin/env bash
# Runs the tests that need a nearly full disk on a small file system of their
# own: a tmpfs mounted in a private mount namespace, so nothing outside sees
# it. Needs root (CI runs as root); elsewhere it says SKIPPED.
# Usage: small_disk.sh ENGINE_TESTS_BINARY
set -euo pipefail
bin=$(realpath "$1")
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIPPED: a mount namespace needs root"
  exit 0
fi
disk=$(mktemp -d)
out=$(mktemp)
trap 'rmdir "$disk" 2>/dev/null || true; rm -f "$out"' EXIT
status=0
unshare --mount --propagation private sh -c \
  'mount -t tmpfs -o size=32m tessora-small "$1" && TESSORA_TEST_SMALL_DISK="$1" exec "$2" --gtest_filter="SmallDisk.*"' \
  sh "$disk" "$bin" >"$out" 2>&1 || status=$?
cat "$out"
[ "$status" -eq 0 ] || exit "$status"
# Ran, not skipped.
grep -q '^\[  PASSED  \] 3 tests' "$out" && ! grep -q '^\[  SKIPPED \]' "$out" || { echo "the test did not run"; exit 1; }
echo "ok: small-disk"

#!/usr/bin/env bash
# Runs the tests that need a nearly full disk on small file systems of their
# own, mounted in a private mount namespace, so nothing outside sees them: a
# tmpfs (a folder in RAM, whose files are not reserved ahead) and, where a
# loop device can be had, an ext4 image (a disk, whose files are reserved
# whole). Needs root (CI runs as root); elsewhere it says SKIPPED.
# Usage: small_disk.sh ENGINE_TESTS_BINARY
set -euo pipefail
bin=$(realpath "$1")
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIPPED: a mount namespace needs root"
  exit 0
fi
disk=$(mktemp -d)
out=$(mktemp)
image=$(mktemp)
trap 'rmdir "$disk" 2>/dev/null || true; rm -f "$out" "$image"' EXIT
# run_on MOUNT-COMMAND FILTER COUNT: the tests of FILTER on that file system, COUNT of them run
run_on() {
  local status=0
  unshare --mount --propagation private sh -c \
    "$1"' "$1" && TESSORA_TEST_SMALL_DISK="$1" exec "$2" --gtest_filter="$3"' \
    sh "$disk" "$bin" "$2" >"$out" 2>&1 || status=$?
  cat "$out"
  [ "$status" -eq 0 ] || exit "$status"
  # Ran, not skipped.
  grep -q "^\[  PASSED  \] $3 test" "$out" && ! grep -q '^\[  SKIPPED \]' "$out" || { echo "the tests did not run"; exit 1; }
}
run_on 'mount -t tmpfs -o size=32m tessora-small' 'SmallDisk.*' 3
if truncate -s 40M "$image" && mkfs.ext4 -q -F "$image" 2>/dev/null &&
  unshare --mount --propagation private sh -c 'mount -o loop "$1" "$2" && umount "$2"' sh "$image" "$disk" 2>/dev/null; then
  run_on "mount -o loop $image" 'SmallDisk.AChunkIntoGivenBackSpace*' 1
else
  echo "no loop device here: the disk half did not run"
fi
echo "ok: small-disk"

#!/usr/bin/env bash
# Runs a test in a network namespace of its own, with only loopback, up: any
# port it listens on is free whatever runs beside it, and nothing it sends
# leaves the namespace. Without the right to make one (not root), runs the
# test as it is; CMake then keeps such tests apart (see tests/CMakeLists.txt).
# Usage: own_net.sh COMMAND [ARGS...]
if [ -z "${TESSORA_OWN_NET:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec env TESSORA_OWN_NET=1 unshare --net -- bash -c 'ip link set lo up && exec "$@"' own_net "$@"
fi
exec "$@"

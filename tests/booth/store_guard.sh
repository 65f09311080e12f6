#!/usr/bin/env bash
# Runs store_guard.test.mjs in a network and mount namespace of its own: IPv6
# hosts of two /64s on lo, and a 64 MiB tmpfs for the free-space reserve.
# Without root it runs the IPv4 part in the current namespace and says so.
# Usage: store_guard.sh NODE TESSORA
set -euo pipefail
node=$1
bin=$(realpath "$2")
test=$(dirname "$(realpath "$0")")/store_guard.test.mjs
if [ "$(id -u)" -ne 0 ] || ! unshare --net --mount --propagation private true 2>/dev/null; then
  echo "IPv4 only: namespaces need root"
  exec "$node" "$test" "$bin"
fi
disk=$(mktemp -d)
trap 'rmdir "$disk" 2>/dev/null || true' EXIT
unshare --net --mount --propagation private sh -c '
  set -e
  ip link set lo up
  for h in 1 2 3 4 5 6 7 8 9; do ip -6 addr add fd00:b0:0:1::$h/64 dev lo nodad; done
  ip -6 addr add fd00:b0:0:2::1/64 dev lo nodad
  mount -t tmpfs -o size=64m tessora-booth-small "$1"
  exec "$2" "$3" "$4" --isolated "$1"
' sh "$disk" "$node" "$test" "$bin"

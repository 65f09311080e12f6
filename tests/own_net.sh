#!/usr/bin/env bash
# Runs a test as a computer of its own: a network namespace with loopback and
# one LAN address (192.168.77.5/24 on a veth whose other end nobody answers),
# and a host name of its own. Any port it listens on is free whatever runs
# beside it, nothing it sends leaves the namespace, and what it prints does not
# depend on the machine's names or addresses. Without the right to make one
# (not root), the tests that use it take turns on the machine's loopback.
# Usage: own_net.sh COMMAND [ARGS...]

# Not the session bus of whoever runs the tests: no keyring, tray or
# notifications of theirs (tests that want a bus start their own).
unset DBUS_SESSION_BUS_ADDRESS
# Tessora's texts are what the process tests read, whatever language the
# runner's locale would pick (the English tests set their own).
unset LANGUAGE LC_ALL LC_MESSAGES
export LANG=C.UTF-8

if [ -z "${TESSORA_OWN_NET:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net --uts true 2>/dev/null; then
  exec env TESSORA_OWN_NET=1 unshare --net --uts -- bash -c '
    set -e
    ip link set lo up
    hostname tessora-test
    # Where a veth cannot be made (some containers), loopback alone.
    if ip link add lan0 type veth peer name lan1 2>/dev/null; then
      ip addr add 192.168.77.5/24 dev lan0
      ip link set lan1 up
      ip link set lan0 up
    fi
    exec "$@"' own_net "$@"
fi
if [ -z "${TESSORA_OWN_NET:-}" ]; then
  # One at a time, whoever configured the build: they all use the same ports.
  lock=/tmp/tessora-test-loopback.lock
  exec 9>>"$lock" 2>/dev/null || exec "$@"
  chmod 0666 "$lock" 2>/dev/null || true
  flock 9
fi
exec "$@"

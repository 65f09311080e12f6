# Small networks of a test's own, out of network namespaces (root only).

# netns_make NS...: each namespace with its loopback up.
netns_make() {
  for ns in "$@"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
}

# netns_cable TAG NS_A NAME_A NS_B NAME_B: a veth between two namespaces, up,
# each end named inside its own; TAG keeps the names on the host apart.
netns_cable() {
  ip link add "${1}0" type veth peer name "${1}1"
  ip link set "${1}0" netns "$2"
  ip link set "${1}1" netns "$4"
  ip -n "$2" link set "${1}0" name "$3"
  ip -n "$4" link set "${1}1" name "$5"
  ip -n "$2" link set "$3" up
  ip -n "$4" link set "$5" up
}

# netns_drop NS...: every process in them killed, then the namespaces gone.
netns_drop() {
  for ns in "$@"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true; done
  for ns in "$@"; do ip netns del "$ns" 2>/dev/null || true; done
}

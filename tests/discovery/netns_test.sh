#!/usr/bin/env bash
# Discovery between hosts: network namespaces on one bridge, one /24, a
# tessora process in each. Needs root; otherwise skipped with a message.
# Usage: netns_test.sh TESSORA_BINARY CASE
set -euo pipefail
bin=$(realpath "$1")
case_name=$2
if [ "$(id -u)" -ne 0 ] || ! ip netns add "tsprobe$$" 2>/dev/null; then
  echo "SKIPPED: network namespaces need root"
  exit 0
fi
ip netns del "tsprobe$$"

tag="ts$$"
work=$(mktemp -d)
hosts=()
cleanup() {
  for h in "${hosts[@]}"; do ip netns pids "$tag$h" 2>/dev/null | xargs -r kill -9 2>/dev/null || true; done
  for h in "${hosts[@]}"; do ip netns del "$tag$h" 2>/dev/null || true; done
  ip netns del "${tag}br" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "${tag}br"
ip -n "${tag}br" link add br0 type bridge
ip -n "${tag}br" link set br0 up
add_host() {  # add_host NAME LAST_OCTET
  local h=$1 ns="$tag$1"
  hosts+=("$h")
  ip netns add "$ns"
  ip link add "${tag}$h" type veth peer name "${tag}$h-p"
  ip link set "${tag}$h" netns "$ns"
  ip link set "${tag}$h-p" netns "${tag}br"
  ip -n "${tag}br" link set "${tag}$h-p" master br0 up
  ip -n "$ns" link set "${tag}$h" name eth0
  ip -n "$ns" addr add "10.77.0.$2/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add default dev eth0
  mkdir -p "$work/$h/config/tessora"
  printf '{"deviceName":"主机%s"%s}' "$h" "${3:-}" >"$work/$h/config/tessora/com.tessora.app.json"
}
in_host() {  # in_host NAME command...
  local h=$1; shift
  ip netns exec "$tag$h" env HOME="$work/$h" XDG_CONFIG_HOME="$work/$h/config" XDG_DATA_HOME="$work/$h/data" "$@"
}
receive() {  # receive NAME
  in_host "$1" "$bin" receive --accept --folder "$work/$1/in" >"$work/$1.log" 2>&1 &
  for _ in $(seq 100); do grep -q "正在接收" "$work/$1.log" && return; sleep 0.05; done
  echo "receiver $1 did not start"; cat "$work/$1.log"; exit 1
}
fail() { echo "FAIL: $*"; for f in "$work"/*.log "$work"/*.peers; do echo "--- $f"; cat "$f"; done; exit 1; }

case "$case_name" in
broadcast)
  add_host A 1; add_host B 2
  receive A; receive B
  in_host A "$bin" peers --seconds 4 >"$work/A.peers"
  in_host B "$bin" peers --seconds 4 >"$work/B.peers"
  grep -P "主机B\t10.77.0.2:41789\tUDP 广播\t在线" "$work/A.peers" || fail "A did not find B"
  grep -P "主机A\t10.77.0.1:41789\tUDP 广播\t在线" "$work/B.peers" || fail "B did not find A"
  ;;
modes)
  add_host A 1; add_host B 2 ',"discoverMode":"off"'
  receive A; receive B
  in_host A "$bin" peers --seconds 3 >"$work/A.peers"
  in_host B "$bin" peers --seconds 3 >"$work/B.peers"
  grep -q "UDP 广播" "$work/A.peers" && fail "a computer with discovery off announced itself"
  grep -q "已关闭发现" "$work/B.peers" || fail "no off status"
  grep -q "主机A" "$work/B.peers" && fail "discovery off still listed a peer"
  true
  ;;
scan)
  add_host A 1; add_host C 3; add_host D 4 ',"pin":"2468"'
  # C answers nothing over UDP: only the TCP scan can find it.
  ip netns exec "${tag}C" iptables -A INPUT -p udp -j DROP
  ip netns exec "${tag}C" iptables -A OUTPUT -p udp -j DROP
  # D refuses our hello (a PIN); with its UDP blocked too, only the probe lists it.
  ip netns exec "${tag}D" iptables -A INPUT -p udp -j DROP
  ip netns exec "${tag}D" iptables -A OUTPUT -p udp -j DROP
  receive C; receive D
  in_host A "$bin" peers --seconds 11 >"$work/A.peers"
  grep -P "主机C\t10.77.0.3:41789\t局域网扫描" "$work/A.peers" || fail "the scan did not find C"
  grep -P "10.77.0.4\t10.77.0.4:41789\t局域网扫描\t.*\ttcp-10.77.0.4\t" "$work/A.peers" || fail "a refusing host is not listed as tcp-"
  grep -q "上次扫描局域网用时" "$work/A.peers" || fail "the scan of the /24 did not finish"
  ;;
*) echo "unknown case"; exit 2 ;;
esac
cat "$work"/*.peers
# The namespaces and their processes go with the test.
trap - EXIT
cleanup
if ip netns list | grep -q "^$tag"; then echo "FAIL: namespaces left behind"; exit 1; fi
echo "ok: $case_name"

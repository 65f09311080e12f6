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

# Ends in a letter: no other run's tag (ts1234 beside ts123) starts with this one.
tag="ts$$x"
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
  # Each host's system bus is its own (only the dnssd case starts one), so no
  # case ever reaches an Avahi daemon of the machine running the test.
  ip netns exec "$tag$h" env HOME="$work/$h" XDG_CONFIG_HOME="$work/$h/config" XDG_DATA_HOME="$work/$h/data" XDG_RUNTIME_DIR="$work/$h/run" \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/$h/bus" "$@"
}
receive() {  # receive NAME
  in_host "$1" "$bin" receive --accept --folder "$work/$1/in" >"$work/$1.log" 2>&1 &
  for _ in $(seq 600); do grep -q "正在接收" "$work/$1.log" && return; sleep 0.05; done
  echo "receiver $1 did not start"; cat "$work/$1.log"; exit 1
}
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log "$work"/*.peers "$work"/*.browse; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
start_avahi() {  # start_avahi NAME: a system bus and an avahi-daemon of the host's own
  local h=$1
  cat >"$work/$h/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/$h/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.Avahi"/>
  </policy>
</busconfig>
CONF
  # Distinct host names: both namespaces share one UTS name, and a host-name
  # collision would only add renaming time.
  cat >"$work/$h/avahi.conf" <<CONF
[server]
host-name=tessora-${h,,}
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=no
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF
  in_host "$h" dbus-daemon --config-file="$work/$h/bus.conf" --nofork --nopidfile >"$work/$h.bus.log" 2>&1 &
  for _ in $(seq 600); do
    in_host "$h" dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetId >/dev/null 2>&1 && break
    sleep 0.05
  done
  # avahi-daemon keeps its pid file and socket in /run/avahi-daemon: a /run of
  # its own (a private mount namespace) lets two of them run on one machine.
  in_host "$h" unshare --mount --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$1"' \
    sh "$work/$h/avahi.conf" >"$work/$h.avahi.log" 2>&1 &
  # Host-name probing is over: from now on a client finds a running server.
  for _ in $(seq 600); do grep -q "Server startup complete" "$work/$h.avahi.log" && return; sleep 0.05; done
  echo "avahi-daemon of $h did not start"; cat "$work/$h.bus.log" "$work/$h.avahi.log"; exit 1
}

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
  # E accepts on the peer port and then says nothing: the scan must not wait on it.
  add_host E 5
  in_host E python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 41789)); s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
' >"$work/E.log" 2>&1 &
  in_host A "$bin" peers --seconds 11 >"$work/A.peers"
  grep -P "主机C\t10.77.0.3:41789\t局域网扫描" "$work/A.peers" || fail "the scan did not find C"
  grep -P "10.77.0.4\t10.77.0.4:41789\t局域网扫描\t.*\ttcp-10.77.0.4\t" "$work/A.peers" || fail "a refusing host is not listed as tcp-"
  grep -q "上次扫描局域网用时" "$work/A.peers" || fail "the scan of the /24 did not finish"
  ;;
dnssd)
  # Fresh ids each run, so the listing and the TXT records can only show what
  # the other host really advertised.
  idA=$(tr a-f A-F </proc/sys/kernel/random/uuid); idB=$(tr a-f A-F </proc/sys/kernel/random/uuid)
  add_host A 1 ",\"deviceId\":\"$idA\""; add_host B 2 ",\"deviceId\":\"$idB\""
  for h in A B; do
    ns="$tag$h"
    # No discovery datagrams either way; mDNS (5353) stays open.
    for chain in INPUT OUTPUT; do
      ip netns exec "$ns" iptables -A $chain -p udp --dport 41790 -j DROP
      ip netns exec "$ns" iptables -A $chain -p udp --sport 41790 -j DROP
    done
    # A subnet scan that reached the other host would relabel the entry found
    # by name as its own ("局域网扫描": the last source heard wins), so no
    # probe may leave a host. Nothing else here needs TCP between the hosts.
    ip netns exec "$ns" iptables -A OUTPUT -o eth0 -p tcp --dport 41789 --syn -j DROP
    start_avahi "$h"
  done
  receive A; receive B
  # Wait until each daemon has resolved the other's service; that listing is
  # also what the TXT checks read.
  browse() {  # browse NAME OTHER_ADDRESS
    for _ in $(seq 60); do
      in_host "$1" timeout 10 avahi-browse -rpt _tessora._tcp >"$work/$1.browse" 2>&1 || true
      grep -q "^=;eth0;IPv4;.*;$2;41789;" "$work/$1.browse" && return
      sleep 0.2
    done
    fail "$1 did not resolve the service at $2"
  }
  browse A 10.77.0.2; browse B 10.77.0.1
  for pair in "A 10.77.0.2 B $idB" "B 10.77.0.1 A $idA"; do
    set -- $pair
    # avahi-browse writes bytes outside ASCII as \DDD (decimal).
    line=$(grep "^=;eth0;IPv4;.*;$2;41789;" "$work/$1.browse" | head -1 | perl -pe 's/\\(\d{3})/chr($1)/ge')
    [ "$(cut -d';' -f4,5,6 <<<"$line")" = "主机$3;_tessora._tcp;local" ] || fail "$1 sees $3 under another name: $line"
    txt=$(cut -d';' -f10- <<<"$line")
    for kv in "id=$4" "name=主机$3" "http=41788" "os=Linux"; do
      grep -qF "\"$kv\"" <<<"$txt" || fail "$1 sees no TXT $kv for $3: $txt"
    done
    [ "$(grep -o '"[^"]*"' <<<"$txt" | wc -l)" -eq 4 ] || fail "the TXT record of $3 is not four keys: $txt"
  done
  # Long enough for a subnet scan to start (every third 1.5 s tick), so the
  # label below also shows that no scan reached the other host.
  in_host A "$bin" peers --seconds 6 >"$work/A.peers" & listA=$!
  in_host B "$bin" peers --seconds 6 >"$work/B.peers"
  wait $listA
  grep -P "^主机B\t10.77.0.2:41789\t局域网名字\t在线\t$idB\t" "$work/A.peers" || fail "A did not find B by DNS-SD"
  grep -P "^主机A\t10.77.0.1:41789\t局域网名字\t在线\t$idA\t" "$work/B.peers" || fail "B did not find A by DNS-SD"
  ;;
daemon)
  # Two running instances: the command line of A acts through A's instance,
  # which knows B from its own discovery.
  idA=$(tr a-f A-F </proc/sys/kernel/random/uuid); idB=$(tr a-f A-F </proc/sys/kernel/random/uuid)
  add_host A 1 ",\"deviceId\":\"$idA\""; add_host B 2 ",\"deviceId\":\"$idB\""
  receive A; receive B
  poll() {  # poll SECONDS COMMAND...
    local limit=$1; shift
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
  }
  # "秒前" only comes from an instance's list; a second process would print " 秒".
  lists() {  # lists NAME OTHER OTHER_ADDRESS OTHER_ID
    in_host "$1" "$bin" peers --seconds 0 >"$work/$1.peers" &&
      grep -qP "^主机$2\t$3:41789\t(UDP 广播|局域网扫描)\t在线\t$4\t[0-9.]+ 秒前$" "$work/$1.peers"
  }
  poll 15 lists A B 10.77.0.2 "$idB" || fail "A's instance does not list B"
  poll 15 lists B A 10.77.0.1 "$idA" || fail "B's instance does not list A"
  mkdir -p "$work/A/src/pack/sub/deeper"
  head -c 3000000 /dev/urandom >"$work/A/src/pack/one.bin"
  head -c 100000 /dev/urandom >"$work/A/src/pack/sub/two.bin"
  echo "第三个" >"$work/A/src/pack/sub/deeper/three.txt"
  in_host A timeout 60 "$bin" send 10.77.0.2 "$work/A/src/pack" >"$work/send.log" 2>&1 || fail "the send failed"
  grep -q "已送达：" "$work/send.log" || fail "the send did not report delivery"
  poll 10 grep -q "接收完成" "$work/B.log" || fail "B did not finish receiving"
  diff -r "$work/A/src/pack" "$work/B/in/pack" || fail "the folder arrived different"
  # Sent by A's instance to the device it found: its history names B as listed
  # (a process of its own would only know the typed address).
  in_host A "$bin" history >"$work/history.log"
  grep -qP "\t发给 主机B\t.*/pack/" "$work/history.log" || fail "A's instance did not make the send"
  in_host A timeout 30 "$bin" text 10.77.0.2 "你好，主机B" >"$work/text.log" 2>&1 || fail "the text failed"
  poll 10 grep -q "文字来自 主机A：你好，主机B" "$work/B.log" || fail "the text did not arrive"
  ;;
*) echo "unknown case"; exit 2 ;;
esac
cat "$work"/*.peers
# The namespaces and their processes go with the test.
trap - EXIT
cleanup
if ip netns list | grep -q "^$tag"; then echo "FAIL: namespaces left behind"; exit 1; fi
echo "ok: $case_name"

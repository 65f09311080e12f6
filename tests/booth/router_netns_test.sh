#!/usr/bin/env bash
# The port opener against Debian's miniupnpd, in three network namespaces:
#   wan (203.0.113.1) -- router (WAN 203.0.113.2, LAN 192.168.77.1, miniupnpd)
#   -- lan (192.168.77.10, the probe).
# miniupnpd refuses to map ports while its WAN address is a reserved one (the
# documentation range is), unless STUN reports the address as reachable 1:1;
# a STUN responder in the wan namespace reports just that.
# Needs root; otherwise skipped with a message.
# Usage: router_netns_test.sh PORT_OPENER_PROBE
set -euo pipefail
probe=$(realpath "$1")
. "$(dirname "$0")/../netns.sh"
if [ "$(id -u)" -ne 0 ] || ! ip netns add "tspo$$" 2>/dev/null; then
  echo "SKIPPED: network namespaces need root"
  exit 0
fi
ip netns del "tspo$$"
for tool in /usr/sbin/miniupnpd nft python3 curl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps)"; exit 1; }
done

tag="tpo$$"
wan="${tag}wan" router="${tag}rtr" lan="${tag}lan"
work=$(mktemp -d)
daemon_pid=""
cleanup() {
  exec 2>/dev/null  # no job notices for the processes killed below
  netns_drop "$wan" "$router" "$lan"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log "$work"/*.out; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done
  echo "--- router rules"; ip netns exec "$router" nft list ruleset 2>&1 || true
  exit 1
}

netns_make "$wan" "$router" "$lan"
netns_cable "${tag}w" "$wan" eth0 "$router" wan0
netns_cable "${tag}l" "$router" lan0 "$lan" eth0
ip -n "$wan" addr add 203.0.113.1/24 dev eth0
ip -n "$wan" addr add 10.9.9.1/24 dev eth0
ip -n "$router" addr add 203.0.113.2/24 dev wan0
ip -n "$router" addr add 192.168.77.1/24 dev lan0
ip -n "$lan" addr add 192.168.77.10/24 dev eth0
ip -n "$lan" route add default via 192.168.77.1
ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1

# The tables and chains Debian's nftables build of miniupnpd fills in.
cat >"$work/router.nft" <<'NFT'
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
ip netns exec "$router" nft -f "$work/router.nft"

# STUN binding responder: MAPPED-ADDRESS = the request's source, so the
# router's WAN address counts as its public one.
cat >"$work/stun.py" <<'PY'
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 3478))
while True:
    data, (ip, port) = s.recvfrom(2048)
    if len(data) < 20 or data[0:2] != b"\x00\x01":
        continue
    attr = struct.pack("!HHBBH4s", 0x0001, 8, 0, 1, port, socket.inet_aton(ip))
    s.sendto(struct.pack("!HH", 0x0101, len(attr)) + data[4:20] + attr, (ip, port))
PY
ip netns exec "$wan" python3 "$work/stun.py" >"$work/stun.log" 2>&1 &

# A page on the LAN host, for reaching it through the mapped port.
mkdir -p "$work/site"
echo "tessora-behind-nat" >"$work/site/hello"

start_daemon() {  # start_daemon ENABLE_UPNP STUN_HOST
  [ -n "$daemon_pid" ] && { kill "$daemon_pid"; wait "$daemon_pid" || true; }
  ip netns exec "$router" nft flush chain inet filter miniupnpd
  ip netns exec "$router" nft flush chain inet filter prerouting_miniupnpd
  ip netns exec "$router" nft flush chain inet filter postrouting_miniupnpd
  cat >"$work/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan0
http_port=0
enable_upnp=$1
enable_natpmp=yes
secure_mode=yes
system_uptime=yes
ext_perform_stun=yes
ext_stun_host=$2
uuid=7c1e3f52-9a40-4d6b-8e21-5f0a3b6c9d14
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  : >"$work/miniupnpd.log"
  ip netns exec "$router" /usr/sbin/miniupnpd -d -v -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" \
    >"$work/miniupnpd.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 200); do
    grep -q "Listening for NAT-PMP/PCP traffic" "$work/miniupnpd.log" && break
    kill -0 "$daemon_pid" 2>/dev/null || fail "miniupnpd exited"
    sleep 0.05
  done
  grep -q "Listening for NAT-PMP/PCP traffic" "$work/miniupnpd.log" || fail "miniupnpd did not start"
  grep -q "Port forwarding is now enabled" "$work/miniupnpd.log" || fail "miniupnpd kept port forwarding off"
}

# open PORT IP...: runs the probe in the lan namespace and reads its two lines.
open_port() {
  coproc PROBE { ip netns exec "$lan" "$probe" openHTTP "$@" 2>&1; }
  probe_pid=$PROBE_PID
  IFS= read -r -t 60 base_line <&"${PROBE[0]}" || fail "probe gave no answer"
  IFS= read -r -t 5 remembered_line <&"${PROBE[0]}" || fail "probe gave no second line"
  echo "$base_line / $remembered_line" >>"$work/probe.out"
}
close_last() {
  echo closeLast >&"${PROBE[1]}"
  IFS= read -r -t 5 line <&"${PROBE[0]}" && [ "$line" = closed ] || fail "probe did not run closeLast"
}
end_probe() {
  exec {PROBE[1]}>&-
  wait "$probe_pid" || fail "probe failed"
}
has_rule() { grep -q "$1" <<<"$(ip netns exec "$router" nft list chain inet filter prerouting_miniupnpd)"; }

# 1. UPnP: the mapping is made, answers from the WAN side, and closeLast removes it.
start_daemon yes 203.0.113.1
ip netns exec "$lan" python3 -m http.server 8080 --bind 192.168.77.10 --directory "$work/site" \
  >"$work/site.log" 2>&1 &
site_pid=$!
open_port 8080 127.0.0.1 "" 192.168.77.10
[ "$base_line" = "base: http://203.0.113.2:8080" ] || fail "upnp: $base_line"
[ "$remembered_line" = "remembered: yes" ] || fail "upnp: $remembered_line"
grep -q "AddPortMapping: ext port 8080 to 192.168.77.10:8080 protocol TCP for: tessora-booth leaseduration=7200" \
  "$work/miniupnpd.log" || fail "upnp: no AddPortMapping with the expected arguments"
grep -q "NAT-PMP request" "$work/miniupnpd.log" && fail "upnp: NAT-PMP tried although UPnP worked"
has_rule "dnat ip to 192.168.77.10:8080" || fail "upnp: no forwarding rule"
for _ in $(seq 50); do
  page=$(ip netns exec "$wan" curl -s --max-time 2 http://203.0.113.2:8080/hello || true)
  [ "$page" = "tessora-behind-nat" ] && break
  sleep 0.1
done
[ "$page" = "tessora-behind-nat" ] || fail "upnp: the mapped port does not reach the LAN host"
kill "$site_pid"; wait "$site_pid" 2>/dev/null || true
close_last
for _ in $(seq 100); do has_rule "dport 8080" || break; sleep 0.05; done
has_rule "dport 8080" && fail "upnp: closeLast left the mapping"
grep -q "DeletePortMapping: external port: 8080, protocol: TCP" "$work/miniupnpd.log" || fail "upnp: no DeletePortMapping"
end_probe
echo "ok: upnp"

# 2. UPnP off: NAT-PMP gives the base; nothing is remembered for closeLast.
start_daemon no 203.0.113.1
open_port 8081 192.168.77.10
[ "$base_line" = "base: http://203.0.113.2:8081" ] || fail "natpmp: $base_line"
[ "$remembered_line" = "remembered: no" ] || fail "natpmp: $remembered_line"
has_rule "dnat ip to 192.168.77.10:8081" || fail "natpmp: no forwarding rule"
grep -q "NAT-PMP port mapping request : 8081->192.168.77.10:8081 tcp lifetime=7200s" "$work/miniupnpd.log" ||
  fail "natpmp: no mapping request with the expected fields"
end_probe
echo "ok: natpmp"

# 3. A private WAN address: the router maps (UPnP, then NAT-PMP) but reports
# 10.9.9.2, so there is no base and nothing to remember.
ip -n "$router" addr del 203.0.113.2/24 dev wan0
ip -n "$router" addr add 10.9.9.2/24 dev wan0
start_daemon yes 10.9.9.1
open_port 8082 192.168.77.10
[ "$base_line" = "base: none" ] || fail "private: $base_line"
[ "$remembered_line" = "remembered: no" ] || fail "private: $remembered_line"
grep -q "AddPortMapping: ext port 8082 to 192.168.77.10:8082" "$work/miniupnpd.log" || fail "private: UPnP not tried"
grep -q "NAT-PMP request" "$work/miniupnpd.log" || fail "private: NAT-PMP not tried"
end_probe
echo "ok: private"

echo "ok: router"

#!/usr/bin/env bash
# The demo body: v2uzurd with two workers on packet-generator interfaces.
# pg0 is the uplink where four GRE peers (192.0.2.10-13) live, pg1 the LAN
# behind the host, bridged with the tunnel v2uzur0. It shows learning of
# hundreds of clients across three VLANs, host-to-client unicast, east-west
# traffic turned around inside, per-VLAN flooding, MSS clamping, a client
# roaming to another peer, a refused peer, and ageing; then what an operator
# looks at, and it stops the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${V2UZUR_DEMO_BUILD:-build/release}
bin=$build/bin

work=$(mktemp -d /tmp/v2uzur-demo.XXXXXX)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cli=$work/cli.sock
api=$work/api.sock

# Frames from the peers: Ethernet to pg0's MAC, outer IPv4 to 192.0.2.1,
# GRE (teb), then the client's frame. Ranges step together per packet, so
# packet k comes from peer k mod 4, client MAC k mod 100 and VLAN k mod 3:
# 300 clients (MAC, VLAN), each MAC behind one peer.
peer_eth="IP4: 02:00:00:00:10:0a -> 02:fe:00:00:00:00"
cat >"$work/setup.cli" <<CLI
create packet-generator interface pg0
create packet-generator interface pg1
set interface ip address pg0 192.0.2.1/24
set interface state pg0 up
set ip neighbor pg0 192.0.2.10 02:00:00:00:10:0a
set ip neighbor pg0 192.0.2.11 02:00:00:00:10:0b
set ip neighbor pg0 192.0.2.12 02:00:00:00:10:0c
set ip neighbor pg0 192.0.2.13 02:00:00:00:10:0d
create v2uzur tunnel instance 0 client-timeout 60
v2uzur allow ipv4 192.0.2.0/28
v2uzur set-mss 1400 both
v2uzur logging enable
set interface state v2uzur0 up
create bridge-domain 10
set interface l2 bridge v2uzur0 10
set interface l2 bridge pg1 10
set interface state pg1 up
packet-generator new { name learn limit 1200 rate 20000 interface pg0 node ethernet-input data { $peer_eth GRE: 192.0.2.10 - 192.0.2.13 -> 192.0.2.1 GRE: teb IP4: 02:00:00:20:00:01 - 02:00:00:20:00:64 -> 02:00:00:00:99:01 vlan 10 - 12 UDP: 10.1.0.1 - 10.1.0.100 -> 10.9.9.9 UDP: 5000 -> 6000 incrementing 40 } }
packet-generator new { name vlan99 limit 2 rate 2000 interface pg0 node ethernet-input data { $peer_eth GRE: 192.0.2.12 - 192.0.2.13 -> 192.0.2.1 GRE: teb IP4: 02:00:00:99:00:01 - 02:00:00:99:00:02 -> 02:00:00:00:99:01 vlan 99 UDP: 10.99.0.1 - 10.99.0.2 -> 10.9.9.9 UDP: 5000 -> 6000 } }
packet-generator new { name refused limit 20 rate 2000 interface pg0 node ethernet-input data { $peer_eth GRE: 198.51.100.7 -> 192.0.2.1 GRE: teb IP4: 02:00:00:66:00:01 -> 02:00:00:00:99:01 UDP: 10.6.6.6 -> 10.9.9.9 UDP: 5000 -> 6000 } }
CLI

# Host to clients: the LAN station 02:00:00:00:99:01 answers 100 clients on
# VLAN 10 (the bridge learned that they sit behind v2uzur0); a broadcast on
# VLAN 99, where only peers 192.0.2.12 and .13 have clients; a TCP SYN whose MSS the tunnel clamps to 1400 on its way to the
# peer; and east-west traffic between two clients of one peer and of two.
cat >"$work/traffic.cli" <<CLI
packet-generator new { name host-to-client limit 200 rate 20000 interface pg1 node ethernet-input data { IP4: 02:00:00:00:99:01 -> 02:00:00:20:00:01 - 02:00:00:20:00:64 vlan 10 UDP: 10.9.9.9 -> 10.1.0.1 - 10.1.0.100 UDP: 6000 -> 5000 incrementing 40 } }
packet-generator new { name flood limit 3 rate 1000 interface pg1 node ethernet-input data { ARP: 02:00:00:00:99:01 -> ff:ff:ff:ff:ff:ff vlan 99 hex 00010800060400010200000099010a0909090000000000000a010001 } }
packet-generator new { name syn limit 1 interface pg1 node ethernet-input data { IP4: 02:00:00:00:99:01 -> 02:00:00:20:00:05 vlan 10 TCP: 10.9.9.9 -> 10.1.0.5 TCP: 80 -> 40000 syn mss 1460 } }
packet-generator new { name east-west limit 50 rate 5000 interface pg0 node ethernet-input data { $peer_eth GRE: 192.0.2.10 -> 192.0.2.1 GRE: teb IP4: 02:00:00:20:00:01 -> 02:00:00:20:00:02 - 02:00:00:20:00:05 vlan 10 UDP: 10.1.0.1 -> 10.1.0.2 UDP: 5000 -> 5001 } }
CLI

# Client 02:00:00:20:00:01 on VLAN 10, learned behind 192.0.2.10, roams to 192.0.2.13.
cat >"$work/roam.cli" <<CLI
packet-generator new { name roam limit 5 rate 1000 interface pg0 node ethernet-input data { $peer_eth GRE: 192.0.2.13 -> 192.0.2.1 GRE: teb IP4: 02:00:00:20:00:01 -> 02:00:00:00:99:01 vlan 10 UDP: 10.1.0.1 -> 10.9.9.9 UDP: 5000 -> 6000 } }
CLI

echo "== starting $bin/v2uzurd with 2 workers (sockets in $work)"
"$bin/v2uzurd" unix { nodaemon cli-listen "$cli" } socksvr { socket-name "$api" } \
  cpu { workers 2 } >"$work/daemon.log" 2>&1 &
daemon_pid=$!

for _ in $(seq 1 500); do
  [ -S "$cli" ] && [ -S "$api" ] && break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    cat "$work/daemon.log"
    echo "the daemon did not start" >&2
    exit 1
  fi
  sleep 0.01
done

ctl() {
  echo
  echo "v2uzur# $*"
  "$bin/v2uzurctl" -s "$cli" -a "$api" "$@"
}
quiet() { "$bin/v2uzurctl" -s "$cli" -a "$api" "$@" >/dev/null; }

echo "== the lab: uplink pg0 (peers 192.0.2.10-13), LAN pg1, v2uzur0 in bridge domain 10"
quiet exec "$work/setup.cli"
ctl trace add pg-input 3
echo
echo "== learning: 1200 GRE packets from 4 peers carrying 300 clients (100 MACs x VLANs 10-12),"
echo "   two more clients on VLAN 99 behind 192.0.2.12 and .13, and 20 packets from"
echo "   198.51.100.7, which the whitelist refuses"
quiet packet-generator enable-stream learn
quiet packet-generator enable-stream vlan99
quiet packet-generator enable-stream refused
# The event process checks once a second whether a tunnel exists, then
# applies the events within moments.
sleep 1.5
ctl show v2uzur info
ctl show v2uzur peers | head -n 12
echo "   ..."
ctl show v2uzur clients | head -n 10
echo "   ..."
ctl show trace

echo
echo "== host to clients, per-VLAN flood, MSS clamp, east-west"
quiet clear runtime
quiet exec "$work/traffic.cli"
for s in host-to-client flood syn east-west; do
  echo
  echo "-- stream $s (its first packet traced)"
  quiet clear trace
  quiet trace add pg-input 1
  quiet packet-generator enable-stream $s
  sleep 0.4
  "$bin/v2uzurctl" -s "$cli" -a "$api" show trace | grep -v -e "^  tos " -e "^  fragment id" -e "No packets in trace buffer"
done
ctl show runtime
ctl show errors

echo
echo "== roaming: 02:00:00:20:00:01 (VLAN 10) moves from 192.0.2.10 to 192.0.2.13"
quiet exec "$work/roam.cli"
quiet packet-generator enable-stream roam
sleep 0.4
ctl show v2uzur clients | grep -A2 "MAC: 02:00:00:20:00:01, VLAN 10" || true
ctl show logging | grep -i "changed from" || true

echo
echo "== counters for programs: the same figures as Prometheus text and JSON (no barrier)"
ctl show stats prometheus peers | grep -e '^v2uzur_peer_rx_packets_total' -e '^v2uzur_peer_clients' || true
"$bin/v2uzurctl" -s "$cli" -a "$api" --json show v2uzur info

echo
echo "== ageing: the clock moves 61 s on; silent clients and the peers they leave empty go"
ctl clock advance 61
sleep 1.5
ctl show v2uzur info
ctl show v2uzur peers
ctl api v2uzur_tunnel_dump

echo
echo "== stopping the daemon"
kill -TERM "$daemon_pid"
wait "$daemon_pid"
daemon_pid=
echo "done"

#!/usr/bin/env bash
# The demo body: runs the daemon on its packet-generator default, with sockets
# in a temporary directory, sends traffic through an L2 bridge and to the
# host's own IPv4 address, creates the v2uzur tunnel and whitelists a peer
# network, prints what the operator would look at, and stops.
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

# Two bridge ports (pg0, pg1) and one routed interface (pg2). Each stream is
# created disabled; the trace is armed before the first one starts.
cat >"$work/demo.cli" <<'EOF'
create packet-generator interface pg0
create packet-generator interface pg1
create packet-generator interface pg2
create bridge-domain 10
set interface l2 bridge pg0 10
set interface l2 bridge pg1 10
set interface state pg0 up
set interface state pg1 up
set interface ip address pg2 192.0.2.1/24
set ip neighbor pg2 192.0.2.2 02:00:00:00:02:02
set interface state pg2 up
packet-generator new { name east limit 300 rate 2000 size 64-256 interface pg0 node ethernet-input data { IP4: 02:00:00:00:00:01 -> 02:00:00:00:00:02 UDP: 10.0.0.1 - 10.0.0.50 -> 10.0.1.1 UDP: 4000 -> 5000 } }
packet-generator new { name west limit 300 rate 2000 size 64-256 interface pg1 node ethernet-input data { IP4: 02:00:00:00:00:02 -> 02:00:00:00:00:01 UDP: 10.0.1.1 -> 10.0.0.1 - 10.0.0.50 UDP: 5000 -> 4000 } }
create v2uzur tunnel instance 0
v2uzur allow ipv4 198.51.100.0/24
v2uzur set-mss 1400 both
packet-generator new { name ping limit 100 rate 1000 interface pg2 node ethernet-input data { IP4: 02:00:00:00:02:02 -> 02:fe:00:00:00:02 ICMP: 192.0.2.2 -> 192.0.2.1 ICMP: echo-request id 7 sequence 1 - 100 incrementing 32 } }
EOF

echo "== starting $bin/v2uzurd (sockets in $work)"
"$bin/v2uzurd" unix { nodaemon cli-listen "$cli" } socksvr { socket-name "$api" } \
  cpu { workers 0 } >"$work/daemon.log" 2>&1 &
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

ctl exec "$work/demo.cli"
ctl trace add pg-input 3
ctl packet-generator enable-stream east
ctl packet-generator enable-stream west
ctl packet-generator enable-stream ping
# Let the streams run out (their rates make them last about a fifth of a second).
sleep 1

ctl show interface
ctl show bridge-domain 10 detail || ctl show bridge-domain
ctl show runtime
ctl show errors
ctl show trace
ctl show v2uzur info
ctl show v2uzur peers
ctl show v2uzur clients
ctl api v2uzur_tunnel_dump
ctl api control_ping

echo
echo "== stopping the daemon"
kill -TERM "$daemon_pid"
wait "$daemon_pid"
daemon_pid=
echo "done"

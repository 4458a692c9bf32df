#!/usr/bin/python3
"""Flood soak: MAC x VLAN from admitted and refused peers at full rate, with
ageing and configuration churn, against v2uzurd on packet-generator
interfaces.

  scripts/soak/flood.py [--duration SECONDS] [--workers W] [--peers N]
                        [--max-peers N] [--max-clients N]

The hotspot variant: --peers 10240 --max-peers 10240 --max-clients 1048576
(1M clients on 10k peers, the tables full).

Two packet-generator streams run without limit and without rate (as fast as
the daemon takes them), one per worker: GRE from 300 admitted peers
(10.0.0.2 - 10.0.1.45, more than max-peers) and from 200 refused peers
(198.51.100.x), each carrying frames from a range of 2^20 client MACs times
VLANs 1 - 4094, unicast to a LAN station behind pg1. Every few seconds the
streams are replaced with fresh random bases, so that the MAC x VLAN pairs
keep changing. Meanwhile, a few times a second, one change picked at random:
`v2uzur allow`, `v2uzur bind` (a spare interface), `v2uzur set-mss` (random
value and direction), the tunnel deleted and created again (re-attached to
the bridge), `clock advance` past the client timeout (everything ages).

Checked at the end (exit status 1 if any fails):
  - peers and clients never exceeded their limits (`show v2uzur info`,
    sampled every second: current and peak <= max);
  - nothing was learned from a refused peer (peers and clients sampled);
  - resident memory stayed flat after the warm-up (last fifth against the
    second fifth of the run);
  - every buffer is back (`show buffers`: used 0, avail + cached = total);
  - received = transmitted + counted drops (interface counters against the
    drop reasons of `show errors`).
"""
import argparse
import os
import random
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import lab  # noqa: E402

# `show errors` reasons that count work, not drops.
NOT_DROPS = {
    "frames flooded", "MACs learned", "MAC not learned: table full",
    "GRE input packets decapsulated", "GRE output packets encapsulated", "same worker",
    "do handoff", "packets not generated: no buffers", "V2uZUR Broadcast packets processed",
    "packet fragmented", "fragments sent", "ip4 datagrams reassembled", "ARP replies sent",
    "ARP requests sent", "MSS clamped",
    "V2uZUR Broadcast peers not reached: flood limit", "V2uZUR Broadcast peers not reached: no buffers",
    # Learning events, not packets: the frame that raised one went on.
    "learning events dropped (queue full)", "new clients refused (maximum clients reached)",
    "MAC not learned: learn queue full",
}


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
    return int(m.group(1))


def info_counts(d):
    """{'Peers': (cur, peak, max), 'Clients': (...)} or {} without a tunnel."""
    out = d.ctl("show", "v2uzur", "info")
    res = {}
    for what in ("Peers", "Clients"):
        m = re.search(r"%s \(Current/Peak/Max\): (\d+)/(\d+)/(\d+)" % what, out)
        if m:
            res[what] = tuple(int(x) for x in m.groups())
    return res


def interface_counters(d):
    """{(interface, counter): value} from `show interface`."""
    res = {}
    name = None
    for line in d.ctl("show", "interface").splitlines()[1:]:
        m = re.match(r"^(\S+)\s+\d+\s+\S+\s+\S+\s*(.*)$", line)
        if m:
            name, rest = m.group(1), m.group(2)
        else:
            rest = line.strip()
        m = re.match(r"(.+?)\s+(\d+)$", rest)
        if name and m:
            res[(name, m.group(1).strip())] = int(m.group(2))
    return res


def errors(d):
    res = {}
    for line in d.ctl("show", "errors").splitlines():
        m = re.match(r"\s*(\d+)\s+(\S+)\s+(.+?)\s*$", line)
        if m:
            res[(m.group(2), m.group(3))] = res.get((m.group(2), m.group(3)), 0) + int(m.group(1))
    return res


def mac(n):
    return "02:%02x:%02x:%02x:%02x:%02x" % tuple((n >> s) & 255 for s in (32, 24, 16, 8, 0))


def ip4(n):
    return "%d.%d.%d.%d" % tuple((n >> s) & 255 for s in (24, 16, 8, 0))


def streams(d, rnd, n_peers):
    """(Re)places the two streams with random bases and enables them."""
    first = 0x0a000002  # 10.0.0.2
    for name, worker, peers, base in (
            ("admitted", 0, "%s - %s" % (ip4(first), ip4(first + n_peers - 1)), 0x0010000000),
            ("refused", 1, "198.51.100.1 - 198.51.100.200", 0x0066000000)):
        lo = base + rnd.randrange(0, 1 << 20)
        hi = lo + (1 << 20) - 1
        v0 = rnd.randrange(1, 4000)
        d.ctl("packet-generator", "new", "{", "name", name, "limit", "0", "rate", "0",
              "worker", str(worker), "interface", "pg0", "node", "ethernet-input", "data", "{",
              "IP4:", "02:00:00:00:10:01", "->", "02:fe:00:00:00:00",
              "GRE:", peers, "->", "10.0.0.1",
              "GRE:", "teb",
              "IP4:", mac(lo), "-", mac(hi), "->", "02:00:00:00:99:01",
              "vlan", str(v0), "-", "4094",
              "UDP:", "10.1.0.1", "->", "10.9.9.9", "UDP:", "5000", "->", "6000", "}", "}")
        d.ctl("packet-generator", "enable-stream", name)


def setup(d, max_peers, max_clients):
    d.run("\n".join([
        "create packet-generator interface pg0",
        "create packet-generator interface pg1",
        "create packet-generator interface pg2",
        "set interface ip address pg0 10.0.0.1/16",
        "set interface state pg0 up",
        "create v2uzur tunnel instance 0 client-timeout 60 max-peers %d max-clients %d"
        % (max_peers, max_clients),
        "v2uzur allow ipv4 10.0.0.0/16",
        "create bridge-domain 10",
        "set interface l2 bridge pg1 10",
        "set interface state pg1 up",
        attach()]) + "\n")


def attach():
    return "set interface state v2uzur0 up\nset interface l2 bridge v2uzur0 10"


def churn(d, rnd, stats):
    k = rnd.choice(["allow", "bind", "mss", "mss", "tunnel", "age", "age"])
    if k == "allow":
        d.ctl("v2uzur", "allow", "ipv4", "10.0.0.0/16")
    elif k == "bind":
        d.ctl("v2uzur", "bind", "interface", "pg2")
    elif k == "mss":
        d.ctl("v2uzur", "set-mss", str(rnd.randint(536, 1460)),
              rnd.choice(["to-peer", "from-peer", "both"]))
    elif k == "tunnel":
        d.ctl("create", "v2uzur", "tunnel", "instance", "0", "del")
        d.ctl("create", "v2uzur", "tunnel", "instance", "0")
        d.run(attach() + "\n")
    elif k == "age":
        d.ctl("clock", "advance", "61")
    stats[k] = stats.get(k, 0) + 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--duration", type=float, default=600)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--peers", type=int, default=300, help="admitted peers sending")
    ap.add_argument("--max-peers", type=int, default=128)
    ap.add_argument("--max-clients", type=int, default=16384)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    d = lab.Daemon(workers=max(a.workers, 2))
    failures = []
    try:
        setup(d, a.max_peers, a.max_clients)
        streams(d, rnd, a.peers)
        start = time.time()
        rss = []
        peak = {"Peers": 0, "Clients": 0}
        churned = {}
        next_sample = next_streams = start
        while time.time() - start < a.duration:
            now = time.time()
            if now >= next_sample:
                next_sample += 1
                rss.append((now - start, rss_kb(d.proc.pid)))
                for what, (cur, pk, mx) in info_counts(d).items():
                    peak[what] = max(peak[what], cur, pk)
                    if cur > mx or pk > mx:
                        failures.append("%s %d/%d over max %d at %.0f s" % (what, cur, pk, mx,
                                                                            now - start))
                if int(now - start) % 10 == 0:
                    if "198.51.100." in d.ctl("show", "v2uzur", "peers"):
                        failures.append("a refused peer is listed at %.0f s" % (now - start))
            if now >= next_streams:
                next_streams += 5
                streams(d, rnd, a.peers)
            churn(d, rnd, churned)
            time.sleep(0.2)
        d.ctl("packet-generator", "disable-stream")
        time.sleep(1.0)
        elapsed = time.time() - start

        out = d.ctl("show", "v2uzur", "clients")
        if "02:00:00:66:" in out or "198.51.100." in out:
            failures.append("a client of a refused peer is listed")
        if "198.51.100." in d.ctl("show", "v2uzur", "peers"):
            failures.append("a refused peer is listed at the end")

        n = len(rss)
        early = max(v for _, v in rss[n // 5:2 * n // 5]) if n >= 5 else rss[0][1]
        late = max(v for _, v in rss[4 * n // 5:]) if n >= 5 else rss[-1][1]
        growth = late - early
        if growth > max(4096, early // 20):
            failures.append("resident memory grew from %d kB to %d kB" % (early, late))

        buf = d.ctl("show", "buffers")
        m = re.search(r"default\S*\s+\d+\s+\d+\s+\d+\s+\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", buf)
        total, avail, cached, used = (int(x) for x in m.groups())
        if used != 0 or avail + cached != total:
            failures.append("buffers not all back: " + buf.strip())

        ic = interface_counters(d)
        rx = sum(v for (i, c), v in ic.items() if c == "rx packets")
        tx = sum(v for (i, c), v in ic.items() if c == "tx packets")
        errs = errors(d)
        drops = {k: v for k, v in errs.items() if k[1] not in NOT_DROPS}
        ndrops = sum(drops.values())
        if rx != tx + ndrops:
            failures.append("received %d != transmitted %d + drops %d (difference %d)"
                            % (rx, tx, ndrops, rx - tx - ndrops))

        print("flood soak: %.0f s, %d workers, max-peers %d, max-clients %d"
              % (elapsed, max(a.workers, 2), a.max_peers, a.max_clients))
        print("  received %d packets (%.0f per second), transmitted %d, counted drops %d"
              % (rx, rx / elapsed, tx, ndrops))
        for (node, reason), v in sorted(drops.items(), key=lambda kv: -kv[1]):
            print("    %12d  %-28s %s" % (v, node, reason))
        learned = errs.get(("l2-input", "MACs learned"), 0)
        print("  peak peers %d (max %d), peak clients %d (max %d); bridge MACs learned %d"
              % (peak["Peers"], a.max_peers, peak["Clients"], a.max_clients, learned))
        print("  configuration changes: " + ", ".join("%s %d" % kv for kv in sorted(churned.items())))
        print("  resident memory: %d kB at the start, %d kB in the second fifth, %d kB in the "
              "last fifth (growth %d kB)" % (rss[0][1], early, late, growth))
        print("  buffers: total %d, avail %d, cached %d, used %d" % (total, avail, cached, used))
        for f in failures:
            print("FAIL: " + f)
        print("flood soak: " + ("FAILED" if failures else "ok"))
    finally:
        d.stop()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

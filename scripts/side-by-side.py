#!/usr/bin/python3
"""The same GRE termination done by v2uzurd and by Open vSwitch, side by side.

One generator namespace sends Ethernet-in-GRE from many inner clients to
192.168.60.1 in the terminator namespace, whose second veth leads to a sink
namespace. The terminator is first v2uzurd (AF_PACKET host interfaces, the
tunnel bridged with the sink's interface), then Open vSwitch's userspace
datapath (a `gre` port bridged with the sink's port): the same namespaces,
the same frames, the same offered loads, in one run. For each load it prints
what reached the sink per second and what was lost, and the ratio
v2uzurd / Open vSwitch.

  scripts/side-by-side.py [--loads 20000,50000,...] [--seconds S] [--workers W]
                          [--clients N] [--size BYTES] [--generators G] [--quick]

Needs root. The figures are those of a shared machine: repeat runs before
reading much into a few percent.
"""
import argparse
import json
import os
import shutil
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import lab  # noqa: E402
import netns_lab  # noqa: E402
from netns_lab import PY, TOOLS, Ovs, sh  # noqa: E402

TERM_IP = "192.168.60.1"
GEN_IP = "192.168.60.2"


def rx_packets(ns, ifname):
    j = json.loads(sh("ip", "-n", ns, "-s", "-j", "link", "show", "dev", ifname))
    return j[0]["stats64"]["rx"]["packets"]


class Bench:
    def __init__(self, workers):
        self.lab = netns_lab.Lab()
        self.workers = workers
        L = self.lab
        self.gen = L.ns("gen")
        self.term = L.ns("term")
        self.sink = L.ns("sink")
        for ns in (self.gen, self.term, self.sink):
            sh("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", ns=ns)
            sh("sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1", ns=ns)
        L.veth(self.gen, "g0", self.term, "t-up")
        L.veth(self.term, "t-lan", self.sink, "s0")
        L.addr(self.gen, "g0", GEN_IP + "/24")

    def close(self):
        self.lab.close()

    def resolve(self):
        """The terminator's MAC as the generator's kernel resolves it."""
        sh("ip", "-n", self.gen, "neigh", "flush", "dev", "g0")
        sent, got = self.lab.ping(self.gen, TERM_IP, count=3)
        if got == 0:
            raise RuntimeError("the terminator does not answer at %s" % TERM_IP)
        for n in json.loads(sh("ip", "-n", self.gen, "-j", "neigh", "show", TERM_IP)):
            if n.get("lladdr"):
                return n["lladdr"]
        raise RuntimeError("no neighbour entry for %s" % TERM_IP)

    # -- the two terminators ---------------------------------------------------
    def start_v2uzur(self):
        d = lab.Daemon(workers=self.workers, netns=self.term)
        d.run("\n".join([
            "create host-interface name t-up",
            "set interface ip address host-t-up %s/24" % TERM_IP,
            "set interface state host-t-up up",
            "create host-interface name t-lan",
            "create v2uzur tunnel instance 0 max-clients 65536",
            "v2uzur allow ipv4 192.168.60.0/24",
            "set interface state v2uzur0 up",
            "create bridge-domain 10",
            "set interface l2 bridge v2uzur0 10",
            "set interface l2 bridge host-t-lan 10",
            "set interface state host-t-lan up"]) + "\n")
        self.daemon = d
        return self.resolve()

    def stop_v2uzur(self):
        self.daemon.stop()
        self.daemon = None

    def start_ovs(self):
        o = Ovs(self.lab, self.term)
        o.vsctl("add-br", "br-phy", "--", "set", "bridge", "br-phy", "datapath_type=netdev")
        o.vsctl("add-port", "br-phy", "t-up")
        self.lab.no_offloads(self.term, "br-phy")
        sh("ip", "-n", self.term, "addr", "add", TERM_IP + "/24", "dev", "br-phy")
        sh("ip", "-n", self.term, "link", "set", "dev", "br-phy", "up")
        o.appctl("ovs/route/add", "192.168.60.0/24", "br-phy")
        o.vsctl("add-br", "br-c", "--", "set", "bridge", "br-c", "datapath_type=netdev")
        o.vsctl("add-port", "br-c", "gre0", "--", "set", "interface", "gre0", "type=gre",
                "options:remote_ip=" + GEN_IP)
        o.vsctl("add-port", "br-c", "t-lan")
        self.ovs = o
        return self.resolve()

    def stop_ovs(self):
        self.ovs.stop()
        shutil.rmtree(self.ovs.dir, ignore_errors=True)
        self.ovs = None

    # -- one measurement -------------------------------------------------------
    def offer(self, dstmac, pps, seconds, clients, size, generators=1):
        """(sent, received at the sink) for one run at pps, shared by
        `generators` sender processes."""
        before = rx_packets(self.sink, "s0")
        procs = [self.lab.spawn(self.gen, [PY, TOOLS, "blast", "g0", dstmac, GEN_IP, TERM_IP,
                                           pps / generators, seconds, clients, size],
                                "blast%d" % i) for i in range(generators)]
        sent = 0
        for p in procs:
            p.wait(timeout=seconds + 60)
            sent += int(self.lab.output(p).split()[1])
            self.lab.procs.remove(p)
        time.sleep(0.3)  # what is still in the rings and queues arrives
        return sent, rx_packets(self.sink, "s0") - before


def run(loads, seconds, workers, clients, size, generators=1, out=sys.stdout):
    """Runs both terminators over the loads; returns the rows."""
    b = Bench(workers)
    rows = {}
    try:
        for name, start, stop in (("v2uzurd", b.start_v2uzur, b.stop_v2uzur),
                                  ("ovs", b.start_ovs, b.stop_ovs)):
            mac = start()
            b.offer(mac, 2000, 0.5, clients, size)  # clients learned, caches warm
            for pps in loads:
                sent, got = b.offer(mac, pps, seconds, clients, size, generators)
                rows.setdefault(pps, {})[name] = (sent, got)
            stop()
    finally:
        b.close()
    print("GRE termination into a bridge, %d inner clients, %d-byte inner frames, "
          "%.1f s per load, v2uzurd with %d workers; Open vSwitch %s userspace datapath"
          % (clients, size, seconds, workers, ovs_version()), file=out)
    print("%9s | %9s %11s %8s %7s | %9s %11s %8s %7s | %6s" % (
        "asked", "sent pps", "v2uzurd pps", "lost", "loss", "sent pps", "ovs pps", "lost", "loss",
        "ratio"), file=out)
    result = []
    for pps in loads:
        r = rows[pps]
        (vs, vg), (os_, og) = r["v2uzurd"], r["ovs"]
        v_pps, o_pps = vg / seconds, og / seconds
        ratio = v_pps / o_pps if o_pps else float("inf")
        print("%9d | %9.0f %11.0f %8d %6.2f%% | %9.0f %11.0f %8d %6.2f%% | %5.2fx" % (
            pps, vs / seconds, v_pps, vs - vg, 100.0 * (vs - vg) / max(vs, 1),
            os_ / seconds, o_pps, os_ - og, 100.0 * (os_ - og) / max(os_, 1), ratio), file=out)
        result.append(dict(offered=pps, v2uzurd_sent=vs, v2uzurd_received=vg,
                           ovs_sent=os_, ovs_received=og, ratio=ratio))
    print("(asked: the load asked of the generators; sent: what they managed; ratio: packets "
          "per second delivered by v2uzurd / by Open vSwitch; lost = sent - received at the "
          "sink)", file=out)
    return result


def ovs_version():
    try:
        return sh("ovs-vswitchd", "--version").split()[-1]
    except Exception:
        return "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--loads", default="20000,50000,100000,200000")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--workers", type=int, default=0)
    ap.add_argument("--clients", type=int, default=256)
    ap.add_argument("--size", type=int, default=128)
    ap.add_argument("--generators", type=int, default=2, help="sender processes")
    ap.add_argument("--quick", action="store_true", help="one light load, one second")
    a = ap.parse_args()
    why = netns_lab.missing() or netns_lab.ovs_missing()
    if why:
        sys.exit("side-by-side: " + why)
    if a.quick:
        a.loads, a.seconds = "5000", 1.0
    run([int(x) for x in a.loads.split(",")], a.seconds, a.workers, a.clients, a.size,
        a.generators)


if __name__ == "__main__":
    main()

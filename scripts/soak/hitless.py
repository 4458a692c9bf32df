#!/usr/bin/python3
"""Hitless operation on real I/O: packets lost at 90 % of the measured
capacity while the configuration changes 100 times a second and while many
clients age out at once.

  scripts/soak/hitless.py [--duration SECONDS] [--workers W] [--clients N]
                          [--peers P] [--load FRACTION]
                          [--generators G] [--changes-per-second R]

With --peers P (10240 for the hotspot variant, with --clients 1048576) the
clients that age out come from P peer addresses (192.168.60.2 onwards), 1M
clients on 10k peers.

Namespaces and traffic of scripts/side-by-side.py: a generator sends GRE
through veth into v2uzurd (AF_PACKET host interfaces, the tunnel bridged
with a second host interface) and a sink counts what arrives. Steps:

  1. capacity: the generators send as fast as they can for a few seconds;
     what reaches the sink per second is the capacity C;
  2. baseline: the load L = FRACTION x C (0.9 by default) for a tenth of
     the duration, nothing else happening;
  3. churn: L while a CLI session sends R configuration changes a second
     (`v2uzur set-mss`, `v2uzur allow`, `v2uzur logging`, `v2uzur bind`),
     each of which stops the workers at the barrier: 45% of the duration;
  4. ageing, in cycles for the other 45%: N clients are learned (each sends
     once, repeated until the table holds them or --learn-seconds pass), then L
     from 256 other clients while `clock advance` puts all N past the client
     timeout, so that one cleanup forgets them all (with the workers running:
     the records are freed after every worker has passed a quiescent point).

Loss in each step = frames the generators sent - frames the sink received.
The goal is 0: no barrier may outlast what the rings absorb. Each step also
prints the longest barrier hold in it (`show threads barrier`, reset by
`clear threads barrier` before each step).
"""
import argparse
import importlib.util
import os
import random
import re
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import lab  # noqa: E402

module_file = importlib.util.spec_from_file_location("side_by_side",
                                              os.path.join(ROOT, "scripts", "side-by-side.py"))
sbs = importlib.util.module_from_spec(module_file)
module_file.loader.exec_module(sbs)

LEARN_BASE = 0x0100000000   # 02:01:00:00:00:00 onwards: the clients that age out
LIVE_BASE = 0x0040000000    # the 256 clients of the measured traffic


class Churn(threading.Thread):
    """An interactive v2uzurctl session fed `rate` configuration changes a
    second until stopped."""

    def __init__(self, d, rate, log_path):
        super().__init__(daemon=True)
        self.rate = rate
        self.sent = 0
        self.stop_flag = threading.Event()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([os.path.join(lab.BIN, "v2uzurctl"), "-s", d.cli],
                                     stdin=subprocess.PIPE, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def run(self):
        rnd = random.Random(7)
        start = self.started = time.time()
        while not self.stop_flag.is_set():
            due = int((time.time() - start) * self.rate)
            while self.sent < due:
                k = self.sent % 10
                if k < 6:
                    line = "v2uzur set-mss %d %s" % (rnd.randint(536, 1460),
                                                      rnd.choice(["to-peer", "from-peer", "both"]))
                elif k < 8:
                    line = "v2uzur logging %s" % rnd.choice(["enable", "disable"])
                elif k == 8:
                    line = "v2uzur allow ipv4 192.168.60.0/24"
                else:
                    line = "v2uzur bind interface host-t-lan"
                self.proc.stdin.write(line.encode() + b"\n")
                self.proc.stdin.flush()
                self.sent += 1
            time.sleep(0.002)
        self.seconds = time.time() - start

    def finish(self):
        self.stop_flag.set()
        self.join()
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.log.close()


def barrier_holds(d):
    """{caller: (syncs, longest hold in ms)} since the last `clear threads barrier`."""
    holds, seen = {}, False
    for line in d.ctl("show", "threads", "barrier").splitlines():
        if line.startswith("Barrier holder"):
            seen = True
            continue
        m = re.match(r"(\S+)\s+(\d+)\s+([\d.]+) ms", line) if seen else None
        if m:
            holds[m.group(1)] = (int(m.group(2)), float(m.group(3)))
    return holds


def holds_text(holds):
    if not holds:
        return "no barrier"
    name = max(holds, key=lambda k: holds[k][1])
    s = "longest barrier %.2f ms (%s)" % (holds[name][1], name)
    if "periodic_cleanup" in holds:
        s += ", periodic_cleanup %d syncs, longest %.2f ms" % holds["periodic_cleanup"]
    return s


def clients_now(d):
    m = re.search(r"Clients \(Current/Peak/Max\): (\d+)/", d.ctl("show", "v2uzur", "info"))
    return int(m.group(1)) if m else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--duration", type=float, default=600)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--clients", type=int, default=1 << 20)
    ap.add_argument("--peers", type=int, default=1,
                    help="peer addresses the clients that age out come from")
    ap.add_argument("--load", type=float, default=0.9,
                    help="the load, as a share of the measured capacity")
    ap.add_argument("--generators", type=int, default=3)
    ap.add_argument("--changes-per-second", type=float, default=100)
    ap.add_argument("--learn-seconds", type=float, default=150,
                    help="at most this long to learn the clients of one ageing cycle")
    a = ap.parse_args()
    why = sbs.netns_lab.missing()
    if why:
        sys.exit("hitless: " + why)
    # The bench's namespaces, veths and CPU split, for this run's threads.
    b = sbs.Bench(argparse.Namespace(workers=[a.workers], gen_threads=a.generators,
                                     peers=a.peers, clients=a.clients, rx_frames=0,
                                     seconds=3.0))
    L = b.lab
    gen = lambda pps, secs, n, base, once=False: [  # noqa: E731
        L.spawn(b.gen, [sbs.netns_lab.PY, sbs.netns_lab.TOOLS, "blast", "g0", mac, sbs.GEN_IP, sbs.TERM_IP,
                        pps / a.generators, secs, n, 128, hex(base + i * n if once else base)]
                + (["once", str(a.peers)] if once else []), "g%d" % i)
        for i in range(a.generators)]

    def run_load(pps, secs, during=None):
        d.ctl("clear", "threads", "barrier")
        before = sbs.link_packets(b.sink, "s0", "rx")
        procs = gen(pps, secs, 256, LIVE_BASE)
        if during:
            during()
        sent = 0
        for p in procs:
            p.wait(timeout=secs + 120)
            sent += int(L.output(p).split()[1])
            L.procs.remove(p)
        time.sleep(0.5)
        return sent, sbs.link_packets(b.sink, "s0", "rx") - before

    try:
        max_clients = min(max(a.clients + 1024, 128), 1048576)
        d = lab.Daemon(workers=a.workers, netns=b.term)
        L.daemon = d
        d.run("\n".join([
            "create host-interface name t-up",
            "set interface ip address host-t-up %s/24" % sbs.TERM_IP,
            "set interface state host-t-up up",
            "create host-interface name t-lan",
            "create v2uzur tunnel instance 0 client-timeout 60 max-clients %d max-peers %d"
            % (max_clients, min(max(a.peers + 16, 128), 131072)),
            "v2uzur allow ipv4 192.168.0.0/16",
            "set interface state v2uzur0 up",
            "create bridge-domain 10",
            "set interface l2 bridge v2uzur0 10",
            "set interface l2 bridge host-t-lan 10",
            "set interface state host-t-lan up"]) + "\n")
        mac = b.resolve()
        run_load(2000, 1.0)  # warm: the live clients learned
        sent, got = run_load(3e6, 3.0)
        capacity = got / 3.0
        load = capacity * a.load
        print("hitless: %d workers, AF_PACKET veth; capacity %.0f pps delivered (generators "
              "sent %.0f pps, %.2f%% lost); measuring at %.0f pps"
              % (a.workers, capacity, sent / 3.0, 100.0 * (sent - got) / max(sent, 1), load),
              flush=True)
        results = []

        secs = max(2.0, a.duration * 0.1)
        sent, got = run_load(load, secs)
        holds = holds_text(barrier_holds(d))
        results.append(("baseline", secs, sent, got, holds))
        print("  baseline %.0f s: sent %d, lost %d; %s" % (secs, sent, sent - got, holds),
              flush=True)

        secs = max(2.0, a.duration * 0.45)
        churn = Churn(d, a.changes_per_second, os.path.join(L.dir, "churn.log"))
        churn.start()
        sent, got = run_load(load, secs)
        churn.finish()
        holds = holds_text(barrier_holds(d))
        results.append(("churn", secs, sent, got, "%d changes (%.0f/s); %s"
                        % (churn.sent, churn.sent / churn.seconds, holds)))
        print("  churn %.0f s: sent %d, lost %d, %d changes; %s"
              % (secs, sent, sent - got, churn.sent, holds), flush=True)

        budget = max(4.0, a.duration * 0.45)
        t_end = time.time() + budget
        cycle = 0
        while time.time() < t_end or cycle == 0:
            cycle += 1
            t0 = time.time()
            have = clients_now(d)
            while have < a.clients and time.time() - t0 < a.learn_seconds:
                for p in gen(0, 0, a.clients // a.generators, LEARN_BASE, once=True):
                    p.wait(timeout=600)
                    L.procs.remove(p)
                time.sleep(0.5)
                have = clients_now(d)
            learn_s = time.time() - t0
            secs = 4.0

            def age():
                time.sleep(secs / 3)
                d.ctl("clock", "advance", "61")

            sent, got = run_load(load, secs, during=age)
            holds = holds_text(barrier_holds(d))
            after = clients_now(d)
            results.append(("ageing", secs, sent, got, "%d clients learned in %.1f s aged out "
                            "(%d left after); %s" % (have, learn_s, after, holds)))
            print("  ageing cycle %d: %d clients learned in %.1f s, aged out; %.0f s at load: "
                  "sent %d, lost %d; %d clients after; %s"
                  % (cycle, have, learn_s, secs, sent, sent - got, after, holds), flush=True)

        print("hitless summary (loss at %.0f pps, %.0f%% of the measured capacity):"
              % (load, 100 * a.load))
        for name, secs, sent, got, what in results:
            print("  %-8s %6.0f s  sent %10d  lost %8d (%.4f%%)  %s"
                  % (name, secs, sent, sent - got, 100.0 * (sent - got) / max(sent, 1), what))
        print("  show errors:\n" + d.ctl("show", "errors"))
        print("  show interface rx-placement:\n" + d.ctl("show", "interface", "rx-placement"))
        print("  show hardware-interfaces host-t-up:\n" +
              d.ctl("show", "hardware-interfaces", "host-t-up"))
    finally:
        b.close()


if __name__ == "__main__":
    main()

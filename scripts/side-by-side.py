#!/usr/bin/python3
"""GRE termination by v2uzurd and by Open vSwitch, side by side, at the layout's limit.

Three namespaces: a generator (`gen`, veth g0) whose PEERS addresses send
Ethernet-in-GRE from CLIENTS inner clients to the terminator (`term`, veths
t-up and t-lan), which bridges the tunnel with the sink (`sink`, veth s0).
Forward: GRE from the peers to the sink. Reverse: the sink sends to every
learned client, the terminator encapsulates to each client's peer. Frames
come from a C generator (scripts/side-by-side-gen.c, sendmmsg, several
pinned threads) that out-runs the terminators; what arrives is read from the
receiving veth's kernel counters.

Rows, on the same veths and CPUs, one after another and alternating per round:
  v2uzurd          AF_PACKET host interfaces, W workers, each interface with W
                   receive queues (PACKET_FANOUT), threads pinned (cpu section),
                   each packet decapsulated on the worker that received it
                   (--handoff rx-queue, as Open vSwitch's PMDs work)
  v2uzurd-afxdp    the same daemon on DPDK net_af_xdp ports (the port type of
                   Open vSwitch's row below); DPDK opens one queue of a veth
                   only, so this row needs --veth-queues 1
  ovs-afxdp        Open vSwitch userspace datapath, AF_XDP ports (type=afxdp),
                   W PMD threads (pmd-cpu-mask), one gre port per peer
  ovs-system       the same with `system` (AF_PACKET, no PMD) ports
  linux-bridge     a plain Linux bridge between the same veths, no GRE: the
                   kernel's own bound of the layout
For each row, direction and inner frame size: the zero-loss rate (binary
search, TRIALS trials per step, a step passes when every trial delivers all
that was asked), the full speed (the generator at its maximum, median and
range of TRIALS trials), and the terminator's user-space CPU time per packet
at full speed: perf's cpu-clock samples of all its threads that land in user
space, in the middle 60 % of each full-speed trial (neither the start nor the
idle tail, where PMDs spin and workers sleep, is in it; the kernel's copies
on veth are not either). Prints a table and writes a plot (--plot).

The generator's and the sink's kernels take what arrives as their own and
drop it without an answer: veth delivers on the sending CPU, so their
receive path runs on the terminator's threads and must stay short.
Everything made (namespaces, veths, the daemons, Open vSwitch's bridges,
named with --name-prefix) is removed on every exit: a failed set-up,
Ctrl-C, TERM and HUP included.

  scripts/side-by-side.py [--workers 1,2] [--sizes 64,1400] [--directions fwd,rev]
      [--systems v2uzurd,v2uzurd-afxdp,ovs-afxdp,ovs-system,linux-bridge] [--peers 64]
      [--clients 4096] [--seconds 1] [--trials 3] [--steps 5] [--rounds 1]
      [--gen-threads 4] [--rx-frames N] [--veth-queues N] [--xdp-busy-budget N]
      [--handoff rx-queue|flow|default] [--cost perf|ticks] [--perf-dir DIR]
      [--name-prefix P] [--plot FILE]
      [--json FILE] [--quick]

Needs root, Open vSwitch (Debian's), gcc and (for the cost column) perf. The
figures are those of a shared machine: the load average is printed with
them; repeat (--rounds) before reading much into a few percent.
"""
import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import lab  # noqa: E402
import netns_lab  # noqa: E402
from netns_lab import Ovs, sh  # noqa: E402
from netns_tools import inet_checksum, mac_bytes  # noqa: E402

TERM_IP = "192.168.60.1"
PEER_NET = "192.168.60"
PEER_BASE = 10
GEN_IP = PEER_NET + ".2"
LAN_IP = "10.9.0.1"
SYSTEMS = ("v2uzurd", "v2uzurd-afxdp", "ovs-afxdp", "ovs-system", "linux-bridge")
DEFAULT_SYSTEMS = ("v2uzurd", "ovs-afxdp", "ovs-system", "linux-bridge")


def ip4(src, dst, proto, payload, ident=0):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0, 64, proto, 0,
                    bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
    return h[:10] + struct.pack("!H", inet_checksum(h)) + h[12:] + payload


def client_mac(i):
    return "02:c0:%02x:%02x:%02x:%02x" % ((i >> 24) & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff,
                                          i & 0xff)


def client_ip(i):
    return "10.8.%d.%d" % ((i >> 8) & 0xff, i & 0xff)


def inner_frame(dst, src, ip_src, ip_dst, sport, size):
    """Ethernet/IPv4/UDP of `size` bytes (no FCS), at least 60."""
    size = max(size, 60)
    udp_len = size - 14 - 20
    udp = struct.pack("!HHHH", sport, 9, udp_len, 0) + b"\x5a" * (udp_len - 8)
    return mac_bytes(dst) + mac_bytes(src) + b"\x08\x00" + ip4(ip_src, ip_dst, 17, udp)


def write_frames(path, frames):
    with open(path, "wb") as f:
        for fr in frames:
            f.write(struct.pack("!H", len(fr)) + fr)


def link_packets(ns, ifname, direction):
    j = json.loads(sh("ip", "-n", ns, "-s", "-j", "link", "show", "dev", ifname))
    return j[0]["stats64"][direction]["packets"]


def proc_user_sys_ticks(pid):
    """User and system clock ticks of a process (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


class TickMeter:
    """CPU seconds of a process between two moments from its clock ticks
    (10 ms each: coarse for a short window)."""

    def __init__(self, pid, _tmp):
        self.pid = pid
        self.marks = {}

    def now(self):
        t = time.clock_gettime(time.CLOCK_MONOTONIC)
        self.marks[t] = proc_user_sys_ticks(self.pid)
        return t

    def between(self, t0, t1):
        hz = os.sysconf("SC_CLK_TCK")
        (u0, s0), (u1, s1) = self.marks[t0], self.marks[t1]
        return (u1 - u0) / hz, (s1 - s0) / hz

    def close(self):
        pass


class PerfMeter:
    """CPU seconds of a process between two moments from perf's cpu-clock
    samples (a software timer, so no PMU is needed): samples whose address
    is in user space are user time. Exact to a sample period per thread,
    where the process's tick counts are not; the samples also say where the
    time went (--perf-dir keeps them)."""
    PERIOD_NS = 100000

    def __init__(self, pid, tmp):
        fd, self.path = tempfile.mkstemp(prefix="perf.", suffix=".data", dir=tmp)
        os.close(fd)
        self.proc = subprocess.Popen(
            ["perf", "record", "-q", "-e", "cpu-clock", "-c", str(self.PERIOD_NS),
             "--clockid", "CLOCK_MONOTONIC", "-p", str(pid), "-o", self.path],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.stopped = False

    def now(self):
        return time.clock_gettime(time.CLOCK_MONOTONIC)

    def _stop(self):
        if not self.stopped:
            self.stopped = True
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def between(self, t0, t1):
        self._stop()
        out = subprocess.run(["perf", "script", "-i", self.path, "-F", "time,ip"],
                             capture_output=True, text=True).stdout
        user = kernel = 0
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            try:
                t, ip = float(parts[0].rstrip(":")), int(parts[1], 16)
            except ValueError:
                continue
            if t0 <= t < t1:
                if ip >= 1 << 63:
                    kernel += 1
                else:
                    user += 1
        if user + kernel == 0:  # perf could not attach: no figure rather than zero
            return None, None
        return user * self.PERIOD_NS * 1e-9, kernel * self.PERIOD_NS * 1e-9

    def keep(self, where):
        os.makedirs(where, exist_ok=True)
        dst = os.path.join(where, os.path.basename(self.path))
        shutil.copy(self.path, dst)
        return dst

    def close(self):
        self._stop()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def build_gen(tmp):
    exe = os.path.join(tmp, "side-by-side-gen")
    subprocess.run(["gcc", "-O2", "-pthread", "-o", exe,
                    os.path.join(ROOT, "scripts", "side-by-side-gen.c")], check=True)
    return exe


class Bench:
    """The namespaces, veths and generator of the layout, and one terminator
    at a time on them. Whatever it creates (namespaces, veths, bridges, the
    terminator's and Open vSwitch's processes, files) is removed by close(),
    which also runs when the set-up itself fails."""

    def __init__(self, a):
        self.a = a
        self.system = None
        self.daemon = self.ovs = None
        self.proc_pid = None
        self.tmp = None
        self.lab = netns_lab.Lab()
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        a, L = self.a, self.lab
        self.tmp = tempfile.mkdtemp(prefix="side-by-side.")
        self.gen_exe = build_gen(self.tmp)
        self.gen, self.term, self.sink = L.ns("gen"), L.ns("term"), L.ns("sink")
        for ns in (self.gen, self.term, self.sink):
            sh("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", ns=ns)
            sh("sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1", ns=ns)
        self.veth(self.gen, "g0", self.term, "t-up")
        self.veth(self.term, "t-lan", self.sink, "s0")
        # The peers' addresses are not the generator kernel's own (it would
        # answer GRE with ICMP); the terminators know their MAC statically.
        L.addr(self.gen, "g0", GEN_IP + "/24")
        # What arrives at the generator and the sink is only counted: their
        # kernels take it as their own (a cached local route) and drop it,
        # sending no errors back, rather than building a route per frame to
        # answer it with an error. The veth delivers it on the sending CPU,
        # so this is work the terminators' threads would otherwise do for
        # the sink.
        L.addr(self.sink, "s0", LAN_IP + "/24")
        for ns in (self.gen, self.sink):
            for key in ("icmp_msgs_per_sec", "icmp_msgs_burst"):
                sh("sysctl", "-qw", "net.ipv4.%s=0" % key, ns=ns)
        for p in self.peer_ips():
            sh("ip", "-n", self.gen, "route", "add", "local", p, "dev", "g0", "table", "local")
        self.gen_mac = self.lab.mac(self.gen, "g0")
        self.sink_mac = self.lab.mac(self.sink, "s0")
        # Pinning: the terminator's main thread and its workers (or PMDs)
        # first, the generator's threads on CPUs of their own after them.
        cpus = sorted(os.sched_getaffinity(0))
        terminator = 1 + max(a.workers)
        if len(cpus) < terminator:
            raise SystemExit("side-by-side: needs %d CPUs for the terminator, has %d" %
                             (terminator, len(cpus)))
        self.main_cpu = cpus[0]
        self.worker_cpus = cpus[1:terminator]
        if len(cpus) >= terminator + a.gen_threads:
            self.gen_cpus = cpus[-a.gen_threads:]
        else:
            # A small machine: the generator shares the terminator's CPUs, so
            # the run checks the set-up, and its rates say little.
            print("side-by-side: %d CPUs for %d terminator and %d generator threads: the"
                  " generator shares CPUs, rates are not comparable" %
                  (len(cpus), terminator, a.gen_threads), file=sys.stderr)
            self.gen_cpus = [cpus[(terminator + i) % len(cpus)] for i in range(a.gen_threads)]

    def name(self, what):
        """A bridge or port name of this run's (--name-prefix)."""
        return "%s-%s" % (self.a.name_prefix, what)

    def peer_ips(self):
        return ["%s.%d" % (PEER_NET, PEER_BASE + i) for i in range(self.a.peers)]

    def veth(self, a_ns, a_if, b_ns, b_if):
        # As many queues as the most threads asked (--veth-queues): an
        # AF_XDP port serves every queue of its veth (a frame on a queue
        # without a socket is lost).
        queues = self.a.veth_queues
        sh("ip", "-n", a_ns, "link", "add", "name", a_if, "numtxqueues", queues, "numrxqueues",
           queues, "type", "veth", "peer", "name", b_if, "netns", b_ns, "numtxqueues", queues,
           "numrxqueues", queues)
        for ns, ifname in ((a_ns, a_if), (b_ns, b_if)):
            self.lab.no_offloads(ns, ifname)
            sh("ip", "-n", ns, "link", "set", "dev", ifname, "up")

    def close(self):
        """Removes everything, also after a failed or interrupted set-up; a
        second Ctrl-C or a TERM while it runs waits until it is done."""
        blocked = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        old = signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
        try:
            try:
                if self.system:
                    self.stop()
            finally:
                self.lab.close()
                if self.tmp:
                    shutil.rmtree(self.tmp, ignore_errors=True)
                    self.tmp = None
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)

    # -- frames --------------------------------------------------------------
    def frames(self, direction, size, term_mac):
        """The generator's frames for a direction: (namespace, interface,
        frames file, where they arrive)."""
        a = self.a
        path = os.path.join(self.tmp, "%s-%d.frames" % (direction, size))
        out = []
        for i in range(a.clients):
            peer = "%s.%d" % (PEER_NET, PEER_BASE + i % a.peers)
            if direction == "fwd":
                inner = inner_frame(self.sink_mac, client_mac(i), client_ip(i), LAN_IP,
                                    1024 + i % 4096, size)
                gre = struct.pack("!HH", 0, 0x6558) + inner
                out.append(mac_bytes(term_mac) + mac_bytes(self.gen_mac) + b"\x08\x00" +
                           ip4(peer, TERM_IP, 47, gre, ident=i & 0xffff))
            else:
                out.append(inner_frame(client_mac(i), self.sink_mac, LAN_IP, client_ip(i),
                                       1024 + i % 4096, size))
        write_frames(path, out)
        if direction == "fwd":
            return self.gen, "g0", path, (self.sink, "s0")
        return self.sink, "s0", path, (self.gen, "g0")

    def gen_argv(self, ns, ifname, path, pps, seconds):
        return ["ip", "netns", "exec", ns, self.gen_exe, ifname, path, str(int(pps)),
                str(seconds), str(self.a.gen_threads), ",".join(map(str, self.gen_cpus))]

    def blast(self, ns, ifname, path, pps, seconds, during=None):
        """Runs the generator; `during()` is called once it sends, and its
        result returned beside (sent, refused)."""
        p = subprocess.Popen(self.gen_argv(ns, ifname, path, pps, seconds),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            seen = None
            if during:
                for line in p.stdout:
                    if line.startswith("START"):
                        seen = during()
                        break
            out, _ = p.communicate(timeout=seconds + 60)
        except BaseException:
            p.kill()
            p.wait()
            raise
        if p.returncode != 0 or "SENT" not in out:
            raise RuntimeError("generator: %s" % out)
        sent = int(out.split("SENT")[1].split()[0])
        refused = int(out.split("REFUSED")[1].split()[0])
        return sent, refused, seen

    # -- the systems -----------------------------------------------------------
    def resolve(self):
        """The terminator's MAC as the generator's kernel resolves it."""
        sh("ip", "-n", self.gen, "neigh", "flush", "dev", "g0")
        _, got = self.lab.ping(self.gen, TERM_IP, count=3)
        if got == 0:
            raise RuntimeError("the terminator does not answer at %s" % TERM_IP)
        for n in json.loads(sh("ip", "-n", self.gen, "-j", "neigh", "show", TERM_IP)):
            if n.get("lladdr"):
                return n["lladdr"]
        raise RuntimeError("no neighbour entry for %s" % TERM_IP)

    def start(self, system, workers):
        """Starts a terminator; every piece is kept as it is made, so that
        stop() removes it whatever fails later."""
        self.system = system
        cpus_w = ",".join(map(str, self.worker_cpus[:workers]))
        if system.startswith("v2uzurd"):
            startup = "cpu { main-core %d corelist-workers %s }" % (self.main_cpu, cpus_w)
            if system == "v2uzurd-afxdp":
                # DPDK's net_af_xdp on the same veths, a socket on every
                # queue of each (as Open vSwitch's ports), rings as deep as
                # the host interfaces' and no preferred busy polling (on
                # veth it only turns empty polls into system calls).
                queues = self.a.veth_queues
                desc = self.a.rx_frames or 8192
                startup += " buffers { buffers-per-numa %d } dpdk { no-huge socket-mem 512 " \
                    "log-level warning" % (4 * queues * desc + 8192)
                for i, (ifname, name) in enumerate((("t-up", "xdp-up"), ("t-lan", "xdp-lan"))):
                    startup += (" vdev net_af_xdp%d,iface=%s,queue_count=%d,busy_budget=%d { name %s "
                                "num-rx-queues %d num-rx-desc %d }" % (
                                    i, ifname, queues, self.a.xdp_busy_budget, name, queues, desc))
                startup += " }"
                up, lan, create = "xdp-up", "xdp-lan", []
            else:
                q = "num-rx-queues %d" % workers
                if self.a.rx_frames:
                    q += " rx-frames %d" % self.a.rx_frames
                up, lan = "host-t-up", "host-t-lan"
                create = ["create host-interface name t-up " + q,
                          "create host-interface name t-lan " + q]
            self.daemon = lab.Daemon(workers=workers, netns=self.term, extra_startup=startup)
            self.proc_pid = self.daemon.proc.pid
            if system == "v2uzurd-afxdp" and up not in self.daemon.ctl("show", "interface"):
                why = [line for line in self.daemon.daemon_log().splitlines()
                       if "xdp" in line.lower()]
                raise RuntimeError("no net_af_xdp port: " + " / ".join(why[-3:]))
            handoff = (["set v2uzur handoff %s" % self.a.handoff]
                       if self.a.handoff != "default" else [])
            self.daemon.run("\n".join(create + handoff + [
                "set interface ip address %s %s/24" % (up, TERM_IP),
                "set interface state %s up" % up,
                "create v2uzur tunnel instance 0 max-clients %d" % max(65536, self.a.clients),
                "v2uzur allow ipv4 %s.0/24" % PEER_NET,
                "set interface state v2uzur0 up",
                "create bridge-domain 10",
                "set interface l2 bridge v2uzur0 10",
                "set interface l2 bridge %s 10" % lan,
                "set interface state %s up" % lan] +
                ["set ip neighbor %s %s %s static" % (up, p, self.gen_mac)
                 for p in self.peer_ips()]) + "\n")
            return self.resolve()
        if system.startswith("ovs"):
            phy, cli = self.name("phy"), self.name("c")
            self.ovs = o = Ovs(self.lab, self.term)
            vswitchd = o.procs[1].pid
            self.proc_pid = vswitchd
            subprocess.run(["taskset", "-p", "-c", str(self.main_cpu), str(vswitchd)],
                           capture_output=True)
            mask = sum(1 << c for c in self.worker_cpus[:workers])
            o.vsctl("set", "Open_vSwitch", ".", "other_config:pmd-cpu-mask=%x" % mask)
            port = ["type=afxdp", "options:n_rxq=%d" % self.a.veth_queues] if system == "ovs-afxdp" else []
            o.vsctl("add-br", phy, "--", "set", "bridge", phy, "datapath_type=netdev")
            o.vsctl("add-port", phy, "t-up", *(["--", "set", "interface", "t-up"] + port
                                               if port else []))
            self.lab.no_offloads(self.term, phy)
            sh("ip", "-n", self.term, "addr", "add", TERM_IP + "/24", "dev", phy)
            sh("ip", "-n", self.term, "link", "set", "dev", phy, "up")
            for attempt in range(50):  # once Open vSwitch has seen the bridge's address
                try:
                    o.appctl("ovs/route/add", PEER_NET + ".0/24", phy)
                    break
                except RuntimeError:
                    if attempt == 49:
                        raise
                    time.sleep(0.1)
            for p in self.peer_ips():
                o.appctl("tnl/neigh/set", phy, p, self.gen_mac)
            o.vsctl("add-br", cli, "--", "set", "bridge", cli, "datapath_type=netdev")
            cmd = []
            for i in range(self.a.peers):
                gre = self.name("gre%d" % i)
                cmd += ["--", "add-port", cli, gre, "--", "set", "interface", gre, "type=gre",
                        "options:remote_ip=%s.%d" % (PEER_NET, PEER_BASE + i)]
            o.vsctl(*cmd)
            o.vsctl("add-port", cli, "t-lan", *(["--", "set", "interface", "t-lan"] + port
                                                if port else []))
            time.sleep(1)
            return self.resolve()
        # A Linux bridge between the two veths: no GRE, no process of its own.
        br = self.name("br")
        sh("ip", "-n", self.term, "link", "add", br, "type", "bridge", "ageing_time", 30000)
        for ifname in ("t-up", "t-lan"):
            sh("ip", "-n", self.term, "link", "set", ifname, "master", br)
        sh("ip", "-n", self.term, "link", "set", br, "up")
        self.proc_pid = None
        return self.sink_mac

    def stop(self):
        """Stops the running terminator and removes what it made, also when
        its start failed half way."""
        system, self.system = self.system, None
        self.proc_pid = None
        try:
            if system and system.startswith("v2uzurd") and self.daemon:
                self.daemon.stop()
            elif system and system.startswith("ovs") and self.ovs:
                self.ovs.stop()
                shutil.rmtree(self.ovs.dir, ignore_errors=True)
        finally:
            self.daemon = self.ovs = None
            # Open vSwitch's internal (tap) ports outlive it; the Linux bridge
            # lets the veths go.
            names = ("phy", "c") if system and system.startswith("ovs") else ("br",)
            for what in names:
                sh("ip", "-n", self.term, "link", "del", self.name(what), check=False)

    def supported(self, system):
        """Why a system cannot run here, or None."""
        if system.startswith("ovs"):
            why = netns_lab.ovs_missing()
            if why:
                return why
        if system == "ovs-afxdp":
            r = subprocess.run(["ovs-vswitchd", "--version"], capture_output=True, text=True)
            if r.returncode != 0:
                return "no ovs-vswitchd"
        if system == "v2uzurd-afxdp" and self.a.veth_queues > 1:
            # DPDK's driver takes several queues only from a device with
            # combined channels; a veth has separate rx and tx ones.
            return ("net_af_xdp opens one queue of a veth only (veths have no combined "
                    "channels): run it with --veth-queues 1")
        return None

    # -- one cell ----------------------------------------------------------------
    def warm(self, term_mac):
        """Clients and the sink learned, peers resolved, in both directions."""
        for direction in ("fwd", "rev"):
            ns, ifname, path, _ = self.frames(direction, 64, term_mac)
            for _ in range(2):
                self.blast(ns, ifname, path, 20000, max(0.3, self.a.clients / 20000.0))
                time.sleep(0.5)

    def trial(self, ns, ifname, path, at, pps, cost=False):
        """One run of the generator: what it asked and what arrived. With
        `cost`, also the terminator's user-space (and kernel) CPU seconds
        and the packets that arrived in a window in the middle of the run,
        so that neither the start nor the idle tail is in it."""
        before = link_packets(at[0], at[1], "rx")
        meter = None
        if cost and self.proc_pid:
            meter = (PerfMeter if self.a.cost == "perf" else TickMeter)(self.proc_pid, self.tmp)

        def window():
            time.sleep(self.a.seconds * 0.2)
            t0, r0 = meter.now(), link_packets(at[0], at[1], "rx")
            time.sleep(self.a.seconds * 0.6)
            t1, r1 = meter.now(), link_packets(at[0], at[1], "rx")
            return t0, t1, r1 - r0

        try:
            sent, refused, seen = self.blast(ns, ifname, path, pps, self.a.seconds,
                                             during=window if meter else None)
            time.sleep(0.2)  # what is still in the rings and queues arrives
            got = link_packets(at[0], at[1], "rx") - before
            t = dict(asked=sent + refused, sent=sent, got=got)
            if meter:
                t0, t1, t["window_packets"] = seen
                t["user"], t["sys"] = meter.between(t0, t1)
                if self.a.perf_dir and isinstance(meter, PerfMeter):
                    t["perf_data"] = meter.keep(self.a.perf_dir)
            return t
        finally:
            if meter:
                meter.close()

    def cell(self, direction, size, term_mac):
        a = self.a
        ns, ifname, path, at = self.frames(direction, size, term_mac)
        full = [self.trial(ns, ifname, path, at, 0, cost=True) for _ in range(a.trials)]
        rates = sorted(t["got"] / a.seconds for t in full)
        full_pps = rates[len(rates) // 2]
        user_ns = sys_ns = None
        if self.proc_pid:
            window = sum(t["window_packets"] for t in full)
            if window and all(t["user"] is not None for t in full):
                user_ns = 1e9 * sum(t["user"] for t in full) / window
                sys_ns = 1e9 * sum(t["sys"] for t in full) / window
        # Zero loss: every trial of a step delivers all it asked for.
        lo, hi = 0.0, full_pps * 1.02
        rate = full_pps
        for _ in range(a.steps):
            trials = [self.trial(ns, ifname, path, at, rate) for _ in range(a.trials)]
            ok = all(t["got"] >= t["asked"] * (1 - a.tolerance) and t["asked"] > 0
                     for t in trials)
            if ok:
                lo = rate
            else:
                hi = rate
            rate = (lo + hi) / 2
        return dict(zero_loss=lo, full=full_pps, full_range=(rates[0], rates[-1]),
                    user_ns=user_ns, sys_ns=sys_ns,
                    gen_full=max(t["asked"] for t in full) / a.seconds,
                    perf_data=[t.get("perf_data") for t in full if t.get("perf_data")])


def fmt_ns(x):
    return "-" if x is None else "%.0f" % x


def run(a, out=sys.stdout):
    b = Bench(a)
    results = []
    load = os.getloadavg()
    try:
        for r in range(a.rounds):
            for w in a.workers:
                systems = [s for s in a.systems if not (s in ("linux-bridge", "ovs-system") and
                                                        w != a.workers[0])]
                systems = systems[r % len(systems):] + systems[:r % len(systems)]
                for system in systems:
                    why = b.supported(system)
                    if why:
                        print("# %s skipped: %s" % (system, why), file=out, flush=True)
                        continue
                    try:
                        term_mac = b.start(system, w)
                    except Exception as e:  # noqa: BLE001 - a system that cannot run is a row note
                        print("# %s with %d threads did not start: %s" % (system, w, e),
                              file=out, flush=True)
                        if b.system:
                            b.stop()
                        continue
                    b.warm(term_mac)
                    for direction in a.directions:
                        for size in a.sizes:
                            c = b.cell(direction, size, term_mac)
                            c.update(system=system, workers=w, direction=direction, size=size,
                                     round=r)
                            results.append(c)
                            print("# %-12s w=%d %s %4dB: zero-loss %.0f, full %.0f pps, "
                                  "user %s / kernel %s ns per packet" % (
                                      system, w, direction, size, c["zero_loss"], c["full"],
                                      fmt_ns(c["user_ns"]), fmt_ns(c["sys_ns"])),
                                  file=out, flush=True)
                    b.stop()
    finally:
        b.close()
    table(a, results, load, os.getloadavg(), out)
    if a.plot:
        plot(a, results)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)
    return results


def table(a, results, load0, load1, out):
    print("\nGRE termination into a bridge: %d peers, %d clients, %.1f s trials, %d trials per "
          "step, %d search steps, %d round(s); terminator main thread on CPU %s, generator %d "
          "threads; load average %.1f before, %.1f after (%d CPUs)" % (
              a.peers, a.clients, a.seconds, a.trials, a.steps, a.rounds,
              sorted(os.sched_getaffinity(0))[0], a.gen_threads, load0[0], load1[0],
              os.cpu_count()), file=out)
    cells = [(d, s) for d in a.directions for s in a.sizes]
    head = "%-14s %3s" % ("system", "thr")
    for d, s in cells:
        head += " | %-28s" % ("%s %dB: zero/full kpps, ns/pkt" % (d, s))
    print(head, file=out)
    rows = {}
    for c in results:
        rows.setdefault((c["system"], c["workers"]), {}).setdefault((c["direction"], c["size"]),
                                                                     []).append(c)
    for (system, w), by_cell in rows.items():
        line = "%-14s %3d" % (system, w)
        for key in cells:
            cs = by_cell.get(key)
            if not cs:
                line += " | %-28s" % "-"
                continue
            z = "/".join("%.0f" % (c["zero_loss"] / 1e3) for c in cs)
            f = "/".join("%.0f" % (c["full"] / 1e3) for c in cs)
            u = "/".join("%.0f" % c["user_ns"] if c["user_ns"] is not None else "-" for c in cs)
            line += " | %-28s" % ("%s / %s, %s" % (z, f, u))
        print(line, file=out)
    print("(zero: the highest rate of the search at which every trial delivered all it "
          "asked; full: median received rate with the generator at its maximum; ns/pkt: the "
          "terminator's user-space CPU time (all its threads, %s) per packet received, in the "
          "middle 60%% of the full-speed trials; values per round separated by /)" % (
              "perf cpu-clock samples" if a.cost == "perf" else "clock ticks"), file=out)


def plot(a, results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    cells = [(d, s) for d in a.directions for s in a.sizes]
    rows = sorted({(c["system"], c["workers"]) for c in results},
                  key=lambda r: (SYSTEMS.index(r[0]), r[1]))
    fig, axes = plt.subplots(1, len(cells), figsize=(4 * len(cells), 4), squeeze=False)
    for ax, (d, s) in zip(axes[0], cells):
        zero, full, labels = [], [], []
        for system, w in rows:
            cs = [c for c in results if (c["system"], c["workers"], c["direction"], c["size"]) ==
                  (system, w, d, s)]
            if not cs:
                continue
            labels.append("%s\n%d" % (system, w))
            zero.append(min(c["zero_loss"] for c in cs) / 1e3)
            full.append(max(c["full"] for c in cs) / 1e3)
        x = range(len(labels))
        ax.bar([i - 0.2 for i in x], zero, 0.4, label="zero-loss")
        ax.bar([i + 0.2 for i in x], full, 0.4, label="full speed")
        ax.set_xticks(list(x))
        ax.set_xticklabels(labels, fontsize=7)
        ax.set_title("%s, %d-byte inner frames" % (d, s))
        ax.set_ylabel("kpps")
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(a.plot)


def parse(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--workers", default="1,2", help="worker / PMD thread counts")
    ap.add_argument("--sizes", default="64,1400", help="inner frame sizes")
    ap.add_argument("--directions", default="fwd,rev")
    ap.add_argument("--systems", default=",".join(DEFAULT_SYSTEMS),
                    help="of %s" % ", ".join(SYSTEMS))
    ap.add_argument("--peers", type=int, default=64)
    ap.add_argument("--clients", type=int, default=4096)
    ap.add_argument("--seconds", type=float, default=1.0, help="per trial")
    ap.add_argument("--trials", type=int, default=3, help="per search step and at full speed")
    ap.add_argument("--steps", type=int, default=5, help="zero-loss search steps")
    ap.add_argument("--tolerance", type=float, default=0.0, help="loss a trial may have")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--gen-threads", type=int, default=4)
    ap.add_argument("--rx-frames", type=int, default=0,
                    help="v2uzurd's receive ring frames (descriptors for v2uzurd-afxdp) per "
                    "queue (0: its default; 8192 for v2uzurd-afxdp)")
    ap.add_argument("--handoff", choices=("flow", "rx-queue", "default"), default="rx-queue",
                    help="v2uzurd: where received GRE is decapsulated (set v2uzur handoff). "
                    "rx-queue (the default here): on the worker that received it, as Open "
                    "vSwitch's PMDs do; flow: spread by inner flow; default: the daemon's")
    ap.add_argument("--veth-queues", type=int, default=0,
                    help="queues of each veth (0: the most workers asked)")
    ap.add_argument("--xdp-busy-budget", type=int, default=0,
                    help="v2uzurd-afxdp: frames per preferred busy poll (0: none)")
    ap.add_argument("--name-prefix", default="sbs",
                    help="prefix of the bridge and port names (at most 6 characters)")
    ap.add_argument("--cost", choices=("perf", "ticks"), default=None,
                    help="how the terminators' user-space CPU time is measured (default: perf "
                    "where it is installed, else the process's clock ticks)")
    ap.add_argument("--perf-dir", default=None,
                    help="keep the perf samples of the full-speed trials here")
    ap.add_argument("--plot", default="side-by-side.png")
    ap.add_argument("--json", default=None)
    ap.add_argument("--quick", action="store_true",
                    help="1 worker, 64-byte frames, forward, v2uzurd and ovs-afxdp, short trials")
    a = ap.parse_args(argv)
    if a.quick:
        a.workers, a.sizes, a.directions = "1", "64", "fwd"
        a.systems, a.seconds, a.trials, a.steps = "v2uzurd,ovs-afxdp", 0.5, 1, 1
        a.peers, a.clients, a.gen_threads = 8, 256, 2
    if not (0 < len(a.name_prefix) <= 6 and a.name_prefix.replace("-", "").isalnum()):
        ap.error("--name-prefix: 1 to 6 letters, digits or '-'")
    if a.cost is None:
        a.cost = "perf" if shutil.which("perf") else "ticks"
    a.workers = [int(x) for x in str(a.workers).split(",")]
    a.sizes = [int(x) for x in str(a.sizes).split(",")]
    a.directions = str(a.directions).split(",")
    a.veth_queues = a.veth_queues or max(a.workers)
    a.systems = [s for s in str(a.systems).split(",") if s]
    for s in a.systems:
        if s not in SYSTEMS:
            ap.error("unknown system %s (%s)" % (s, ", ".join(SYSTEMS)))
    return a


def interrupted(signum, _frame):
    """TERM and HUP end a run like Ctrl-C: everything made is removed."""
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    a = parse()
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    why = netns_lab.missing() or (shutil.which("gcc") is None and "needs gcc")
    if why:
        sys.exit("side-by-side: " + why)
    run(a)


if __name__ == "__main__":
    main()

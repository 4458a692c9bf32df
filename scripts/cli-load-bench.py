#!/usr/bin/env python3
"""The CLI's responsiveness while clients pipeline large shows and never read.

The daemon learns CLIENTS clients (GRE from the packet generator); then
CONNECTIONS CLI connections each send PIPELINE `show v2uzur clients` at once
and never read a byte. Meanwhile a fresh connection asks `show version` every
50 ms: a v2uzurctl run, timed from its start to its exit. Reported per daemon
build: the latency of `show version` with no load (the baseline, same run),
under the load (median, 99th percentile, worst), the daemon's RSS before and
at its peak, and what one `show v2uzur clients` costs. With --baseline-build
the runs of the two builds alternate.

--procs spreads the connections over that many processes (default 1: one
program holding them all; CONNECTIONS: one program each).

usage: scripts/cli-load-bench.py [--build DIR] [--baseline-build DIR] [--rounds N]
       [--connections N] [--pipeline N] [--clients N] [--seconds S] [--procs N]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def request(line):
    b = line.encode()
    return struct.pack("!I", len(b)) + b


def recv_exact(s, n):
    chunks, got = [], 0
    while got < n:
        c = s.recv(min(n - got, 1 << 20))
        if not c:
            raise ConnectionError("connection lost")
        chunks.append(c)
        got += len(c)
    return b"".join(chunks)


def call(s, line):
    """Runs one command; (ok, output)."""
    s.sendall(request(line))
    (n,) = struct.unpack("!I", recv_exact(s, 4))
    body = recv_exact(s, n)
    (out_len,) = struct.unpack("!I", body[1:5])
    return body[0] == 0, body[5:5 + out_len].decode(errors="replace"), body[5 + out_len:].decode()


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def probe(build, cli):
    """Seconds `v2uzurctl show version` takes, or None when it fails."""
    t0 = time.perf_counter()
    r = subprocess.run([os.path.join(build, "bin", "v2uzurctl"), "-s", cli, "show", "version"],
                       capture_output=True, timeout=60)
    return time.perf_counter() - t0 if r.returncode == 0 else None


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Daemon:
    def __init__(self, build, workers):
        self.dir = tempfile.mkdtemp(prefix="v2uzur-cli-bench.")
        self.cli = os.path.join(self.dir, "cli.sock")
        api = os.path.join(self.dir, "api.sock")
        self.log = open(os.path.join(self.dir, "daemon.log"), "wb")
        argv = [os.path.join(build, "bin", "v2uzurd"),
                "unix", "{", "nodaemon", "cli-listen", self.cli, "}",
                "socksvr", "{", "socket-name", api, "}",
                "plugins", "{", "path", os.path.join(build, "lib", "plugins"), "}",
                "cpu", "{", "workers", str(workers), "}"]
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while not os.path.exists(self.cli):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("v2uzurd did not start")
            time.sleep(0.01)
        self.ctl = connect(self.cli)

    def run(self, line):
        ok, out, err = call(self.ctl, line)
        if not ok:
            raise RuntimeError("%s: %s" % (line, err))
        return out

    def stop(self):
        self.ctl.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def learn_clients(d, n):
    last = n - 1
    mac_hi = "02:00:00:00:%02x:%02x" % (last >> 8 & 0xff, last & 0xff)
    for line in ["create v2uzur tunnel instance 0 client-timeout 3600 max-clients %d" % max(
                     131072, n * 2),
                 "v2uzur allow ipv4 10.0.0.0/24",
                 "create packet-generator interface pg0",
                 "set interface state pg0 up",
                 "set interface ip address pg0 192.168.1.1/24",
                 # Repeated until every client is learned: a burst of new clients
                 # overflows the event queues.
                 "packet-generator new { name peers limit %d rate 20000 interface pg0 "
                 "node ip4-input data { GRE: 10.0.0.1 - 10.0.0.4 -> 192.168.1.1 GRE: teb "
                 "IP4: 02:00:00:00:00:00 - %s -> 02:ff:ff:ff:ff:fe "
                 "UDP: 172.16.0.1 -> 172.16.0.2 UDP: 1000 -> 2000 } }" % (20 * n, mac_hi),
                 "packet-generator enable-stream peers"]:
        d.run(line)
    want = "Clients (Current/Peak/Max): %d/" % n
    deadline = time.time() + 300
    while want not in d.run("show v2uzur info"):
        if time.time() > deadline:
            raise RuntimeError("clients not learned: " + d.run("show v2uzur info"))
        time.sleep(0.2)
    d.run("packet-generator disable-stream peers")


def hold_connections(path, n, pipeline, ready, stop):
    """Opens n connections, pipelines the shows on each, reads nothing."""
    conns = []
    burst = request("show v2uzur clients") * pipeline
    for _ in range(n):
        s = connect(path)
        s.setblocking(False)
        try:
            s.send(burst)
        except BlockingIOError:
            pass
        conns.append(s)
    os.write(ready, b"r")
    os.read(stop, 1)
    for s in conns:
        s.close()


def one_run(build, args):
    d = Daemon(build, args.workers)
    try:
        learn_clients(d, args.clients)
        # What one large show costs, read in full.
        s = connect(d.cli)
        t0 = time.perf_counter()
        _, out, _ = call(s, "show v2uzur clients")
        show_ms = (time.perf_counter() - t0) * 1e3
        s.close()
        base = [probe(build, d.cli) for _ in range(20)]
        base = [x for x in base if x is not None]
        rss0 = rss_mb(d.proc.pid)

        # The load: the connections over --procs processes.
        ready_r, ready_w = os.pipe()
        stop_r, stop_w = os.pipe()
        kids = []
        per = [args.connections // args.procs + (i < args.connections % args.procs)
               for i in range(args.procs)]
        for n in per:
            pid = os.fork()
            if pid == 0:
                try:
                    hold_connections(d.cli, n, args.pipeline, ready_w, stop_r)
                finally:
                    os._exit(0)
            kids.append(pid)
        for _ in kids:
            os.read(ready_r, 1)
        lat, refused, rss_peak, slow_at = [], 0, rss0, []
        t_start = time.time()
        t_end = t_start + args.seconds
        next_probe = time.time()
        while time.time() < t_end:
            rss_peak = max(rss_peak, rss_mb(d.proc.pid))
            if time.time() >= next_probe:
                x = probe(build, d.cli)
                if x is None:
                    refused += 1
                else:
                    lat.append(x)
                    if x > 0.1:
                        slow_at.append("%.0f ms at %.1f s" % (x * 1e3, time.time() - t_start))
                next_probe = time.time() + 0.05
            time.sleep(0.01)
        os.write(stop_w, b"s" * len(kids))
        for pid in kids:
            os.waitpid(pid, 0)
        for fd in (ready_r, ready_w, stop_r, stop_w):
            os.close(fd)
        cli_counters = d.run("show cli").splitlines()[-1]
        return {
            "show_ms": show_ms, "show_bytes": len(out),
            "base_med": statistics.median(base) * 1e3, "base_max": max(base) * 1e3,
            "med": statistics.median(lat) * 1e3 if lat else float("nan"),
            "p99": sorted(lat)[int(len(lat) * 0.99)] * 1e3 if lat else float("nan"),
            "max": max(lat) * 1e3 if lat else float("nan"),
            "probes": len(lat), "refused": refused,
            "slow": sum(1 for x in lat if x > 0.1),
            "rss0": rss0, "rss_peak": rss_peak, "counters": cli_counters,
            "slow_at": ", ".join(slow_at[:5]),
        }
    finally:
        d.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--build", default=os.path.join(root, "build", "release"))
    ap.add_argument("--baseline-build", help="a build of the previous code, run alternately")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--connections", type=int, default=250)
    ap.add_argument("--pipeline", type=int, default=5)
    ap.add_argument("--clients", type=int, default=20000)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--procs", type=int, default=1)
    ap.add_argument("--workers", type=int, default=2)
    args = ap.parse_args()
    builds = [("new", args.build)] + ([("old", args.baseline_build)] if args.baseline_build else [])
    print("load: %d connections x %d pipelined `show v2uzur clients` at %d clients, never read, "
          "from %d process(es); %d workers; machine load %s" % (
              args.connections, args.pipeline, args.clients, args.procs, args.workers,
              " ".join(open("/proc/loadavg").read().split()[:3])))
    print("%-4s %-5s %16s %14s %26s %14s %8s %14s" % (
        "run", "build", "show clients", "baseline ms", "loaded ms med/p99/max", ">100 ms/probes",
        "refused", "RSS MB before/peak"))
    for r in range(args.rounds):
        for name, build in builds:
            m = one_run(build, args)
            print("%-4d %-5s %6.1f ms %4.1f MB %6.2f/%6.2f %8.1f/%7.1f/%7.1f %7d/%-6d %8d %6.0f/%-7.0f" % (
                r + 1, name, m["show_ms"], m["show_bytes"] / 1e6, m["base_med"], m["base_max"],
                m["med"], m["p99"], m["max"], m["slow"], m["probes"], m["refused"], m["rss0"],
                m["rss_peak"]))
            print("     %s" % m["counters"])
            if m["slow_at"]:
                print("     over 100 ms: %s" % m["slow_at"])
            sys.stdout.flush()


if __name__ == "__main__":
    main()

"""The real v2uzurd on packet-generator interfaces, driven through v2uzurctl.

A Daemon runs in a private directory (its sockets, captures and replayed
pcaps live there) and is stopped with SIGTERM when the test ends. Traffic is
built with scapy, written to a pcap and replayed by a packet-generator
stream; what the host transmits on a pg interface is captured to a pcap and
read back with scapy (and, where a second opinion helps, tshark).
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from scapy.all import Ether, IP, GRE, rdpcap, wrpcap  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("V2UZUR_BUILD_DIR", os.path.join(ROOT, "build", "release"))
BIN = os.path.join(BUILD, "bin")
PLUGINS = os.path.join(BUILD, "lib", "plugins")

# The uplink towards the peers is pg0 (192.0.2.1/24); the LAN behind the
# host is pg1, bridged with the tunnel in bridge domain 10.
HOST_IP = "192.0.2.1"
PG0_MAC = "02:fe:00:00:00:00"
PG1_MAC = "02:fe:00:00:00:01"
ALLOWED = "192.0.2.0/28"


def peer_ip(i):
    return "192.0.2.%d" % (10 + i)


def peer_mac(i):
    return "02:00:00:00:10:%02x" % (10 + i)


def client_mac(peer, n):
    return "02:00:00:%02x:00:%02x" % (0x20 + peer, n)


def gre_from_peer(i, inner, src_ip=None, **ip_fields):
    """The outer packet that peer i sends to the host, as received on pg0."""
    return (Ether(src=peer_mac(i), dst=PG0_MAC) /
            IP(src=src_ip or peer_ip(i), dst=HOST_IP, **ip_fields) /
            GRE(proto=0x6558) / inner)


class Daemon:
    def __init__(self, workers=0, extra_startup="", netns=None):
        self.dir = tempfile.mkdtemp(prefix="v2uzur-e2e.")
        self.cli = os.path.join(self.dir, "cli.sock")
        self.api = os.path.join(self.dir, "api.sock")
        self.log = open(os.path.join(self.dir, "daemon.log"), "wb")
        self.streams = 0
        argv = [os.path.join(BIN, "v2uzurd"),
                "unix", "{", "nodaemon", "cli-listen", self.cli, "}",
                "socksvr", "{", "socket-name", self.api, "}",
                "plugins", "{", "path", PLUGINS, "}",
                "cpu", "{", "workers", str(workers), "}"] + extra_startup.split()
        if netns:  # `ip netns exec` execs the daemon: self.proc is v2uzurd itself
            argv = ["ip", "netns", "exec", netns] + argv
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + 20
            while not (os.path.exists(self.cli) and os.path.exists(self.api)):
                if self.proc.poll() is not None or time.time() > deadline:
                    raise RuntimeError("v2uzurd did not start:\n" + self.daemon_log())
                time.sleep(0.01)
        except BaseException:
            # A daemon that hangs in its start-up (or an interrupted wait)
            # is not left behind.
            self.stop()
            raise

    def daemon_log(self):
        self.log.flush()
        with open(os.path.join(self.dir, "daemon.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def ctl(self, *words, check=True):
        r = subprocess.run([os.path.join(BIN, "v2uzurctl"), "-s", self.cli, "-a", self.api] +
                           list(words), capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            raise RuntimeError("%s: %s%s" % (" ".join(words), r.stdout, r.stderr))
        return r.stdout

    def ctl_fail(self, *words):
        """The error text of a command that must fail."""
        r = subprocess.run([os.path.join(BIN, "v2uzurctl"), "-s", self.cli, "-a", self.api] +
                           list(words), capture_output=True, text=True, timeout=60)
        assert r.returncode != 0, "%s succeeded: %s" % (" ".join(words), r.stdout)
        return r.stderr

    def run(self, lines):
        """Runs CLI lines (a multi-line string) as one script."""
        path = os.path.join(self.dir, "script%d.cli" % self.streams)
        self.streams += 1
        with open(path, "w") as f:
            f.write(lines)
        return self.ctl("exec", path)

    # -- the standard lab ------------------------------------------------
    def setup_lab(self, n_peers=3, client_timeout=60, mss=None, uplink_mtu=None):
        script = [
            "create packet-generator interface pg0",
            "create packet-generator interface pg1",
            "set interface ip address pg0 %s/24" % HOST_IP,
            "set interface state pg0 up",
        ]
        if uplink_mtu:
            script.append("set interface mtu %d pg0" % uplink_mtu)
        for i in range(n_peers):
            script.append("set ip neighbor pg0 %s %s" % (peer_ip(i), peer_mac(i)))
        script += [
            "create v2uzur tunnel instance 0 client-timeout %d" % client_timeout,
            "v2uzur allow ipv4 %s" % ALLOWED,
            "set interface state v2uzur0 up",
            "create bridge-domain 10",
            "set interface l2 bridge v2uzur0 10",
            "set interface l2 bridge pg1 10",
            "set interface state pg1 up",
        ]
        for clause in (mss or []):
            script.append("v2uzur set-mss %s" % clause)
        self.run("\n".join(script) + "\n")
        self.capture_start()

    def capture_start(self):
        for pg in ("pg0", "pg1"):
            self.ctl("packet-generator", "capture", pg, "pcap", self.capture_path(pg))

    def capture_path(self, pg):
        return os.path.join(self.dir, "%s.pcap" % pg)

    def captured(self, pg):
        """What was transmitted on pg since capture_start (scapy packets)."""
        path = self.capture_path(pg)
        if not os.path.exists(path) or os.path.getsize(path) <= 24:
            return []
        return list(rdpcap(path))

    def send(self, pg, packets, wait=True):
        """Replays packets as received on pg and waits until they are through."""
        name = "s%d" % self.streams
        self.streams += 1
        path = os.path.join(self.dir, name + ".pcap")
        wrpcap(path, packets)
        self.ctl("packet-generator", "new", "{", "name", name, "limit", str(len(packets)),
                 "interface", pg, "node", "ethernet-input", "pcap", path, "}")
        self.ctl("packet-generator", "enable-stream", name)
        if wait:
            self.wait_stream(name)

    def wait_stream(self, name, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = self.ctl("show", "packet-generator")
            m = re.search(r"^\s*%s\s.*$" % re.escape(name), out, re.M)
            if m and "Yes" not in m.group(0) and "enabled" not in m.group(0):
                break
            time.sleep(0.02)
        time.sleep(0.15)  # frames through the graph, events applied

    def clients(self):
        """`show v2uzur clients` as a dict (mac, vlan) -> fields."""
        out = self.ctl("show", "v2uzur", "clients")
        res = {}
        pat = re.compile(
            r"\[\d+\] MAC: (\S+), VLAN (\d+)\n"
            r"\s+Last Seen: [\d.]+ seconds ago, RX: (\d+) packets, (\d+) bytes, "
            r"TX: (\d+) packets, (\d+) bytes\n"
            r"\s+Peer IPv4: (\S+), Local IPv4: (\S+)")
        for m in pat.finditer(out):
            res[(m.group(1), int(m.group(2)))] = dict(
                rx_packets=int(m.group(3)), rx_bytes=int(m.group(4)),
                tx_packets=int(m.group(5)), tx_bytes=int(m.group(6)),
                peer=m.group(7), local=m.group(8))
        return res

    def wait_clients(self, n, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            c = self.clients()
            if len(c) >= n:
                return c
            time.sleep(0.05)
        return self.clients()

    def error_count(self, node, reason):
        out = self.ctl("show", "errors")
        total = 0
        for line in out.splitlines():
            if node in line and reason in line:
                m = re.match(r"\s*(\d+)", line)
                if m:
                    total += int(m.group(1))
        return total


def tshark_fields(path, fields, display_filter=None):
    """One list of values per packet, dissected by tshark; a field that occurs
    more than once (outer and inner IPv4) gives its outermost value."""
    argv = ["tshark", "-n", "-r", path, "-o", "ip.check_checksum:TRUE", "-T", "fields"]
    for f in fields:
        argv += ["-e", f]
    if display_filter:
        argv += ["-Y", display_filter]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return [[v.split(",")[0] for v in line.split("\t")] for line in r.stdout.splitlines() if line]

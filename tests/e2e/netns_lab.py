"""Real traffic in network namespaces: veth pairs, the daemon on AF_PACKET
host interfaces (its uplink optionally a DPDK net_af_xdp vdev), GRE peers that are independent implementations (a scapy
GRE bridge, Open vSwitch's userspace datapath) and clients behind them.

Every namespace, process and run directory a Lab creates is removed by
Lab.close(), processes by their pid.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import lab

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "netns_tools.py")
PY = "/usr/bin/python3"

UPLINK_NET = "192.168.50"
V2UZUR_IP = UPLINK_NET + ".1"
LAN_HOST_IP = "10.9.0.1"
PORT = 5201
DPDK_UPLINK = "dpdk-up0"
# The routed topology: peers on their own subnet behind a Linux router
# namespace, which sits on the daemon's uplink subnet at ROUTER_IP.
FAR_NET = "198.18.7"
ROUTER_IP = UPLINK_NET + ".254"
ROUTER_FAR_IP = FAR_NET + ".254"


def missing():
    """Why the lab cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces, veth, AF_PACKET)"
    for tool in ("ip", "ethtool"):
        if not shutil.which(tool):
            return "needs %s (iproute2, ethtool)" % tool
    r = subprocess.run(["ip", "netns", "add", "v2uzur-probe-%d" % os.getpid()],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return "cannot create a network namespace: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", "v2uzur-probe-%d" % os.getpid()])
    return None


def ovs_missing():
    for tool in ("ovsdb-tool", "ovsdb-server", "ovs-vswitchd", "ovs-vsctl", "ovs-appctl"):
        if not shutil.which(tool):
            return "needs Open vSwitch (%s; Debian's openvswitch-switch, scripts/deps.sh)" % tool
    if not os.path.exists("/usr/share/openvswitch/vswitch.ovsschema"):
        return "needs Open vSwitch's schema (openvswitch-common)"
    return None


def sh(*argv, ns=None, check=True, timeout=30):
    argv = [str(a) for a in argv]
    if ns:
        argv = ["ip", "netns", "exec", ns] + argv
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s%s" % (" ".join(argv), r.stdout, r.stderr))
    return r.stdout


class Lab:
    def __init__(self):
        self.prefix = "v2l%d-" % os.getpid()
        self.namespaces = []
        self.procs = []
        self.dir = tempfile.mkdtemp(prefix="v2uzur-netns.")
        self.daemon = None
        self.ovs = None

    # -- plumbing ---------------------------------------------------------
    def ns(self, name):
        full = self.prefix + name
        sh("ip", "netns", "add", full)
        self.namespaces.append(full)
        sh("ip", "-n", full, "link", "set", "lo", "up")
        return full

    def veth(self, a_ns, a_if, b_ns, b_if, mtu=1500, offloads=False):
        """A veth pair, both ends up. Without offloads AF_PACKET sees every
        frame as it is on the wire; with them (Linux's defaults, plus GRO on
        a_if) it gets checksums left to offload and TSO/GRO frames."""
        sh("ip", "-n", a_ns, "link", "add", "name", a_if, "mtu", mtu, "type", "veth",
           "peer", "name", b_if, "netns", b_ns, "mtu", mtu)
        for ns, ifname in ((a_ns, a_if), (b_ns, b_if)):
            if not offloads:
                self.no_offloads(ns, ifname)
            sh("ip", "-n", ns, "link", "set", "dev", ifname, "up")
        if offloads:
            sh("ethtool", "-K", a_if, "gro", "on", ns=a_ns, check=False)

    def no_offloads(self, ns, ifname):
        sh("ethtool", "-K", ifname, "tx", "off", "rx", "off", "tso", "off", "gso", "off",
           "gro", "off", "sg", "off", ns=ns, check=False)

    def addr(self, ns, ifname, cidr):
        sh("ip", "-n", ns, "addr", "add", cidr, "dev", ifname)

    def spawn(self, ns, argv, name, ready=None, timeout=20):
        """A background program in ns, its output in the lab's directory;
        waits for `ready` in its output when given."""
        log = os.path.join(self.dir, name + ".log")
        f = open(log, "wb")
        p = subprocess.Popen(["ip", "netns", "exec", ns] + [str(a) for a in argv],
                             stdout=f, stderr=subprocess.STDOUT)
        p.log_path = log
        self.procs.append(p)
        if ready:
            deadline = time.time() + timeout
            while ready not in self.output(p):
                if p.poll() is not None or time.time() > deadline:
                    raise RuntimeError("%s did not start:\n%s" % (name, self.output(p)))
                time.sleep(0.02)
        return p

    def output(self, p):
        with open(p.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def close(self):
        if self.daemon:
            self.daemon.stop()
        if self.ovs:
            self.ovs.stop()
        for p in self.procs:
            self.stop(p)
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- the standard topology -----------------------------------------------
    def build(self, lan="host", mss=None, workers=0, uplink="host"):
        """A switch namespace `wan` joins the daemon's uplink on veth up0
        (V2UZUR_IP) and the peers' uplinks; the LAN host (LAN_HOST_IP) is
        behind host-lan0 (a second host interface) or tap0 (lan="tap"),
        bridged with v2uzur0 in bridge domain 10.

        The uplink is the host interface host-up0 (uplink="host") or a
        DPDK vdev on the same veth (uplink="dpdk": net_af_xdp, or
        net_af_packet where net_af_xdp cannot attach; self.uplink_driver
        says which, self.uplink_note why)."""
        self.wan = self.ns("wan")
        sh("ip", "-n", self.wan, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", self.wan, "link", "set", "br0", "up")
        self.v2 = self.ns("v2")
        self.lh = self.ns("lh")
        self.veth(self.v2, "up0", self.wan, "w-v2")
        sh("ip", "-n", self.wan, "link", "set", "w-v2", "master", "br0")
        self.uplink_driver, self.uplink_note = "af_packet host interface", None
        if uplink == "dpdk":
            self.uplink = DPDK_UPLINK
            script = []
        else:
            self.uplink = "host-up0"
            script = ["create host-interface name up0"]
        script += ["set interface ip address %s %s/24" % (self.uplink, V2UZUR_IP),
                   "set interface state %s up" % self.uplink]
        if lan == "tap":
            script.append("create tap host-if-name lanh")
            lan_if = "tap0"
        else:
            # The LAN as a Linux host leaves it: default offloads.
            self.veth(self.v2, "lan0", self.lh, "eth0", offloads=True)
            script.append("create host-interface name lan0")
            lan_if = "host-lan0"
        script += ["create v2uzur tunnel instance 0",
                   "v2uzur allow ipv4 %s.0/24" % UPLINK_NET,
                   "set interface state v2uzur0 up",
                   "create bridge-domain 10",
                   "set interface l2 bridge v2uzur0 10",
                   "set interface l2 bridge %s 10" % lan_if,
                   "set interface state %s up" % lan_if]
        if mss:
            script.append("v2uzur set-mss %d both" % mss)
        if uplink == "dpdk":
            self.daemon = self.dpdk_daemon(workers)
        else:
            self.daemon = lab.Daemon(workers=workers, netns=self.v2)
        self.daemon.run("\n".join(script) + "\n")
        lan_host_if = "eth0"
        if lan == "tap":
            sh("ip", "-n", self.v2, "link", "set", "lanh", "netns", self.lh)
            self.no_offloads(self.lh, "lanh")
            sh("ip", "-n", self.lh, "link", "set", "lanh", "up")
            lan_host_if = "lanh"
        self.addr(self.lh, lan_host_if, LAN_HOST_IP + "/24")
        self.server = self.spawn(self.lh, [PY, TOOLS, "serve", "0.0.0.0", PORT], "server",
                                 ready="READY")

    def router(self):
        """A Linux router namespace `rt`: ROUTER_IP on the uplink switch,
        ROUTER_FAR_IP on its own bridge br-far where routed peers attach;
        forwarding on, proxy ARP off (the daemon must route to the peers,
        not ARP for them). The daemon's default route goes through it."""
        self.rt = self.ns("rt")
        self.veth(self.rt, "up0", self.wan, "w-rt")
        sh("ip", "-n", self.wan, "link", "set", "w-rt", "master", "br0")
        self.addr(self.rt, "up0", ROUTER_IP + "/24")
        sh("ip", "-n", self.rt, "link", "add", "br-far", "type", "bridge")
        sh("ip", "-n", self.rt, "link", "set", "br-far", "up")
        self.addr(self.rt, "br-far", ROUTER_FAR_IP + "/24")
        for key, value in (("net.ipv4.ip_forward", 1), ("net.ipv4.conf.all.proxy_arp", 0),
                           ("net.ipv4.conf.default.proxy_arp", 0),
                           ("net.ipv4.conf.all.send_redirects", 0)):
            sh("sysctl", "-qw", "%s=%d" % (key, value), ns=self.rt)
        self.daemon.ctl("ip", "route", "add", "0.0.0.0/0", "via", ROUTER_IP)
        self.daemon.ctl("v2uzur", "allow", "ipv4", FAR_NET + ".0/24")

    def far_uplink(self, p, name, last_octet):
        """Cables peer namespace p to the router's far side; its address
        FAR_NET.last_octet, its default route the router."""
        self.veth(p, "wan0", self.rt, "f-" + name)
        sh("ip", "-n", self.rt, "link", "set", "f-" + name, "master", "br-far")
        ip = "%s.%d" % (FAR_NET, last_octet)
        return ip

    def routed_scapy_peer(self, name, last_octet, client_name, client_octet):
        """A scapy peer behind the router (see router())."""
        p = self.ns(name)
        ip = self.far_uplink(p, name, last_octet)
        self.addr(p, "wan0", ip + "/24")
        sh("ip", "-n", p, "route", "add", "default", "via", ROUTER_FAR_IP)
        c = self.client(client_name, p, "c0", client_octet)
        self.start_scapy_bridge(p, ip)
        return p, ip, c

    def routed_ovs_peer(self, name, last_octet, client_name, client_octet):
        """An Open vSwitch peer behind the router: its tunnel routes to the
        daemon through the router, whose MAC it resolves itself."""
        p = self.ns(name)
        # Only br-phy answers ARP for the tunnel address, not the kernel's
        # wan0 beside it: the router must send to the bridge's MAC.
        sh("sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=1", ns=p)
        self.far_uplink(p, name, last_octet)
        ip = "%s.%d" % (FAR_NET, last_octet)
        self.ovs = Ovs(self, p)
        self.ovs.gre_bridge("wan0", ip, V2UZUR_IP, gateway=ROUTER_FAR_IP)
        # Open vSwitch drops the packet that makes it resolve its gateway;
        # what is measured here is the daemon's side, so it knows it already.
        self.ovs.appctl("tnl/arp/set", "br-phy", ROUTER_FAR_IP, self.mac(self.rt, "br-far"))
        c = self.client(client_name, p, "o0", client_octet)
        self.ovs.vsctl("add-port", "br-c", "o0")
        return p, ip, c

    def dhcp_server(self, first, last):
        """dnsmasq on the LAN host, leasing 10.9.0.first..last."""
        leases = os.path.join(self.dir, "leases")
        return self.spawn(self.lh, [
            "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--port=0",
            "--interface=eth0", "--bind-interfaces", "--user=root", "--no-ping",
            "--dhcp-range=10.9.0.%d,10.9.0.%d,255.255.255.0,1h" % (first, last),
            "--dhcp-leasefile=" + leases, "--pid-file=", "--log-dhcp", "--log-facility=-"],
            "dnsmasq", ready="DHCP, IP range")

    def dhcp_discover(self, ns, tries=3, wait=0.8):
        """One DHCP discover at a time from ns's eth0 until an offer comes:
        (discovers sent, seconds from the first to the offer)."""
        out = sh(PY, TOOLS, "dhcp", "eth0", tries, wait, ns=ns, timeout=30)
        _, sent, elapsed = out.split()
        return int(sent), float(elapsed)

    def connect_time(self, ns, dst=LAN_HOST_IP, port=PORT, timeout=5):
        """Seconds a TCP connect from ns takes (the neighbour resolution before it included)."""
        return float(sh(PY, TOOLS, "connect", dst, port, timeout, ns=ns, timeout=30).split()[1])

    def dpdk_daemon(self, workers):
        """The daemon with its uplink a DPDK vdev on up0: net_af_xdp, else
        net_af_packet (the reason kept in self.uplink_note)."""
        for driver in ("net_af_xdp", "net_af_packet"):
            startup = ("buffers { buffers-per-numa 8192 } dpdk { no-huge socket-mem 256 "
                       "log-level warning vdev %s0,iface=up0 { name %s } }" % (driver, DPDK_UPLINK))
            d = lab.Daemon(workers=workers, extra_startup=startup, netns=self.v2)
            hw = d.ctl("show", "hardware-interfaces", check=False)
            if DPDK_UPLINK in hw and ("driver " + driver) in hw:
                self.uplink_driver = driver
                return d
            why = [line for line in d.daemon_log().splitlines() if "dpdk" in line.lower()]
            d.stop()
            self.uplink_note = "%s did not attach on veth up0: %s" % (
                driver, " / ".join(why[-3:]) or "no reason logged")
        raise RuntimeError("no DPDK uplink: " + self.uplink_note)

    def client(self, name, peer_ns, port_if, last_octet):
        """A client namespace whose eth0 (10.9.0.X/24) is cabled to
        port_if in the peer's namespace."""
        c = self.ns(name)
        self.veth(c, "eth0", peer_ns, port_if)
        self.addr(c, "eth0", "10.9.0.%d/24" % last_octet)
        return c

    def scapy_peer(self, name, last_octet, client_name=None, client_octet=None):
        """A peer namespace at UPLINK_NET.last_octet bridging its client's
        frames (port c0) into GRE with the scapy program. Without a client
        the bridge is left to start_scapy_bridge, once a c0 is there."""
        p = self.ns(name)
        self.veth(p, "wan0", self.wan, "w-" + name)
        sh("ip", "-n", self.wan, "link", "set", "w-" + name, "master", "br0")
        ip = "%s.%d" % (UPLINK_NET, last_octet)
        self.addr(p, "wan0", ip + "/24")
        if client_name is None:
            return p, ip, None
        c = self.client(client_name, p, "c0", client_octet)
        self.start_scapy_bridge(p, ip)
        return p, ip, c

    def start_scapy_bridge(self, p, ip):
        self.spawn(p, [PY, TOOLS, "gre-bridge", "c0", ip, V2UZUR_IP], "gre-" + p,
                   ready="READY")

    def ovs_peer(self, name, last_octet, client_name, client_octet):
        p = self.ns(name)
        self.veth(p, "wan0", self.wan, "w-" + name)
        sh("ip", "-n", self.wan, "link", "set", "w-" + name, "master", "br0")
        ip = "%s.%d" % (UPLINK_NET, last_octet)
        self.ovs = Ovs(self, p)
        self.ovs.gre_bridge("wan0", ip, V2UZUR_IP)
        c = self.client(client_name, p, "o0", client_octet)
        self.ovs.vsctl("add-port", "br-c", "o0")
        return p, ip, c

    # -- traffic -------------------------------------------------------------
    def ping(self, ns, dst, count=3, size=56, wait=2.0):
        out = sh(PY, TOOLS, "ping", dst, count, size, wait, ns=ns, timeout=30)
        _, sent, received = out.split()
        return int(sent), int(received)

    def fetch(self, ns, up, down, rate=0, background=False, name="fetch"):
        argv = [PY, TOOLS, "fetch", LAN_HOST_IP, PORT, up, down, rate]
        if background:
            return self.spawn(ns, argv, name)
        return json.loads(sh(*argv, ns=ns, timeout=60))

    def served(self):
        """The server's JSON line per finished connection."""
        return [json.loads(line) for line in self.output(self.server).splitlines()
                if line.startswith("{")]

    def mac(self, ns, ifname):
        with_ns = sh("ip", "-n", ns, "-j", "link", "show", ifname)
        return json.loads(with_ns)[0]["address"]


class Ovs:
    """ovsdb-server and ovs-vswitchd with the userspace datapath, in a
    private run directory inside ns; stopped by pid."""

    def __init__(self, lab_, ns):
        self.lab = lab_
        self.ns = ns
        self.dir = os.path.join(lab_.dir, "ovs")
        os.makedirs(self.dir, exist_ok=True)
        self.env = dict(os.environ, OVS_RUNDIR=self.dir, OVS_DBDIR=self.dir, OVS_LOGDIR=self.dir,
                        OVS_SYSCONFDIR=self.dir, OVS_PKGDATADIR="/usr/share/openvswitch")
        self.db = os.path.join(self.dir, "conf.db")
        self.sock = "unix:" + os.path.join(self.dir, "db.sock")
        subprocess.run(["ovsdb-tool", "create", self.db, "/usr/share/openvswitch/vswitch.ovsschema"],
                       check=True, env=self.env, capture_output=True)
        self.procs = []
        try:
            self._start("ovsdb-server", [
                "ovsdb-server", self.db, "--remote=p" + self.sock,
                "--unixctl=" + os.path.join(self.dir, "ovsdb-server.ctl"),
                "--log-file=" + os.path.join(self.dir, "ovsdb-server.log"), "--no-chdir"],
                os.path.join(self.dir, "db.sock"))
            self.vsctl("--no-wait", "init")
            self._start("ovs-vswitchd", [
                "ovs-vswitchd", self.sock,
                "--unixctl=" + os.path.join(self.dir, "ovs-vswitchd.ctl"),
                "--log-file=" + os.path.join(self.dir, "ovs-vswitchd.log"), "--no-chdir"],
                os.path.join(self.dir, "ovs-vswitchd.ctl"))
        except BaseException:
            self.stop()  # the database server when the switch did not start
            raise

    def _start(self, name, argv, wait_for):
        """Starts a daemon (kept in self.procs at once, so that stop() ends
        it even if the wait is cut short) and waits for its socket."""
        log = open(os.path.join(self.dir, name + ".out"), "wb")
        p = subprocess.Popen(["ip", "netns", "exec", self.ns] + argv, env=self.env,
                             stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        deadline = time.time() + 20
        while not os.path.exists(wait_for):
            if p.poll() is not None or time.time() > deadline:
                raise RuntimeError("%s did not start: %s" % (name, self.log(name)))
            time.sleep(0.02)
        return p

    def log(self, name="ovs-vswitchd"):
        path = os.path.join(self.dir, name + ".log")
        if not os.path.exists(path):
            path = os.path.join(self.dir, name + ".out")
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def vsctl(self, *args):
        return sh("ovs-vsctl", "--db=" + self.sock, "--timeout=20", *args, ns=self.ns)

    def appctl(self, *args):
        return sh("ovs-appctl", "-t", os.path.join(self.dir, "ovs-vswitchd.ctl"), *args, ns=self.ns)

    def gre_bridge(self, uplink, ip, remote, gateway=None):
        """br-phy holds the uplink and the tunnel endpoint address on its
        internal port; br-c bridges client ports with the gre port. With a
        gateway the remote is reached through it."""
        self.vsctl("add-br", "br-phy", "--", "set", "bridge", "br-phy", "datapath_type=netdev")
        self.vsctl("add-port", "br-phy", uplink)
        self.lab.no_offloads(self.ns, "br-phy")
        sh("ip", "-n", self.ns, "addr", "add", ip + "/24", "dev", "br-phy")
        sh("ip", "-n", self.ns, "link", "set", "br-phy", "up")
        self.appctl("ovs/route/add", ip.rsplit(".", 1)[0] + ".0/24", "br-phy")
        if gateway:
            self.appctl("ovs/route/add", remote + "/32", "br-phy", gateway)
        self.vsctl("add-br", "br-c", "--", "set", "bridge", "br-c", "datapath_type=netdev")
        self.vsctl("add-port", "br-c", "gre0", "--", "set", "interface", "gre0", "type=gre",
                   "options:remote_ip=" + remote)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []

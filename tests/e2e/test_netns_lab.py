"""Real traffic: v2uzurd on AF_PACKET host interfaces (or a DPDK vdev uplink)
in network namespaces, GRE peers that are independent implementations (scapy, Open vSwitch's
userspace datapath), clients behind them pinging and moving data over TCP
with a host behind the daemon."""
import io
import json
import os
import re
import shutil
import signal
import subprocess
import time
import warnings

import pytest

import lab as lab_mod
import netns_lab
from netns_lab import LAN_HOST_IP, PY, TOOLS, sh

WHY = netns_lab.missing()
pytestmark = pytest.mark.skipif(WHY is not None, reason="real-traffic lab: %s" % WHY)

MB = 1 << 20


@pytest.fixture
def lab_():
    lab = netns_lab.Lab()
    yield lab
    lab.close()


def need_ovs():
    why = netns_lab.ovs_missing()
    if why:
        pytest.skip("Open vSwitch peer: " + why)


def transfer_ok(lab, res, up, down, mss_max=None):
    """The transfer's bytes arrived unchanged both ways (and the MSS both
    ends settled on stays under mss_max)."""
    assert res["down_bytes"] == down and res["down_sha"] == res["want_down_sha"]
    server = lab.served()[-1]
    assert server["up_bytes"] == up and server["up_sha"] == res["want_up_sha"]
    if mss_max:
        assert res["mss"] <= mss_max and server["mss"] <= mss_max, (res, server)
    return server


def client_behind(d, mac):
    """(peer address, rx packets, tx packets) of a client in `show v2uzur clients`."""
    for (m, vlan), c in d.clients().items():
        if m == mac:
            return c["peer"], c["rx_packets"], c["tx_packets"]
    return None


def test_scapy_peer_full_size_frames_fragment_then_mss_clamp(lab_):
    """Full-size client frames make 1538-byte outer packets: fragmented by
    both ends and reassembled by both. Once the clamp is set, new
    connections settle on the clamped MSS on both sides."""
    lab = lab_
    lab.build()
    _, peer_ip, ca = lab.scapy_peer("pa", 10, "ca", 11)
    d = lab.daemon
    assert lab.ping(ca, LAN_HOST_IP, count=3) == (3, 3)
    assert lab.ping(ca, LAN_HOST_IP, count=3, size=1472) == (3, 3)  # 1514-byte frames
    frag0, reass0 = fragments(d)
    transfer_ok(lab, lab.fetch(ca, 4 * MB, 4 * MB), 4 * MB, 4 * MB)
    frag1, reass1 = fragments(d)
    # 4 MB each way in 1448-byte segments: one outer packet in two pieces each.
    assert frag1 - frag0 >= 2800 and reass1 - reass0 >= 2800
    mac = lab.mac(ca, "eth0")
    peer, rx, tx = client_behind(d, mac)
    assert peer == peer_ip and rx > 2800 and tx > 2800  # 4 MB each way in 1448-byte segments

    d.ctl("v2uzur", "set-mss", "1360", "both")
    transfer_ok(lab, lab.fetch(ca, 2 * MB, 2 * MB), 2 * MB, 2 * MB, mss_max=1360)
    assert fragments(d) == (frag1, reass1)  # clamped segments fit the uplink whole


def fragments(d):
    """(outer packets the daemon fragmented, outer datagrams it reassembled)."""
    return (d.error_count("ip4-frag", "packet fragmented"),
            d.error_count("ip4-local-reassembly", "datagrams reassembled"))


def test_ovs_peer_through_tap_with_mss_clamp(lab_):
    """Open vSwitch does not fragment what it encapsulates: the clamp keeps
    its clients' segments inside the uplink MTU. The LAN host sits behind
    a TAP interface of the daemon."""
    need_ovs()
    lab = lab_
    lab.build(lan="tap", mss=1400)
    _, peer_ip, cb = lab.ovs_peer("pb", 11, "cb", 12)
    assert lab.ping(cb, LAN_HOST_IP, count=3, size=1000) == (3, 3)
    transfer_ok(lab, lab.fetch(cb, 4 * MB, 4 * MB), 4 * MB, 4 * MB, mss_max=1400)
    peer, rx, tx = client_behind(lab.daemon, lab.mac(cb, "eth0"))
    assert peer == peer_ip and rx > 2800 and tx > 2800


def test_client_roams_from_scapy_peer_to_ovs_peer_mid_transfer(lab_):
    """The client's cable moves from the scapy peer to the Open vSwitch peer
    while it downloads: the transfer completes intact and the client is
    then known behind the second peer."""
    need_ovs()
    lab = lab_
    lab.build(mss=1400, workers=2)
    pa, ip_a, cr = lab.scapy_peer("pa", 10, "cr", 21)
    pb, ip_b, cb = lab.ovs_peer("pb", 11, "cb", 12)
    assert lab.ping(cb, LAN_HOST_IP, count=2, size=200) == (2, 2)
    assert lab.ping(cr, LAN_HOST_IP, count=2, size=200) == (2, 2)
    mac = lab.mac(cr, "eth0")
    assert client_behind(lab.daemon, mac)[0] == ip_a

    size = 12 * MB
    p = lab.fetch(cr, 64 * 1024, size, rate=4 * MB, background=True, name="roam")
    time.sleep(1.2)
    assert p.poll() is None, "the transfer ended before the client moved"
    sh("ip", "-n", pa, "link", "set", "c0", "netns", pb)
    lab.no_offloads(pb, "c0")
    sh("ip", "-n", pb, "link", "set", "c0", "up")
    lab.ovs.vsctl("add-port", "br-c", "c0")
    p.wait(timeout=40)
    res = json.loads(lab.output(p).strip().splitlines()[-1])
    transfer_ok(lab, res, 64 * 1024, size, mss_max=1400)
    assert client_behind(lab.daemon, mac)[0] == ip_b


def test_dpdk_uplink_scapy_peer_ping_transfer_clamp_and_roam(lab_):
    """The uplink is a DPDK vdev (net_af_xdp; net_af_packet where AF_XDP
    cannot attach) on the same veth. Full-size pings fragment both ways and
    reassemble; with the clamp a transfer settles on the clamped MSS and
    nothing fragments; the client then moves to a second scapy peer while
    it downloads, and the download completes intact."""
    lab = lab_
    lab.build(uplink="dpdk", mss=1360)
    if lab.uplink_note:
        warnings.warn("DPDK uplink: " + lab.uplink_note + "; ran on " + lab.uplink_driver)
    pa, ip_a, ca = lab.scapy_peer("pa", 10, "ca", 11)
    pb, ip_b, _ = lab.scapy_peer("pb", 12)
    d = lab.daemon
    assert lab.ping(ca, LAN_HOST_IP, count=3) == (3, 3)
    frag0, reass0 = fragments(d)
    assert lab.ping(ca, LAN_HOST_IP, count=3, size=1472) == (3, 3)  # 1538-byte outer packets
    frag1, reass1 = fragments(d)
    assert frag1 - frag0 >= 3
    # net_af_packet's socket has the kernel reassemble (a defragmenting
    # fanout group): only AF_XDP hands the daemon the fragments themselves.
    assert reass1 - reass0 >= (3 if lab.uplink_driver == "net_af_xdp" else 0)

    transfer_ok(lab, lab.fetch(ca, 4 * MB, 4 * MB), 4 * MB, 4 * MB, mss_max=1360)
    assert fragments(d) == (frag1, reass1)
    mac = lab.mac(ca, "eth0")
    peer, rx, tx = client_behind(d, mac)
    assert peer == ip_a and rx > 2800 and tx > 2800
    hw = d.ctl("show", "hardware-interfaces", netns_lab.DPDK_UPLINK)
    assert "driver " + lab.uplink_driver in hw, hw
    assert rx_packets(d, netns_lab.DPDK_UPLINK) > 3000  # 4 MB up in 1320-byte segments

    size = 8 * MB
    p = lab.fetch(ca, 64 * 1024, size, rate=4 * MB, background=True, name="roam")
    time.sleep(0.8)
    assert p.poll() is None, "the transfer ended before the client moved"
    sh("ip", "-n", pa, "link", "set", "c0", "netns", pb)
    lab.no_offloads(pb, "c0")
    sh("ip", "-n", pb, "link", "set", "c0", "up")
    lab.start_scapy_bridge(pb, ip_b)
    p.wait(timeout=40)
    res = json.loads(lab.output(p).strip().splitlines()[-1])
    transfer_ok(lab, res, 64 * 1024, size, mss_max=1360)
    assert client_behind(d, mac)[0] == ip_b


def iperf3_bps(ns, reverse):
    argv = ["iperf3", "-c", LAN_HOST_IP, "-p", 5301, "-t", 2, "-J"] + (["-R"] if reverse else [])
    return json.loads(sh(*argv, ns=ns, timeout=60))["end"]["sum_received"]["bits_per_second"]


def test_lan_with_default_offloads_dhcp_tcp_iperf3(lab_):
    """The LAN host's veth keeps Linux's default offloads (checksums left to
    offload, TSO; GRO on the daemon's end): a DHCP server there leases a
    client an address in one exchange whose UDP checksums verify, a TCP
    transfer arrives intact both ways and iperf3 runs both ways."""
    for tool in ("dnsmasq", "iperf3"):
        if not shutil.which(tool):
            pytest.skip("needs %s (scripts/deps.sh)" % tool)
    lab = lab_
    lab.build()
    _, _, c = lab.scapy_peer("p1", 11, "c1", 21)
    assert lab.ping(c, LAN_HOST_IP, 3)[1] >= 1
    lab.spawn(lab.lh, ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0",
                       "--interface=eth0", "--bind-interfaces", "--log-facility=-",
                       "--no-ping", "--dhcp-range=10.9.0.100,10.9.0.150,255.255.255.0,1h",
                       "--dhcp-leasefile=" + os.path.join(lab.dir, "leases"), "--pid-file="],
              "dnsmasq", ready="started")
    res = json.loads(sh(PY, TOOLS, "dhcp-exchange", "eth0", 3, ns=c, timeout=30))
    assert res["offer"] and res["ack"] and res["cksum_ok"], res
    assert res["seconds"] < 1, res

    res = lab.fetch(c, 1 * MB, 4 * MB)
    transfer_ok(lab, res, 1 * MB, 4 * MB)
    lab.spawn(lab.lh, ["iperf3", "-s", "-p", 5301, "--forceflush"], "iperf3", ready="listening")
    up, down = iperf3_bps(c, False), iperf3_bps(c, True)
    assert up > 1e6 and down > 1e6, (up, down)
    hw = lab.daemon.ctl("show", "hardware-interfaces", "host-lan0")
    assert "rx checksums completed in software" in hw, hw
    assert "rx frames segmented in software" in hw, hw
    assert "rx offload header does not match" not in hw, hw
    print("\niperf3 through the scapy peer: up %.1f Mbit/s, down %.1f Mbit/s" % (up / 1e6, down / 1e6))


def rx_packets(d, ifname):
    out = d.ctl("show", "interface", ifname)
    m = re.search(r"rx packets\s+(\d+)", out)
    return int(m.group(1)) if m else 0


SIDE_BY_SIDE = os.path.join(lab_mod.ROOT, "scripts", "side-by-side.py")


def side_by_side():
    """scripts/side-by-side.py as a module."""
    if not shutil.which("gcc"):
        pytest.skip("needs gcc for the generator")
    import importlib.util
    module_file = importlib.util.spec_from_file_location("side_by_side", SIDE_BY_SIDE)
    sbs = importlib.util.module_from_spec(module_file)
    module_file.loader.exec_module(sbs)
    return sbs


def namespaces(prefix):
    return [line.split()[0] for line in sh("ip", "netns", "list").splitlines()
            if line.startswith(prefix)]


def test_side_by_side_setup_failure_leaves_nothing(monkeypatch):
    """A set-up that fails half way (after its namespaces and the first
    veth) removes its namespaces, with their veths, and its files."""
    sbs = side_by_side()
    made = []
    real_mkdtemp = sbs.tempfile.mkdtemp

    def mkdtemp(*args, **kwargs):
        made.append(real_mkdtemp(*args, **kwargs))
        return made[-1]

    calls = []
    real_veth = sbs.Bench.veth

    def veth(self, *args):
        calls.append(args)
        if len(calls) == 2:
            raise RuntimeError("injected")
        return real_veth(self, *args)

    monkeypatch.setattr(sbs.tempfile, "mkdtemp", mkdtemp)  # the lab's too: one module
    monkeypatch.setattr(sbs.Bench, "veth", veth)
    with pytest.raises(RuntimeError, match="injected"):
        sbs.Bench(sbs.parse(["--quick"]))
    assert len(calls) == 2 and len(made) == 2
    assert namespaces("v2l%d-" % os.getpid()) == []
    assert [d for d in made if os.path.exists(d)] == []


def test_side_by_side_interrupted_leaves_nothing():
    """Ctrl-C while Open vSwitch's row runs: the script ends, and its
    namespaces (with the veths and Open vSwitch's bridges in them) and
    every process it started are gone."""
    need_ovs()
    side_by_side()
    p = subprocess.Popen([PY, SIDE_BY_SIDE, "--quick", "--plot", ""],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    term = "v2l%d-term" % p.pid
    seen = set()
    try:
        deadline = time.time() + 60
        while not any(comm(pid) == "ovs-vswitchd" for pid in seen):
            assert p.poll() is None and time.time() < deadline, p.stdout.read()
            if term in namespaces(term):
                seen |= {int(x) for x in sh("ip", "netns", "pids", term, check=False).split()}
            time.sleep(0.1)
        time.sleep(1)  # its bridges and ports are being made or are there
        p.send_signal(signal.SIGINT)
        p.wait(timeout=90)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert namespaces("v2l%d-" % p.pid) == []
    assert [pid for pid in seen if comm(pid) is not None] == []


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def test_side_by_side_light_load_loses_nothing():
    """scripts/side-by-side.py's set-up at a light load: v2uzurd and Open
    vSwitch (AF_XDP ports) each deliver every frame the generator sends
    from its peers' clients, forward and reverse, and the table prints."""
    need_ovs()
    sbs = side_by_side()
    a = sbs.parse(["--quick"])
    b = sbs.Bench(a)
    rows = []
    try:
        for system in ("v2uzurd", "ovs-afxdp"):
            mac = b.start(system, 1)
            b.warm(mac)
            for direction in ("fwd", "rev"):
                ns, ifname, path, at = b.frames(direction, 64, mac)
                t = b.trial(ns, ifname, path, at, 20000)
                assert t["asked"] > 8000 and t["got"] >= t["asked"], (system, direction, t)
                rows.append(dict(system=system, workers=1, direction=direction, size=64,
                                 zero_loss=t["got"] / a.seconds, full=t["got"] / a.seconds,
                                 user_ns=None))
            b.stop()
    finally:
        b.close()
    out = io.StringIO()
    sbs.table(a, rows, (0, 0, 0), (0, 0, 0), out)
    assert "ovs-afxdp" in out.getvalue() and "v2uzurd" in out.getvalue()


def test_routed_peers_first_exchanges_in_one_round_trip(lab_):
    """Access points behind a Linux router (forwarding on, no proxy ARP):
    the daemon reaches them through its default route. A new client's first
    DHCP discover is answered, a new client's first TCP connect (its ARP
    for the host before it) completes without a retry, and so does its first
    connect after it was aged out, and the Open vSwitch
    peer's first ping is answered: nothing waits for a neighbour, a client
    being learned or a retransmission."""
    if not shutil.which("dnsmasq"):
        pytest.skip("needs dnsmasq (dnsmasq-base, scripts/deps.sh)")
    lab = lab_
    lab.build(workers=2)
    lab.router()
    lab.dhcp_server(100, 150)
    _, ip_a, ca = lab.routed_scapy_peer("pa", 10, "ca", 11)
    _, ip_b, cb = lab.routed_scapy_peer("pb", 20, "cb", 21)
    d = lab.daemon

    sent, elapsed = lab.dhcp_discover(ca)
    assert sent == 1 and elapsed < 0.5, (sent, elapsed)
    assert client_behind(d, lab.mac(ca, "eth0"))[0] == ip_a

    took = lab.connect_time(cb)
    assert took < 0.5, took  # a lost ARP reply or SYN-ACK costs a second
    mac_b = lab.mac(cb, "eth0")
    assert client_behind(d, mac_b)[0] == ip_b
    # Aged out (with its peer), the client's next connect is its first frame
    # again: the SYN-ACK comes back while it is being learned.
    d.ctl("clock", "advance", "61")
    deadline = time.time() + 10
    while client_behind(d, mac_b) and time.time() < deadline:
        time.sleep(0.05)
    assert client_behind(d, mac_b) is None
    took = lab.connect_time(cb)
    assert took < 0.5, took
    assert client_behind(d, mac_b)[0] == ip_b
    assert d.error_count("v2uzur-encap", "no route to peer") == 0

    if netns_lab.ovs_missing() is None:
        _, ip_c, cc = lab.routed_ovs_peer("pc", 30, "cc", 31)
        assert lab.ping(cc, LAN_HOST_IP, count=1, wait=0.8) == (1, 1)
        assert client_behind(d, lab.mac(cc, "eth0"))[0] == ip_c
    # Everything went through the router: the daemon asked for no peer itself.
    neighbours = d.ctl("show", "ip", "neighbors")
    assert netns_lab.ROUTER_IP in neighbours and netns_lab.FAR_NET not in neighbours, neighbours

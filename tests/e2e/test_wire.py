"""What operators see on the wire: the tunnel's packets checked on pg captures."""
import re

from scapy.all import Dot1Q, Ether, GRE, IP, TCP, UDP, Raw, defragment, raw

import lab
from lab import HOST_IP, PG1_MAC, client_mac, gre_from_peer, peer_ip, peer_mac, tshark_fields

LAN_HOST = "02:00:00:00:99:01"  # a station on pg1, behind the host


def udp_frame(src, dst, vlan=None, size=64, sport=1000):
    l3 = IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=sport, dport=2000)
    frame = Ether(src=src, dst=dst)
    if vlan is not None:
        frame = frame / Dot1Q(vlan=vlan, prio=3)
    frame = frame / l3
    pad = size - len(frame)
    return frame / Raw(b"\x5a" * max(pad, 0))


def outer_ok(p):
    """The outer IPv4 + GRE header the tunnel writes on every packet."""
    ip = p[IP]
    assert ip.version == 4 and ip.ihl == 5 and ip.ttl == 64 and ip.proto == 47
    assert ip.src == HOST_IP
    chk = ip.chksum
    rebuilt = IP(raw(ip))
    del rebuilt.chksum
    assert IP(raw(rebuilt)).chksum == chk, "outer IPv4 checksum"
    g = p[GRE]
    assert g.proto == 0x6558 and g.chksum_present == 0 and g.key_present == 0


def inner_of(p):
    return Ether(raw(p[GRE].payload))


def learn(d, peers_clients, vlan=None):
    """Each peer in turn sends one frame from each of its clients to the LAN
    host, and is learned before the next one speaks: peers then take pool
    slots (the flood order) in the order given."""
    n = len(d.clients())
    for peer, clients in peers_clients.items():
        d.send("pg0", [gre_from_peer(peer, udp_frame(c, LAN_HOST, vlan=vlan)) for c in clients])
        n += len(clients)
        d.wait_clients(n)
    return d.clients()


def test_decap_delivers_inner_frames_unchanged_and_learns(daemon):
    daemon.setup_lab()
    frames = [udp_frame(client_mac(0, 1), LAN_HOST, size=100),
              udp_frame(client_mac(1, 1), LAN_HOST, vlan=100, size=200)]
    daemon.send("pg0", [gre_from_peer(0, frames[0]), gre_from_peer(1, frames[1])])
    got = daemon.captured("pg1")
    assert sorted(raw(p) for p in got) == sorted(raw(f) for f in frames)
    clients = daemon.wait_clients(2)
    assert clients[(client_mac(0, 1), 0)]["peer"] == peer_ip(0)
    c1 = clients[(client_mac(1, 1), 100)]
    assert c1["peer"] == peer_ip(1) and c1["local"] == HOST_IP


def test_refused_peer_is_never_learned(daemon0):
    d = daemon0
    d.setup_lab()
    refused = gre_from_peer(0, udp_frame(client_mac(9, 1), LAN_HOST), src_ip="192.0.2.200")
    d.send("pg0", [refused] * 3)
    assert d.captured("pg1") == []
    assert d.clients() == {}
    assert "No V2UZUR peers connected." in d.ctl("show", "v2uzur", "peers")


def test_host_to_client_unicast_goes_to_its_peer(daemon):
    daemon.setup_lab()
    learn(daemon, {0: [client_mac(0, 1)], 1: [client_mac(1, 1)], 2: [client_mac(2, 1)]})
    frames = [udp_frame(LAN_HOST, client_mac(i, 1), size=60 + 40 * i) for i in range(3)]
    daemon.send("pg1", frames)
    out = daemon.captured("pg0")
    assert len(out) == 3
    by_dst = {p[IP].dst: p for p in out}
    for i in range(3):
        p = by_dst[peer_ip(i)]
        outer_ok(p)
        assert p[Ether].dst == peer_mac(i)
        assert raw(inner_of(p)) == raw(frames[i])
        assert p[IP].len == 24 + len(frames[i])
    ids = {p[IP].id for p in out}
    assert len(ids) == 3, "outer identification changes per packet"
    c = daemon.clients()
    assert c[(client_mac(1, 1), 0)]["tx_packets"] == 1
    assert c[(client_mac(1, 1), 0)]["tx_bytes"] == 24 + len(frames[1])


def test_rx_counters_match_what_was_sent(daemon0):
    d = daemon0
    d.setup_lab()
    learn(d, {0: [client_mac(0, 1)]})
    frames = [udp_frame(client_mac(0, 1), LAN_HOST, size=s) for s in (64, 128, 500, 1000)]
    d.send("pg0", [gre_from_peer(0, f) for f in frames])
    c = d.clients()[(client_mac(0, 1), 0)]
    # The learning packet counts once when its event is applied.
    assert c["rx_packets"] == 1 + len(frames)
    assert c["rx_bytes"] == 64 + sum(len(f) for f in frames)


def test_gre_checksums_are_verified(daemon0):
    """A peer's GRE with a checksum that scapy computed is delivered; the
    same packet with its checksum off by one is dropped and counted. What
    is delivered counts as received on v2uzur0."""
    d = daemon0
    d.setup_lab()
    learn(d, {0: [client_mac(0, 1)]})
    frame = udp_frame(client_mac(0, 1), LAN_HOST, size=301)
    good = Ether(raw(Ether(src=peer_mac(0), dst=lab.PG0_MAC) /
                     IP(src=peer_ip(0), dst=HOST_IP) /
                     GRE(proto=0x6558, chksum_present=1, key_present=1, key=7) / frame))
    bad = good.copy()
    bad[GRE].chksum ^= 1
    rx0 = int(re.search(r"rx packets\s+(\d+)", d.ctl("show", "interface", "v2uzur0")).group(1))
    before = len(d.captured("pg1"))
    d.send("pg0", [good, bad])
    assert [raw(p) for p in d.captured("pg1")[before:]] == [raw(frame)]
    assert re.search(r"\b1\s+v2uzur4-input\s+bad GRE checksum", d.ctl("show", "errors"))
    rx1 = int(re.search(r"rx packets\s+(\d+)", d.ctl("show", "interface", "v2uzur0")).group(1))
    assert rx1 - rx0 == 1


def test_broadcast_is_flooded_per_vlan_in_peer_order_never_back(daemon):
    daemon.setup_lab(n_peers=4)
    learn(daemon, {0: [client_mac(0, 1)], 1: [client_mac(1, 1)], 3: [client_mac(3, 1)]}, vlan=20)
    learn(daemon, {2: [client_mac(2, 1)]}, vlan=30)
    daemon.capture_start()
    # From the host (pg1) on VLAN 20: every peer with a VLAN 20 client, in peer order.
    bcast = udp_frame(LAN_HOST, "ff:ff:ff:ff:ff:ff", vlan=20)
    daemon.send("pg1", [bcast])
    out = daemon.captured("pg0")
    assert [p[IP].dst for p in out] == [peer_ip(0), peer_ip(1), peer_ip(3)]
    for p in out:
        outer_ok(p)
        assert raw(inner_of(p)) == raw(bcast)
        assert inner_of(p)[Dot1Q].vlan == 20 and inner_of(p)[Dot1Q].prio == 3
    # From peer 1 on VLAN 20: the host and the other VLAN 20 peers, not peer 1.
    daemon.capture_start()
    from_peer = udp_frame(client_mac(1, 1), "ff:ff:ff:ff:ff:ff", vlan=20)
    daemon.send("pg0", [gre_from_peer(1, from_peer)])
    assert [p[IP].dst for p in daemon.captured("pg0")] == [peer_ip(0), peer_ip(3)]
    assert [raw(p) for p in daemon.captured("pg1")] == [raw(from_peer)]


def test_east_west_turns_around_inside(daemon):
    daemon.setup_lab()
    learn(daemon, {0: [client_mac(0, 1), client_mac(0, 2)], 1: [client_mac(1, 1)]})
    daemon.capture_start()
    a_to_b = udp_frame(client_mac(0, 1), client_mac(1, 1), size=90)
    a_to_a2 = udp_frame(client_mac(0, 1), client_mac(0, 2), size=91)
    daemon.send("pg0", [gre_from_peer(0, a_to_b), gre_from_peer(0, a_to_a2)])
    out = sorted(daemon.captured("pg0"), key=lambda p: len(p))
    assert [p[IP].dst for p in out] == [peer_ip(1), peer_ip(0)]
    assert raw(inner_of(out[0])) == raw(a_to_b)
    assert raw(inner_of(out[1])) == raw(a_to_a2)
    for p in out:
        outer_ok(p)
    assert daemon.captured("pg1") == [], "east-west never reaches the host"


def syn(src, dst, mss, vlan=None):
    frame = Ether(src=src, dst=dst)
    if vlan is not None:
        frame = frame / Dot1Q(vlan=vlan)
    return frame / IP(src="10.0.0.1", dst="10.0.0.2") / TCP(
        sport=40000, dport=80, flags="S", options=[("NOP", None), ("MSS", mss)])


def tcp_checksum_ok(frame):
    ip = frame[IP]
    chk = ip[TCP].chksum
    t = IP(raw(ip))
    del t[TCP].chksum
    return IP(raw(t))[TCP].chksum == chk


def mss_of(frame):
    return dict(frame[TCP].options)["MSS"]


def test_mss_clamped_both_ways(daemon0):
    d = daemon0
    d.setup_lab(mss=["1300 to-peer", "1200 from-peer"])
    learn(d, {0: [client_mac(0, 1)]})
    d.capture_start()
    d.send("pg1", [syn(LAN_HOST, client_mac(0, 1), 1460, vlan=None)])
    d.send("pg0", [gre_from_peer(0, syn(client_mac(0, 1), LAN_HOST, 1460))])
    d.send("pg0", [gre_from_peer(0, syn(client_mac(0, 1), LAN_HOST, 1000))])
    to_peer = [inner_of(p) for p in d.captured("pg0")]
    from_peer = d.captured("pg1")
    assert [mss_of(f) for f in to_peer] == [1300]
    assert [mss_of(f) for f in from_peer] == [1200, 1000]
    assert all(tcp_checksum_ok(f) for f in to_peer + from_peer)


def test_outer_fragments_reassemble_to_the_original(daemon):
    daemon.setup_lab(uplink_mtu=1500)
    learn(daemon, {0: [client_mac(0, 1)]})
    daemon.capture_start()
    big = udp_frame(LAN_HOST, client_mac(0, 1), size=1514)
    daemon.send("pg1", [big])
    out = daemon.captured("pg0")
    assert len(out) == 2 and all(len(p[IP]) <= 1500 for p in out)
    assert all(p[IP].flags.MF or p[IP].frag for p in out)
    whole = defragment(out)
    assert len(whole) == 1
    assert raw(Ether(raw(whole[0][GRE].payload))) == raw(big)


def test_fragmented_outer_packet_from_a_peer_is_reassembled(daemon0):
    d = daemon0
    d.setup_lab()
    big = udp_frame(client_mac(0, 1), LAN_HOST, size=1514)
    outer = gre_from_peer(0, big, id=77)
    from scapy.all import fragment
    frags = fragment(outer[IP], fragsize=1000)
    d.send("pg0", [Ether(src=peer_mac(0), dst=lab.PG0_MAC) / f for f in frags])
    assert [raw(p) for p in d.captured("pg1")] == [raw(big)]


def test_tshark_agrees_on_every_outer_header(daemon0):
    d = daemon0
    d.setup_lab()
    learn(d, {0: [client_mac(0, 1)], 1: [client_mac(1, 1)]}, vlan=7)
    d.capture_start()
    frames = [udp_frame(LAN_HOST, client_mac(i % 2, 1), vlan=7, size=64 + i) for i in range(20)]
    d.send("pg1", frames)
    rows = tshark_fields(d.capture_path("pg0"),
                         ["ip.checksum.status", "ip.ttl", "ip.proto", "gre.proto", "vlan.id"])
    assert len(rows) == 20
    for status, ttl, proto, gproto, vid in rows:
        assert status in ("1", "Good"), status
        assert ttl == "64" and proto == "47" and gproto == "0x6558" and vid == "7"

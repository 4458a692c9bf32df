#!/usr/bin/python3
"""Packets for the transmit end-to-end test, and the check of what the
daemon sent towards the peers.

  v2uzur_tx_e2e.py make DIR      writes DIR/{learn,warm,host,ew}.pcap
  v2uzur_tx_e2e.py check FILE    dissects the capture of the peers' side and
                                 prints one line per finding ("ok ..." or
                                 "FAIL ...")
"""
import sys

from scapy.all import ARP, GRE, IP, TCP, UDP, Dot1Q, Ether, Raw, defragment, rdpcap, wrpcap

PG0 = "02:fe:00:00:00:00"   # the peers' side (underlay)
PG1 = "02:fe:00:00:00:01"   # the host's side (bridged with the tunnel)
LOCAL = "192.0.2.1"
PEERS = {"P1": ("192.0.2.10", "02:00:00:00:10:10"), "P2": ("192.0.2.20", "02:00:00:00:20:20")}
HOST = "02:00:00:00:0e:01"
# client: (MAC, VLAN, peer)
CLIENTS = {"C1": ("02:00:00:c1:00:01", 10, "P1"), "C3": ("02:00:00:c1:00:03", 20, "P1"),
           "C2": ("02:00:00:c2:00:02", 10, "P2"), "C4": ("02:00:00:c2:00:04", 10, "P2")}


def from_peer(peer, inner):
    ip, mac = PEERS[peer]
    return Ether(src=mac, dst=PG0) / IP(src=ip, dst=LOCAL, ttl=64) / GRE(proto=0x6558) / inner


def tagged(dst, src, vlan, l3):
    return Ether(dst=dst, src=src) / Dot1Q(vlan=vlan) / l3


def marker(name, size=0):
    return Raw(load=(name + ":").encode() + b"x" * size)


def make(d):
    learn = [from_peer(peer, tagged(HOST, mac, vlan, IP(src="10.0.0.9", dst="10.0.0.1") /
                                    UDP(sport=9, dport=9) / marker("learn")))
             for mac, vlan, peer in CLIENTS.values()]
    wrpcap(d + "/learn.pcap", learn)

    def to(c, l4):
        mac, vlan, _ = CLIENTS[c]
        return tagged(mac, HOST, vlan, IP(src="10.0.0.1", dst="10.0.0.9") / l4)

    wrpcap(d + "/warm.pcap", [to("C1", UDP(sport=3, dport=3) / marker("warm")), to("C2", UDP(sport=3, dport=3) / marker("warm"))])
    host = [
        to("C1", UDP(sport=1, dport=1) / marker("u1")),
        to("C2", UDP(sport=1, dport=1) / marker("u2")),
        tagged("ff:ff:ff:ff:ff:ff", HOST, 10, ARP(psrc="10.0.0.1", pdst="10.0.0.9") / marker("b10")),
        tagged("ff:ff:ff:ff:ff:ff", HOST, 20, ARP(psrc="10.0.0.1", pdst="10.0.0.9") / marker("b20")),
        to("C1", TCP(sport=1000, dport=80, flags="S", options=[("MSS", 1460)]) / marker("syn")),
        # A full 1500-byte inner IPv4 packet: its outer packet is 1542 bytes.
        to("C2", UDP(sport=2, dport=2) / marker("big", 1500 - 20 - 8 - 4)),
    ]
    wrpcap(d + "/host.pcap", host)
    ew = [
        from_peer("P1", tagged(CLIENTS["C2"][0], CLIENTS["C1"][0], 10,
                               IP(src="10.0.0.7", dst="10.0.0.8") / UDP(sport=4, dport=4) / marker("ew1"))),
        from_peer("P2", tagged(CLIENTS["C4"][0], CLIENTS["C2"][0], 10,
                               IP(src="10.0.0.7", dst="10.0.0.8") / UDP(sport=4, dport=4) / marker("ew2"))),
    ]
    wrpcap(d + "/ew.pcap", ew)


def check(path):
    want = {"u1": {"P1"}, "u2": {"P2"}, "b10": {"P1", "P2"}, "b20": {"P1"}, "syn": {"P1"},
            "big": {"P2"}, "ew1": {"P2"}, "ew2": {"P2"}}
    by_ip = {ip: name for name, (ip, _) in PEERS.items()}
    mac_of = {name: mac for name, (_, mac) in PEERS.items()}
    pkts = rdpcap(path)
    ids = []
    fragments = 0
    for p in pkts:
        if IP not in p:
            print("FAIL not IPv4: %r" % p.summary())
            continue
        ip = p[IP]
        c = ip.chksum
        q = ip.copy()
        del q.chksum
        if IP(bytes(q)).chksum != c:
            print("FAIL bad checksum %s id %d" % (ip.dst, ip.id))
        if ip.ttl != 64 or ip.proto != 47 or ip.src != LOCAL or ip.version != 4 or ip.ihl != 5:
            print("FAIL outer header %s ttl %d proto %d src %s" % (ip.dst, ip.ttl, ip.proto, ip.src))
        if ip.dst in by_ip and p[Ether].dst != mac_of[by_ip[ip.dst]]:
            print("FAIL MAC %s for %s" % (p[Ether].dst, ip.dst))
        if ip.flags.MF or ip.frag:
            fragments += 1
            if len(p) > 14 + 1500:
                print("FAIL fragment of %d bytes" % len(p))
        if ip.frag == 0:
            ids.append((ip.dst, ip.id))
    if len(set(ids)) != len(ids):
        print("FAIL repeated identification")
    seen = {}
    for p in defragment(pkts):
        if GRE not in p:
            continue
        if p[GRE].proto != 0x6558:
            print("FAIL GRE protocol 0x%x" % p[GRE].proto)
        inner = p[GRE].payload
        raw = bytes(inner)
        name = next((m for m in list(want) + ["warm"] if (m + ":").encode() in raw), "")
        peer = by_ip.get(p[IP].dst, p[IP].dst)
        seen.setdefault(name, []).append(peer)
        if name == "syn":
            mss = dict(inner[TCP].options).get("MSS")
            c = inner[TCP].chksum
            raw = inner[IP].copy()
            del raw[TCP].chksum
            ok = IP(bytes(raw))[TCP].chksum == c
            print("%s syn mss %s checksum %s" % ("ok" if mss == 1400 and ok else "FAIL", mss, ok))
        if name == "big" and len(bytes(inner)) != 4 + 1514:
            print("FAIL big inner frame of %d bytes" % len(bytes(inner)))
    for name, peers in sorted(want.items()):
        got = seen.get(name, [])
        good = sorted(got) == sorted(peers)
        print("%s %s -> %s" % ("ok" if good else "FAIL", name, ",".join(sorted(got)) or "none"))
    extra = set(seen) - set(want) - {"warm"}
    if extra:
        print("FAIL unexpected %s" % sorted(extra))
    print("%s fragments %d" % ("ok" if fragments >= 2 else "FAIL", fragments))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        check(sys.argv[2])

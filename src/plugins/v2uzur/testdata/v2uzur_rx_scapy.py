#!/usr/bin/python3
# Packets for the receive-path daemon test, written and read with scapy.
#   write PCAP EXPECT: outer GRE packets to replay into pg0 (PCAP), and the
#                      inner frames that must come out of the bridge, one hex
#                      line each (EXPECT)
#   dump PCAP:         every frame of a capture as one hex line
import sys

from scapy.all import GRE, IP, UDP, Ether, IPOption, Raw, fragment, rdpcap, wrpcap

PG0_MAC = "02:fe:00:00:00:00"
PEER_MAC = "02:fe:00:00:00:01"
LOCAL = "10.0.0.254"


def inner(src_mac, n):
    return (Ether(dst="02:00:00:00:99:99", src=src_mac) /
            IP(src="172.16.0.1", dst="172.16.0.2") / UDP(sport=1000 + n, dport=2000) /
            Raw(bytes(range(n, n + 40))))


def outer(peer, gre, payload, **ip):
    return Ether(dst=PG0_MAC, src=PEER_MAC) / IP(src=peer, dst=LOCAL, **ip) / gre / payload


def write(pcap, expect):
    passing = [
        outer("10.0.0.1", GRE(proto=0x6558), inner("02:00:00:00:00:01", 1)),
        outer("10.0.0.1", GRE(proto=0x6558, key_present=1, key=0x1234),
              inner("02:00:00:00:00:02", 2)),
        outer("10.0.0.2", GRE(proto=0x6558, chksum_present=1), inner("02:00:00:00:00:03", 3)),
        outer("10.0.0.2", GRE(proto=0x6558, seqnum_present=1, sequence_number=7),
              inner("02:00:00:00:00:04", 4)),
        outer("10.0.0.3", GRE(proto=0x6558), inner("02:00:00:00:00:05", 5),
              options=[IPOption(b"\x01\x01\x01\x00")]),
    ]
    failing = [
        outer("10.0.0.1", GRE(proto=0x0800), IP(src="1.1.1.1", dst="2.2.2.2") / UDP()),
        outer("192.168.1.1", GRE(proto=0x6558), inner("02:00:00:00:00:06", 6)),
        outer("10.0.0.1", GRE(proto=0x6558), Raw(b"\x02\x00\x00\x00\x99\x99\x02\x00")),
    ]
    # A full 1500-byte inner frame in two outer fragments, as access points send it.
    big = outer("10.0.0.4", GRE(proto=0x6558),
                Ether(dst="02:00:00:00:99:99", src="02:00:00:00:00:08") /
                IP(src="172.16.0.1", dst="172.16.0.2") / UDP(sport=9, dport=9) /
                Raw(bytes(i & 0xff for i in range(1472))), id=77)
    fragments = [Ether(dst=PG0_MAC, src=PEER_MAC) / f for f in fragment(big[IP], fragsize=1480)]
    assert len(fragments) == 2
    wrpcap(pcap, passing + failing + fragments)
    with open(expect, "w") as f:
        for p in passing + [big]:
            f.write(bytes(p[GRE].payload).hex() + "\n")


def dump(pcap):
    for p in rdpcap(pcap):
        print(bytes(p).hex())


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
    else:
        dump(sys.argv[2])

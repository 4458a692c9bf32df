#!/usr/bin/python3
# Traffic for the real-traffic tests, run inside a test's network namespace.
#   send IFACE HEX...                 sends each frame (hex) on IFACE
#   sniff IFACE SRCMAC TIMEOUT        prints READY once listening, then one
#                                     "FRAME HEX" per frame from SRCMAC up to
#                                     the end marker (EtherType 0x88b6)
#   arp IFACE MAC IP TARGET           asks who has TARGET; prints the reply
#                                     as "ARP op hwsrc psrc hwdst pdst"
#   ping DST ID SEQ                   ICMP echo through the kernel's own
#                                     routing and ARP; prints the reply as
#                                     "REPLY src type id seq payload-hex"
import socket
import sys
import time

from scapy.all import ARP, AsyncSniffer, Ether, ICMP, IP, conf, sendp, srp

conf.verb = 0


def send(iface, frames):
    sendp([Ether(bytes.fromhex(h)) for h in frames], iface=iface)


def sniff(iface, src, timeout):
    s = AsyncSniffer(iface=iface, timeout=timeout, store=True,
                     lfilter=lambda p: p.haslayer(Ether) and p[Ether].src == src,
                     stop_filter=lambda p: p.haslayer(Ether) and p[Ether].type == 0x88b6,
                     started_callback=lambda: print("READY", flush=True))
    s.start()
    s.join()
    for p in s.results or []:
        print("FRAME", bytes(p).hex(), flush=True)


def arp(iface, mac, ip, target):
    ans, _ = srp(Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") /
                 ARP(op=1, hwsrc=mac, psrc=ip, pdst=target),
                 iface=iface, timeout=5, retry=2)
    for _, r in ans:
        a = r[ARP]
        print("ARP", a.op, a.hwsrc, a.psrc, a.hwdst, a.pdst, flush=True)


def ping(dst, ident, seq):
    payload = bytes(range(48))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.settimeout(1)
    request = bytes(ICMP(type=8, id=ident, seq=seq) / payload)
    deadline = time.time() + 8
    while time.time() < deadline:
        s.sendto(request, (dst, 0))
        try:
            while True:
                data, addr = s.recvfrom(2048)
                p = IP(data)
                if p.haslayer(ICMP) and p[ICMP].type == 0 and p[ICMP].id == ident:
                    print("REPLY", p.src, p[ICMP].type, p[ICMP].id, p[ICMP].seq,
                          bytes(p[ICMP].payload).hex(), flush=True)
                    return
        except socket.timeout:
            pass


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "send":
        send(args[0], args[1:])
    elif cmd == "sniff":
        sniff(args[0], args[1], float(args[2]))
    elif cmd == "arp":
        arp(*args)
    elif cmd == "ping":
        ping(args[0], int(args[1]), int(args[2]))
    else:
        sys.exit("unknown command " + cmd)


main()

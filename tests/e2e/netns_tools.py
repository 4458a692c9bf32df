#!/usr/bin/python3
"""Programs the network-namespace lab runs inside its namespaces.

  gre-bridge IFACE LOCAL REMOTE    a GRE peer: every frame seen on IFACE goes
                                   to REMOTE inside GRE (0x6558, built and
                                   dissected with scapy), every GRE packet
                                   from REMOTE is written on IFACE; the
                                   kernel carries the outer IPv4 (ARP,
                                   fragments both ways)
  serve ADDR PORT                  TCP server of the transfer below; one JSON
                                   line per connection
  fetch ADDR PORT UP DOWN [RATE]   sends UP bytes, receives DOWN bytes (paced
                                   to RATE bytes/s when given); one JSON line
  ping DST COUNT SIZE [WAIT]       ICMP echo, each answered within WAIT s
                                   (default 2); prints "PING sent received"
  dhcp IFACE TRIES WAIT            DHCP discovers from IFACE's MAC, the next
                                   one after WAIT s without an offer; prints
                                   "DHCP discovers-sent seconds-to-offer"
  connect ADDR PORT TIMEOUT        one TCP connect; prints "CONNECT seconds"
  blast IFACE DSTMAC SRCIP DSTIP PPS SECONDS CLIENTS SIZE [BASE [once]]
                                   GRE frames at PPS for SECONDS from CLIENTS
                                   inner source MACs (02:BASE+i); with once,
                                   each client once at full speed; prints
                                   "SENT n"
  dhcp IFACE TIMEOUT               one DHCP exchange, no retries; one JSON line
                                   (offer, ack, UDP checksums verified, time)
"""
import hashlib
import json
import os
import random
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
SOL_PACKET = 263
PACKET_ADD_MEMBERSHIP = 1
PACKET_MR_PROMISC = 1
PACKET_OUTGOING = 4
IP_MTU_DISCOVER = 10
IP_PMTUDISC_DONT = 0


def payload(seed, n):
    return random.Random(seed).randbytes(n)


def packet_socket(iface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, 0))
    ifindex = socket.if_nametoindex(iface)
    s.setsockopt(SOL_PACKET, PACKET_ADD_MEMBERSHIP,
                 struct.pack("iHH8s", ifindex, PACKET_MR_PROMISC, 0, b""))
    return s


def gre_bridge(iface, local, remote):
    from scapy.all import GRE, IP, Raw

    lan = packet_socket(iface)
    wan = socket.socket(socket.AF_INET, socket.SOCK_RAW, 47)
    wan.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
    wan.bind((local, 0))
    print("READY", flush=True)
    socks = [lan, wan]
    while True:
        r, _, _ = select.select(socks, [], [])
        if lan in r:
            try:
                frame, addr = lan.recvfrom(65535)
            except OSError:  # the client's link left this namespace (roaming)
                socks.remove(lan)
                continue
            if addr[2] != PACKET_OUTGOING:
                wan.sendto(bytes(GRE(proto=0x6558) / Raw(frame)), (remote, 0))
        if wan in r:
            data = wan.recv(65535)
            p = IP(data)
            if p.src != remote or not p.haslayer(GRE):
                continue
            g = p[GRE]
            if g.proto != 0x6558 or g.chksum_present or g.key_present or g.seqnum_present:
                continue
            try:
                lan.send(bytes(g.payload))
            except OSError:
                pass


def serve(addr, port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(8)
    print("READY", flush=True)
    while True:
        c, peer = srv.accept()
        c.settimeout(60)
        head = recv_exact(c, 24)
        up, down, rate = struct.unpack("!QQQ", head)
        h = hashlib.sha256()
        left = up
        while left:
            chunk = c.recv(min(left, 65536))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        mss = c.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG)
        send_paced(c, payload(2, down), rate)
        c.close()
        print(json.dumps({"peer": peer[0], "up_sha": h.hexdigest(), "up_bytes": up - left,
                          "mss": mss}), flush=True)


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        chunk = c.recv(n - len(b))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(b), n))
        b += chunk
    return b


def send_paced(c, data, rate):
    if not rate:
        c.sendall(data)
        return
    start = time.time()
    step = 16384
    for i in range(0, len(data), step):
        c.sendall(data[i:i + step])
        ahead = (i + step) / rate - (time.time() - start)
        if ahead > 0:
            time.sleep(ahead)


def fetch(addr, port, up, down, rate=0):
    c = socket.create_connection((addr, port), timeout=60)
    mss = c.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG)
    c.sendall(struct.pack("!QQQ", up, down, rate) + payload(1, up))
    h = hashlib.sha256()
    got = 0
    while got < down:
        chunk = c.recv(65536)
        if not chunk:
            break
        h.update(chunk)
        got += len(chunk)
    c.close()
    print(json.dumps({"down_sha": h.hexdigest(), "down_bytes": got, "mss": mss,
                      "want_up_sha": hashlib.sha256(payload(1, up)).hexdigest(),
                      "want_down_sha": hashlib.sha256(payload(2, down)).hexdigest()}),
          flush=True)


def dhcp(iface, tries, wait):
    from scapy.all import BOOTP, DHCP, IP, UDP, Ether, get_if_hwaddr, mac2str

    mac = get_if_hwaddr(iface)
    s = packet_socket(iface)
    xid = random.randrange(1, 1 << 31)
    discover = bytes(Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") /
                     IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67) /
                     BOOTP(chaddr=mac2str(mac), xid=xid, flags=0x8000) /
                     DHCP(options=[("message-type", "discover"), "end"]))
    start = time.time()
    for sent in range(1, tries + 1):
        s.send(discover)
        deadline = time.time() + wait
        while time.time() < deadline:
            r, _, _ = select.select([s], [], [], max(0.0, deadline - time.time()))
            if not r:
                break
            frame, addr = s.recvfrom(65535)
            if addr[2] == PACKET_OUTGOING:
                continue
            p = Ether(frame)
            if p.haslayer(BOOTP) and p[BOOTP].xid == xid and p.haslayer(DHCP) and \
                    ("message-type", 2) in p[DHCP].options:
                print("DHCP", sent, "%.4f" % (time.time() - start), flush=True)
                return
    print("DHCP", tries, "inf", flush=True)


def connect(addr, port, timeout):
    start = time.time()
    c = socket.create_connection((addr, port), timeout=timeout)
    took = time.time() - start
    # The server reads a request: an empty one ends the connection cleanly.
    c.sendall(struct.pack("!QQQ", 0, 0, 0))
    c.close()
    print("CONNECT %.4f" % took, flush=True)


def ping(dst, count, size, wait=2.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.settimeout(wait)
    ident = random.randrange(1, 65535)
    data = bytes(i & 0xff for i in range(size))
    received = 0
    for seq in range(count):
        msg = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
        msg = msg[:2] + struct.pack("!H", inet_checksum(msg)) + msg[4:]
        s.sendto(msg, (dst, 0))
        deadline = time.time() + wait
        while time.time() < deadline:
            try:
                reply = s.recv(65535)
            except socket.timeout:
                break
            icmp = reply[(reply[0] & 15) * 4:]
            typ, _, _, rid, rseq = struct.unpack("!BBHHH", icmp[:8])
            if typ == 0 and rid == ident and rseq == seq:
                if icmp[8:] == data:
                    received += 1
                break
    print("PING", count, received, flush=True)


def inet_checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def mac_bytes(m):
    return bytes(int(x, 16) for x in m.split(":"))


def blast(iface, dstmac, srcip, dstip, pps, seconds, clients, size, base=0x40000000, once=False,
          peers=1):
    """GRE frames from `clients` inner source MACs (from index base), sent
    in bursts paced to pps; with once, each client once as fast as possible.
    With peers > 1, client i comes from peer address srcip + i % peers."""
    from scapy.all import GRE, IP, UDP, Ether, Raw

    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    srcmac = open("/sys/class/net/%s/address" % iface).read().strip()
    inner = (Ether(src="02:00:00:00:00:00", dst="02:00:00:00:99:01") /
             IP(src="10.8.0.1", dst="10.8.255.1") / UDP(sport=1000, dport=9))
    inner = inner / Raw(b"\x5a" * max(0, size - len(inner)))
    template = bytes(Ether(src=srcmac, dst=dstmac) / IP(src=srcip, dst=dstip, ttl=64) /
                     GRE(proto=0x6558) / inner)
    head, tail = template[:45], template[50:]  # around the inner source MAC's last 5 bytes
    if peers <= 1:
        frames = [head + (base + i).to_bytes(5, "big") + tail for i in range(clients)]
    else:
        # The outer header of each peer: its source address and checksum.
        first = int.from_bytes(socket.inet_aton(srcip), "big")
        outer = []
        for k in range(peers):
            h = bytearray(template[14:34])
            h[12:16] = (first + k).to_bytes(4, "big")
            h[10:12] = b"\0\0"
            c = sum(int.from_bytes(h[j:j + 2], "big") for j in range(0, 20, 2))
            while c >> 16:
                c = (c & 0xffff) + (c >> 16)
            h[10:12] = (~c & 0xffff).to_bytes(2, "big")
            outer.append(template[:14] + bytes(h) + template[34:45])
        frames = [outer[i % peers] + (base + i).to_bytes(5, "big") + tail for i in range(clients)]
    if once:
        pps, seconds = 1e9, 1e9
    sent = 0
    burst = 32
    start = time.time()
    end = start + seconds
    i = 0
    while True:
        now = time.time()
        if now >= end:
            break
        due = int((now - start) * pps)
        if sent >= due:
            time.sleep(min(0.0005, end - now))
            continue
        for _ in range(min(burst, due - sent)):
            try:
                s.send(frames[i])
                sent += 1
            except BlockingIOError:
                break
            except OSError:  # ENOBUFS: the kernel's queue is full; a loss we caused
                break
            i = i + 1 if i + 1 < clients else 0
            if once and i == 0:
                end = 0
                break
    print("SENT", sent, flush=True)


def dhcp_exchange(iface, timeout):
    """One DHCP exchange (DISCOVER, OFFER, REQUEST, ACK) without retries;
    prints what came back, whether its UDP checksums verify, and the time."""
    from scapy.all import BOOTP, DHCP, IP, UDP, Ether, conf, get_if_hwaddr
    conf.verb = 0
    mac = get_if_hwaddr(iface)
    xid = os.getpid() & 0xffffffff
    s = packet_socket(iface)
    s.settimeout(0.2)

    def udp_ok(raw):
        # The UDP checksum over the pseudo header verifies on the bytes as received.
        if len(raw) < 42 or raw[12:14] != b"\x08\x00" or raw[23] != 17:
            return False
        ihl = (raw[14] & 0xf) * 4
        total = struct.unpack("!H", raw[16:18])[0]
        seg = raw[14 + ihl:14 + total]
        if len(seg) < 8 or seg[6:8] == b"\0\0":
            return False
        pseudo = raw[26:34] + struct.pack("!BBH", 0, 17, len(seg))
        return inet_checksum(pseudo + seg) == 0

    def ask(msg, extra):
        opts = [("message-type", msg)] + extra + ["end"]
        f = (Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") / IP(src="0.0.0.0", dst="255.255.255.255") /
             UDP(sport=68, dport=67) / BOOTP(chaddr=mac_bytes(mac), xid=xid, flags=0) /
             DHCP(options=opts))
        s.send(bytes(f))
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                raw, addr = s.recvfrom(65535)
            except socket.timeout:
                continue
            if addr[2] == PACKET_OUTGOING:
                continue
            p = Ether(raw)
            if p.haslayer(BOOTP) and p[BOOTP].xid == xid and p[BOOTP].op == 2:
                return p, udp_ok(raw)
        return None, False

    t0 = time.time()
    res = {"offer": False, "ack": False, "cksum_ok": False}
    offer, ok1 = ask("discover", [])
    if offer:
        res["offer"] = True
        yiaddr = offer[BOOTP].yiaddr
        server = [o[1] for o in offer[DHCP].options if isinstance(o, tuple) and o[0] == "server_id"]
        ack, ok2 = ask("request", [("requested_addr", yiaddr), ("server_id", server[0])])
        res["ack"] = bool(ack and (("message-type", 5) in ack[DHCP].options))
        res["cksum_ok"] = ok1 and ok2
        res["ip"] = yiaddr
    res["seconds"] = round(time.time() - t0, 3)
    print(json.dumps(res), flush=True)


def main():
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "gre-bridge":
        gre_bridge(a[0], a[1], a[2])
    elif cmd == "serve":
        serve(a[0], int(a[1]))
    elif cmd == "fetch":
        fetch(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]) if len(a) > 4 else 0)
    elif cmd == "ping":
        ping(a[0], int(a[1]), int(a[2]), float(a[3]) if len(a) > 3 else 2.0)
    elif cmd == "dhcp":
        dhcp(a[0], int(a[1]), float(a[2]))
    elif cmd == "connect":
        connect(a[0], int(a[1]), float(a[2]))
    elif cmd == "dhcp-exchange":
        dhcp_exchange(a[0], float(a[1]))
    elif cmd == "blast":
        blast(a[0], a[1], a[2], a[3], float(a[4]), float(a[5]), int(a[6]), int(a[7]),
              int(a[8], 0) if len(a) > 8 else 0x40000000, len(a) > 9 and a[9] == "once",
              int(a[10]) if len(a) > 10 else 1)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()

"""The stats endpoint and v2uzurctl --json against what the CLI shows, with
traffic flowing through the daemon while it is scraped."""
import http.client
import json
import os
import re
import socket
import tempfile
import threading
import time

import pytest

import lab
from lab import Ether, IP, GRE  # noqa: F401

PEERS = 3
CLIENTS = 4  # per peer


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)


def get(conn, target, method="GET"):
    conn.request(method, target)
    r = conn.getresponse()
    body = r.read().decode()
    conn.close()
    return r.status, r.getheader("Content-Type"), body


def parse_prometheus(text):
    """{(name, frozenset(labels)): value}, checking the exposition format."""
    out, typed = {}, set()
    sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
    label = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge")
            assert kind != "counter" or name.endswith("_total"), name
            typed.add(name)
            continue
        if line.startswith("#") or not line:
            continue
        m = sample.match(line)
        assert m, line
        assert m.group(1) in typed, "sample before its TYPE: " + line
        labels = frozenset(label.findall(m.group(3) or ""))
        out[(m.group(1), labels)] = float(m.group(4))
    return out


def peer_series(metrics, name):
    return {dict(k[1])["peer"]: v for k, v in metrics.items() if k[0] == name}


def cli_peers(d):
    """`show v2uzur peers` as {peer: {rx_packets, ...}}."""
    out = d.ctl("show", "v2uzur", "peers")
    res = {}
    pat = re.compile(r"\[\d+\] Peer IPv4: (\S+), Local IPv4: \S+\n"
                     r"  Whitelist Reason: .*\n"
                     r"  Last Seen: (.*)\n"
                     r"  RX: (\d+) packets, (\d+) bytes, TX: (\d+) packets, (\d+) bytes, "
                     r"(\d+) drops\n"
                     r"  Client Count: (\d+)")
    for m in pat.finditer(out):
        res[m.group(1)] = dict(rx_packets=int(m.group(3)), rx_bytes=int(m.group(4)),
                               tx_packets=int(m.group(5)), tx_bytes=int(m.group(6)),
                               drops=int(m.group(7)), clients=int(m.group(8)),
                               last_seen=m.group(2))
    return res


@pytest.fixture
def stats_daemon():
    port = free_port()
    sock_dir = tempfile.mkdtemp(prefix="v2uzur-stats.")
    sock = os.path.join(sock_dir, "stats.sock")
    d = lab.Daemon(workers=2, extra_startup="stats { prometheus-listen 127.0.0.1:%d socket %s }"
                   % (port, sock))
    d.port, d.stats_sock = port, sock
    yield d
    d.stop()
    os.rmdir(sock_dir)


def frames():
    return [lab.gre_from_peer(p, Ether(src=lab.client_mac(p, n), dst="02:00:00:00:ff:01") /
                              IP(src="10.0.%d.%d" % (p, n), dst="10.9.9.9") / (b"x" * (20 + n)))
            for p in range(PEERS) for n in range(CLIENTS)]


def test_scrape_while_traffic_flows_matches_the_cli(stats_daemon):
    d = stats_daemon
    d.setup_lab(n_peers=PEERS)
    d.send("pg0", frames())  # learns every peer and client
    assert len(d.wait_clients(PEERS * CLIENTS)) == PEERS * CLIENTS
    scrape = lambda: parse_prometheus(get(http.client.HTTPConnection(
        "127.0.0.1", d.port, timeout=10), "/metrics")[2])
    before = scrape()

    # Rounds of every frame, replayed at a bounded rate while we scrape.
    rounds = 400
    pcap = os.path.join(d.dir, "flow.pcap")
    lab.wrpcap(pcap, frames())
    d.ctl("packet-generator", "new", "{", "name", "flow", "limit", str(rounds * PEERS * CLIENTS),
          "rate", "4000", "interface", "pg0", "node", "ethernet-input", "pcap", pcap, "}")
    d.ctl("packet-generator", "enable-stream", "flow")
    seen = []
    deadline = time.time() + 3
    while time.time() < deadline and len(seen) < 20:
        seen.append(sum(peer_series(scrape(), "v2uzur_peer_rx_packets_total").values()))
        time.sleep(0.05)
    d.wait_stream("flow", timeout=30)
    # Counters only grow, and grew while we looked.
    assert seen == sorted(seen)
    assert seen[-1] > seen[0]

    after = scrape()
    cli = cli_peers(d)
    assert len(cli) == PEERS
    rx = peer_series(after, "v2uzur_peer_rx_packets_total")
    rx0 = peer_series(before, "v2uzur_peer_rx_packets_total")
    for p in range(PEERS):
        ip = lab.peer_ip(p)
        assert rx[ip] - rx0[ip] == rounds * CLIENTS
        assert rx[ip] == cli[ip]["rx_packets"]
        assert peer_series(after, "v2uzur_peer_rx_bytes_total")[ip] == cli[ip]["rx_bytes"]
        assert peer_series(after, "v2uzur_peer_clients")[ip] == cli[ip]["clients"] == CLIENTS
        assert peer_series(after, "v2uzur_peer_drops_total")[ip] == cli[ip]["drops"]
        assert re.match(r"[\d.]+ seconds ago", cli[ip]["last_seen"])
        assert abs(peer_series(after, "v2uzur_peer_last_seen_timestamp_seconds")[ip] -
                   time.time()) < 30
    # The plug-in's totals and the uplink's counters agree with the CLI too.
    assert after[("v2uzur_clients", frozenset())] == PEERS * CLIENTS
    assert after[("v2uzur_peers", frozenset())] == PEERS
    pg0 = {k: v for k, v in after.items() if dict(k[1]).get("interface") == "pg0"}
    assert pg0[("vnet_interface_rx_packets_total",
                frozenset({("interface", "pg0"), ("sw_if_index", "1")}))] == \
        (rounds + 1) * PEERS * CLIENTS

    # The JSON form holds the same per-client numbers as show v2uzur clients.
    r = d.ctl("--json", "show", "v2uzur", "clients")
    rows = [row for line in r.splitlines() for row in json.loads(line)["v2uzur_client"]["rows"]]
    clients = d.clients()
    # A peer counts what its clients count, their learning frames included.
    for p in range(PEERS):
        ip = lab.peer_ip(p)
        mine = [c for c in clients.values() if c["peer"] == ip]
        assert cli[ip]["rx_packets"] == sum(c["rx_packets"] for c in mine) == \
            (rounds + 1) * CLIENTS
        assert cli[ip]["rx_bytes"] == sum(c["rx_bytes"] for c in mine)
    assert len(rows) == len(clients) == PEERS * CLIENTS
    for row in rows:
        c = clients[(row["mac"], int(row["vlan"]))]
        assert (row["rx_packets"], row["rx_bytes"], row["peer"]) == \
            (c["rx_packets"], c["rx_bytes"], c["peer"])
        assert row["rx_packets"] == rounds + 1


def test_pages_queries_and_refusals(stats_daemon):
    d = stats_daemon
    d.setup_lab(n_peers=PEERS)
    d.send("pg0", frames())
    d.wait_clients(PEERS * CLIENTS)
    conn = lambda: http.client.HTTPConnection("127.0.0.1", d.port, timeout=10)

    # Clients only when asked, a page at a time, each naming the next.
    assert "v2uzur_client_rx_packets_total" not in get(conn(), "/metrics")[2]
    macs, start = [], 0
    while True:
        status, ctype, body = get(conn(), "/metrics?section=clients&format=json&count=5&start=%d"
                                  % start)
        assert status == 200 and ctype == "application/json"
        table = json.loads(body)["v2uzur_client"]
        assert len(table["rows"]) <= 5
        macs += [r["mac"] for r in table["rows"]]
        if "next_start" not in table:
            break
        start = table["next_start"]
    assert sorted(macs) == sorted(lab.client_mac(p, n) for p in range(PEERS)
                                  for n in range(CLIENTS))
    # Prometheus text of a short page says where the next one starts.
    body = get(conn(), "/metrics?section=clients&count=5")[2]
    assert parse_prometheus(body)[("v2uzur_client_page_next_start", frozenset())] > 0

    # The Unix socket serves the same.
    status, _, body = get(UnixHTTPConnection(d.stats_sock), "/metrics?section=v2uzur")
    assert status == 200
    assert parse_prometheus(body)[("v2uzur_peers", frozenset())] == PEERS

    for target, method, code in [("/metrics", "POST", 405), ("/", "GET", 404),
                                 ("/metrics?section=nosuch", "GET", 400),
                                 ("/metrics?count=0", "GET", 400),
                                 ("/metrics?section=a%22b", "GET", 400),
                                 ("/metrics?bogus=1", "GET", 400)]:
        assert get(conn(), target, method)[0] == code, (target, method)

    # A client that sends half a request and stops is dropped, not waited on forever.
    s = socket.create_connection(("127.0.0.1", d.port))
    s.sendall(b"GET /metr")
    s.settimeout(15)
    t0 = time.time()
    assert s.recv(100) == b""
    assert time.time() - t0 < 12
    s.close()
    # ... and the endpoint serves on meanwhile.
    assert get(conn(), "/metrics?section=buffers")[0] == 200


def test_scrapes_do_not_stop_the_workers(stats_daemon):
    d = stats_daemon
    d.setup_lab(n_peers=PEERS)
    syncs = lambda: parse_prometheus(get(http.client.HTTPConnection(
        "127.0.0.1", d.port, timeout=10), "/metrics?section=barrier")[2])[
            ("vlib_barrier_syncs_total", frozenset())]
    # Other barrier users (ageing once a second) may sync meanwhile: many
    # scrapes must not add one each.
    n0 = syncs()
    threads = [threading.Thread(target=lambda: [syncs() for _ in range(10)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert syncs() - n0 < 20

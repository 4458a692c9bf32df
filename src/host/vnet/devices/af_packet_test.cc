// AF_PACKET host interfaces: command errors in-process, and real traffic
// through the daemon between network namespaces (veth pairs, scapy).
#include "host/vnet/devices/af_packet.h"

#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "host/vlib/test_host.h"
#include "host/vnet/devices/af_packet_priv.h"
#include "host/vnet/devices/netns_test.h"
#include "host/vnet/ethernet/ethernet.h"

namespace {

TEST(AfPacket, CommandErrors) {
  test_host_start();
  // Each error is matched as a substring. For v2uzur-none0 the expected text stops at the colon,
  // so the system's own message after it does not matter. The sixteen-letter name is one over the
  // limit, and 0 and 65 lie just outside the queue range.
  struct {
    const char *line, *error;
  } cases[] = {
      {"create host-interface", "missing host interface name"},
      {"create host-interface hw-addr 02:00:00:00:00:01", "missing host interface name"},
      {"create host-interface name lo bogus", "unknown input `bogus'"},
      {"create host-interface name abcdefghijklmnop", "must be 1 to 15 characters"},
      {"create host-interface name lo hw-addr 01:00:5e:00:00:01", "must be a unicast address"},
      {"create host-interface name v2uzur-none0", "host-interface v2uzur-none0: "},
      {"delete host-interface name v2uzur-none0", "no host-interface host-v2uzur-none0"},
      {"delete host-interface", "missing host interface name"},
      {"create host-interface name lo num-rx-queues 0", "num-rx-queues must be 1 to 64"},
      {"create host-interface name lo num-rx-queues 65", "num-rx-queues must be 1 to 64"},
      {"create host-interface name lo rx-frames 70000", "must be at most 65536"},
      {"create host-interface name lo qdisc-bypass maybe", "unknown input `qdisc-bypass maybe'"},
  };
  for (auto &c : cases) {
    vlib_cli_result_t r = test_cli(c.line);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.line << " -> " << r.error;
  }
  // Packet sockets need privileges, so only as root is the command expected to get as far as
  // finding that lo is not Ethernet.
  if (geteuid() == 0) {
    vlib_cli_result_t r = test_cli("create host-interface name lo");
    EXPECT_NE(r.error.find("not an Ethernet interface"), std::string::npos) << r.error;
  }
  // None of the refused commands may leave a receive queue behind.
  EXPECT_EQ(test_cli_ok("show interface rx-placement"), "");
  test_host_finish();
}

// A ring smaller than a frame of buffers that the kernel has filled whole is
// read once around: each ring frame is delivered once and handed back.
TEST(AfPacket, FullRingSmallerThanAFrameIsReadOnce) {
  test_host_start();
  test_cli_ok("create packet-generator interface pg0");
  test_cli_ok("set interface state pg0 up");
  vnet_main_t *vnm = vnet_get_main();
  vlib_main_t *vm = vlib_get_main();
  u32 sw_if_index = vnet_sw_interface_find_by_name(vnm, "pg0");
  ASSERT_NE(sw_if_index, ~0u);

  // The ring lives in ordinary memory and the test plays the kernel's part. Data at offset 128
  // leaves room for the ring header and the link-layer address in front of it.
  constexpr u32 kFrames = 4, kFrameSize = 2048, kMac = 128, kLen = 60;
  // The 64 spare bytes allow the ring's start to be rounded up to a 64-byte boundary below; at
  // most 63 of them are skipped.
  std::vector<u8> mem(kFrames * kFrameSize + 64);
  af_packet_if_t apif{};
  apif.sw_if_index = sw_if_index;
  apif.hw_if_index = vnet_get_sw_interface(vnm, sw_if_index)->hw_if_index;
  af_packet_rxq_t rxq{};
  rxq.apif = &apif;
  rxq.fd = -1;
  rxq.next_stats_clock = ~0ull;
  rxq.rx = {(u8 *)(((uword)mem.data() + 63) & ~(uword)63), kFrameSize, kFrames, 0};
  for (u32 i = 0; i < kFrames; i++) {
    tpacket2_hdr *h = af_packet_ring_frame(&rxq.rx, i);
    // In a TPACKET_V2 ring the link-layer address follows the aligned frame header.
    auto *sll = (sockaddr_ll *)((u8 *)h + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
    sll->sll_pkttype = PACKET_HOST;
    h->tp_mac = kMac;
    h->tp_len = h->tp_snaplen = kLen;
    memset((u8 *)h + kMac, 0x11 * (i + 1), kLen);
    // Every frame is marked as filled before the node runs, so the reader meets no kernel-owned
    // frame on its first pass that would stop it.
    h->tp_status = TP_STATUS_USER;
  }
  vlib_node_runtime_t *rt = vlib_node_get_runtime(vm, af_packet_input_node.index);
  // Exactly 4. After the last frame the reader is back at frame 0, which must by then be handed
  // back and not count as new.
  EXPECT_EQ(af_packet_device_input(vm, rt, &rxq), kFrames);
  for (u32 i = 0; i < kFrames; i++)
    EXPECT_EQ(af_packet_ring_frame(&rxq.rx, i)->tp_status, (u32)TP_STATUS_KERNEL) << i;
  // Four frames on from 0 in a ring of four is 0 again.
  EXPECT_EQ(rxq.rx.next, 0u);
  vlib_host_run_once();  // the delivered frames go on and are dropped
  test_host_finish();
}

// ---------------------------------------------------------------------------
// Real traffic.

const std::string kMacA = "02:00:00:00:aa:01", kMacB = "02:00:00:00:bb:01";

// A test frame from kMacA.
std::string frame(const std::string &dst, size_t len, unsigned seed, const std::string &tags = "") {
  // 0x88b5 is an EtherType set aside for local experiments, so no protocol handler claims these
  // frames.
  return netns_frame(kMacA, dst, 0x88b5, len, seed, tags);
}

unsigned long long buffers_used(netns_daemon &d) {
  std::string out = d.ok("show buffers");
  std::smatch m;
  // Takes the last number of the default-numa-0 row. The space before the group matters: without
  // it the greedy .* would swallow all but the last digit, and 120 would read as 0. If nothing
  // matches, ~0 keeps the caller waiting and then fails it, where 0 would pass.
  return std::regex_search(out, m, std::regex("default-numa-0.* ([0-9]+)\\s*$"))
             ? std::stoull(m[1].str())
             : ~0ull;
}

// Every buffer comes back once traffic stops (the loop may still be busy).
void expect_buffers_back(netns_daemon &d) {
  unsigned long long used = ~0ull;
  // Polls up to 100 times with 20 ms in between, about two seconds, and stops at the first zero.
  for (int i = 0; i < 100 && used != 0; i++) {
    used = buffers_used(d);
    if (used) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(used, 0u) << d.ok("show buffers");
}

// Shared setup for tests that run the daemon between two peer namespaces, a_ and b_. Each test
// creates its own veth pairs, starts d_ with the worker count it needs, and calls stop_daemon() as
// its last step, since there is no TearDown() to do it.
class AfPacketTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_TEST_ENTER_OR_SKIP();
    // With IPv6 on, the kernel sends frames of its own, such as neighbour discovery, which would
    // upset the exact packet counts. It is turned off here and in both peers.
    ASSERT_EQ(netns::disable_ipv6(), "");
    for (auto *p : {&a_, &b_}) {
      ASSERT_TRUE(p->ok());
      ASSERT_EQ(netns::disable_ipv6(p), "");
    }
  }
  void stop_daemon() {
    // The log is read before stopping so that a bad exit status can be reported with it, and again
    // afterwards because sanitizers may report only at exit.
    std::string log = d_.log_text();
    EXPECT_EQ(d_.stop(), 0) << log;
    EXPECT_EQ(d_.log_text().find("Sanitizer"), std::string::npos) << d_.log_text();
  }
  netns::peer a_, b_;
  netns_daemon d_;
};

TEST_F(AfPacketTraffic, XconnectCarriesFramesUnchanged) {
  // An MTU of 4000 lets the 3014-byte frame below through.
  ASSERT_EQ(netns::make_veth("xc0", "xc0p", a_, 4000), "");
  ASSERT_EQ(netns::make_veth("xc1", "xc1p", b_, 4000), "");
  ASSERT_TRUE(d_.start(0));
  EXPECT_EQ(d_.ok("create host-interface name xc0"), "host-xc0\n");
  EXPECT_EQ(d_.ok("create host-interface name xc1 hw-addr 02:00:00:00:11:01"), "host-xc1\n");
  // No hw-addr was given for xc0, so the interface must show the address the kernel device has;
  // xc1 must show the one from its command.
  std::string mac0 = netns_link_mac("xc0");
  ASSERT_FALSE(mac0.empty());
  EXPECT_NE(d_.ok("show hardware-interfaces host-xc0").find("Ethernet address " + mac0),
            std::string::npos);
  EXPECT_NE(d_.ok("show hardware-interfaces host-xc1").find("Ethernet address 02:00:00:00:11:01"),
            std::string::npos);
  EXPECT_EQ(d_.ctl("create host-interface name xc0").status, 1);  // exists
  // A cross-connect works in one direction, so each interface needs its own command.
  d_.ok("set interface l2 xconnect host-xc0 host-xc1");
  d_.ok("set interface l2 xconnect host-xc1 host-xc0");
  d_.ok("set interface state host-xc0 up");
  d_.ok("set interface state host-xc1 up");
  // Set before any traffic. Ten entries are enough for the six frames and the end marker.
  d_.ok("trace add af-packet-input 10");

  std::vector<std::string> frames = {
      frame(kMacB, 60, 1),
      frame("ff:ff:ff:ff:ff:ff", 64, 2),
      frame(kMacB, 1514, 3),
      // Longer than one buffer: a chain on receive and on transmit.
      frame(kMacB, 3014, 4),
      // The kernel takes the outer tag out of the frame; it must come back.
      frame(kMacB, 100, 5, "81006064"),
      frame(kMacB, 100, 6, "88a800c88100012c"),
  };
  EXPECT_TRUE(netns_same_frames(netns_exchange(a_, "xc0p", frames, b_, "xc1p", kMacA), frames));

  // The exchange ends with a marker frame of 60 bytes, which the counters see too. The frames are
  // hex strings, two characters per byte, hence the halving: 4852 bytes of frames plus 60 make
  // 4912.
  unsigned long long n = frames.size() + 1, bytes = 60;  // the end marker
  for (auto &f : frames) bytes += f.size() / 2;
  std::string s0 = d_.ok("show interface host-xc0"), s1 = d_.ok("show interface host-xc1");
  EXPECT_EQ(netns_interface_counter(s0, "rx packets"), n) << s0;
  EXPECT_EQ(netns_interface_counter(s0, "rx bytes"), bytes) << s0;
  EXPECT_EQ(netns_interface_counter(s1, "tx packets"), n) << s1;
  EXPECT_EQ(netns_interface_counter(s1, "tx bytes"), bytes) << s1;
  expect_buffers_back(d_);
  std::string trace = d_.ok("show trace");
  // The long frame is in the ring whole: its captured length equals its length on the wire.
  EXPECT_NE(trace.find("af_packet: host-xc0, next 1, len 3014, snaplen 3014"), std::string::npos)
      << trace;
  // The 100-byte frame shows as 96 because the kernel took out the 4-byte tag and passed its
  // value, 0x6064, beside the data. The byte counters above still expect the full 100.
  EXPECT_NE(trace.find("len 96, snaplen 96, vlan tci 0x6064 restored"), std::string::npos) << trace;
  EXPECT_NE(trace.find("af-packet tx: host-xc1, 100 bytes"), std::string::npos) << trace;

  d_.ok("delete host-interface name xc0");
  EXPECT_EQ(d_.ctl("show interface host-xc0").status, 1);
  // With the first interface deleted, only the other one's queue may remain. The daemon was
  // started without workers, so the main thread polls it.
  EXPECT_EQ(d_.ok("show interface rx-placement"),
            "Thread 0 (v2uzur_main):\n  node af-packet-input:\n    host-xc1 queue 0 (polling)\n");
  stop_daemon();
}

TEST_F(AfPacketTraffic, FramesBeyondTheRingArriveWholeAndOversizeIsCounted) {
  ASSERT_EQ(netns::make_veth("os0", "os0p", a_, 4000), "");
  // The smaller MTU on this side makes transmit the place where long frames are dropped.
  ASSERT_EQ(netns::make_veth("os1", "os1p", b_, 1500), "");
  ASSERT_TRUE(d_.start(0));
  d_.ok("create host-interface name os0");  // ring frames sized for MTU 4000
  d_.ok("create host-interface name os1");
  d_.ok("set interface l2 xconnect host-os0 host-os1");
  d_.ok("set interface state host-os0 up");
  d_.ok("set interface state host-os1 up");
  // Raised after the rings were made: larger frames no longer fit them.
  ASSERT_EQ(netns::run_or_error({"ip", "link", "set", "os0", "mtu", "9000"}), "");
  // The peer's end must be raised as well, or it could not send the 8000-byte frame.
  ASSERT_EQ(netns::run_or_error({"ip", "link", "set", "os0p", "mtu", "9000"}, &a_), "");

  std::string fits = frame(kMacB, 100, 1);
  // 1515 is one byte more than an MTU of 1500 plus the 14-byte Ethernet header. The frame that
  // fits goes last, so its arrival shows that sending still works after the three drops.
  std::vector<std::string> frames = {
      frame(kMacB, 1515, 2),  // beyond host-os1's MTU
      frame(kMacB, 3000, 2),  // and its ring frames
      frame(kMacB, 8000, 3),  // beyond host-os0's ring frame: read whole from the socket
      fits,
  };
  EXPECT_TRUE(netns_same_frames(netns_exchange(a_, "os0p", frames, b_, "os1p", kMacA), {fits}));

  std::string hw0 = d_.ok("show hardware-interfaces host-os0");
  std::string hw1 = d_.ok("show hardware-interfaces host-os1");
  // The 8000-byte frame must not be counted as a receive error, although it does not fit a ring
  // frame.
  EXPECT_EQ(hw0.find("rx frame larger than the ring frame"), std::string::npos) << hw0;
  EXPECT_NE(hw1.find("tx frame longer than the interface MTU: 3"), std::string::npos) << hw1;
  std::string s0 = d_.ok("show interface host-os0"), s1 = d_.ok("show interface host-os1");
  // Four frames and the marker, 12675 bytes together: every one counts as received, including
  // those dropped later on transmit.
  EXPECT_EQ(netns_interface_counter(s0, "rx packets"), 5u) << s0;  // with the end marker
  EXPECT_EQ(netns_interface_counter(s0, "rx bytes"), 60u + 1515 + 3000 + 8000 + 100) << s0;
  EXPECT_EQ(netns_interface_counter(s0, "drops"), 0u) << s0;
  // The three long frames are charged to the sending interface and not to the receiving one, whose
  // drops stay at 0.
  EXPECT_EQ(netns_interface_counter(s1, "tx-error"), 3u) << s1;
  expect_buffers_back(d_);
  stop_daemon();
}

TEST_F(AfPacketTraffic, AnswersArpAndPing) {
  ASSERT_EQ(netns::make_veth("ip0", "ip0p", a_), "");
  ASSERT_EQ(netns::run_or_error({"ip", "addr", "add", "10.77.0.2/24", "dev", "ip0p"}, &a_), "");
  ASSERT_TRUE(d_.start(0));
  d_.ok("create host-interface name ip0");
  d_.ok("set interface ip address host-ip0 10.77.0.1/24");
  d_.ok("set interface state host-ip0 up");
  std::string mac = netns_link_mac("ip0"), peer_mac = netns_link_mac("ip0p", &a_);
  ASSERT_FALSE(mac.empty());

  std::string out;
  EXPECT_EQ(netns::run(netns_scapy({"arp", "ip0p", peer_mac, "10.77.0.2", "10.77.0.1"}), &out, &a_),
            0);
  // Operation 2 is an ARP reply. It must come from the MAC of ip0 and be addressed to the peer's
  // MAC and IP.
  EXPECT_NE(out.find("ARP 2 " + mac + " 10.77.0.1 " + peer_mac + " 10.77.0.2"), std::string::npos)
      << out;

  // Through the kernel's own routing and neighbour resolution.
  EXPECT_EQ(netns::run(netns_scapy({"ping", "10.77.0.1", "4660", "7"}), &out, &a_), 0);
  // The expected payload is the 48 bytes 00 to 2f in hex. The reply must also bring back
  // identifier 4660 and sequence number 7.
  std::string payload;
  for (int i = 0; i < 48; i++) payload += format({}, "%02x", i);
  EXPECT_NE(out.find("REPLY 10.77.0.1 0 4660 7 " + payload), std::string::npos) << out;
  // The peer kernel's own neighbour entry must hold the interface's address as well.
  netns::run({"ip", "neigh", "show", "10.77.0.1"}, &out, &a_);
  EXPECT_NE(out.find("lladdr " + mac), std::string::npos) << out;
  expect_buffers_back(d_);
  stop_daemon();
}

// TCP and UDP between two namespaces whose veths keep Linux's default
// offloads, bridged by the daemon: the senders leave checksums to offload
// and hand over 64 KiB TSO frames, which must reach the other side as wire
// frames with valid checksums. Several flows, spread over receive queues.
class AfPacketOffloads : public AfPacketTraffic {
 protected:
  // Runs the whole scenario for a number of daemon workers and receive queues. The ASSERT and SKIP
  // macros return from this function only, so the calling tests do nothing after it.
  void transfer(unsigned workers, unsigned queues) {
    ASSERT_EQ(netns::make_veth("of0", "of0p", a_), "");
    ASSERT_EQ(netns::make_veth("of1", "of1p", b_), "");
    ASSERT_EQ(netns::run_or_error({"ip", "addr", "add", "10.78.0.1/24", "dev", "of0p"}, &a_), "");
    ASSERT_EQ(netns::run_or_error({"ip", "addr", "add", "10.78.0.2/24", "dev", "of1p"}, &b_), "");
    std::string feat;
    // Without TSO the sender would cut its data itself and there would be nothing to segment here,
    // so the test is skipped before the daemon starts.
    netns::run({"ethtool", "-k", "of0p"}, &feat, &a_);
    if (feat.find("tcp-segmentation-offload: on") == std::string::npos)
      GTEST_SKIP() << "veth without TSO here: " << feat.substr(0, 200);
    ASSERT_TRUE(d_.start(workers));
    std::string q = " num-rx-queues " + std::to_string(queues);
    d_.ok("create host-interface name of0" + q);
    d_.ok("create host-interface name of1" + q);
    d_.ok("set interface l2 xconnect host-of0 host-of1");
    d_.ok("set interface l2 xconnect host-of1 host-of0");
    d_.ok("set interface state host-of0 up");
    d_.ok("set interface state host-of1 up");

    // The server answers each UDP datagram and counts each TCP stream's bytes.
    const char *server = R"(
import hashlib, socket, sys, threading
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("10.78.0.2", 5002))
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("10.78.0.2", 5001)); t.listen(8)
def echo():
    while True:
        d, a = u.recvfrom(2048); u.sendto(d[::-1], a)
threading.Thread(target=echo, daemon=True).start()
print("READY", flush=True)
def serve(c):
    h = hashlib.sha256(); n = 0
    while True:
        d = c.recv(1 << 16)
        if not d: break
        h.update(d); n += len(d)
    c.sendall(("%d %s" % (n, h.hexdigest())).encode()); c.close()
while True:
    c, _ = t.accept(); threading.Thread(target=serve, args=(c,)).start()
)";
    // One UDP datagram comes first, to be returned reversed. Then four threads each send 4 MiB
    // (256 * 16384 bytes) over a connection of their own, close the sending side so that the
    // server sees the end, and compare the returned byte count and SHA-256 with their own.
    // Corruption or loss in any stream lowers the number printed.
    const char *client = R"(
import hashlib, socket, sys, threading
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(3)
u.sendto(b"offer?", ("10.78.0.2", 5002))
print("UDP", u.recvfrom(2048)[0].decode(), flush=True)
data = bytes(range(256)) * 16384
want = "%d %s" % (len(data), hashlib.sha256(data).hexdigest())
res = []
def one():
    s = socket.create_connection(("10.78.0.2", 5001), timeout=20)
    s.sendall(data); s.shutdown(socket.SHUT_WR)
    res.append(s.recv(200).decode() == want)
ts = [threading.Thread(target=one) for _ in range(4)]
[t.start() for t in ts]; [t.join() for t in ts]
print("TCP", sum(res), flush=True)
)";
    netns::process srv({"/usr/bin/python3", "-c", server}, &b_);
    // The server prints READY once both its sockets are bound and the TCP one is listening, so a
    // client started after that is not refused.
    for (int i = 0; i < 100 && srv.output().find("READY") == std::string::npos; i++)
      srv.poll_output(50);
    ASSERT_NE(srv.output().find("READY"), std::string::npos) << srv.output();
    std::string out;
    EXPECT_EQ(netns::run({"/usr/bin/python3", "-c", client}, &out, &a_, 60), 0) << out;
    // "offer?" reversed: the datagram got there and the answer came back, each with a checksum the
    // receiving kernel accepted.
    EXPECT_NE(out.find("UDP ?reffo"), std::string::npos) << out;
    EXPECT_NE(out.find("TCP 4"), std::string::npos) << out;

    std::string hw0 = d_.ok("show hardware-interfaces host-of0");
    // The transfer alone would also succeed if nothing had been offloaded. These lines show that
    // both kinds of software work took place, and the next two that no frame was refused or lost
    // for its size.
    EXPECT_NE(hw0.find("rx frames segmented in software"), std::string::npos) << hw0;
    EXPECT_NE(hw0.find("rx checksums completed in software"), std::string::npos) << hw0;
    EXPECT_EQ(hw0.find("rx offload header does not match"), std::string::npos) << hw0;
    EXPECT_EQ(hw0.find("rx frame larger than the ring frame"), std::string::npos) << hw0;
    // Spreading by flow hash is expected only where there are several queues to spread over.
    if (queues > 1) {
      EXPECT_NE(hw0.find("fanout by flow hash"), std::string::npos) << hw0;
    }
    expect_buffers_back(d_);
    stop_daemon();
  }
};

TEST_F(AfPacketOffloads, TcpAndUdpWithDefaultOffloadsOneQueue) {
  // No workers: the main thread does the receiving and sending for both interfaces.
  transfer(0, 1);
}

TEST_F(AfPacketOffloads, TcpAndUdpWithDefaultOffloadsTwoQueuesTwoWorkers) {
  // Two workers and two queues per interface, so the four TCP flows may be handled by different
  // threads at once.
  transfer(2, 2);
}

// What the kernel drops before a ring nobody reads is counted as the
// interface's rx-miss and in `show errors`.
TEST(AfPacketRx, KernelDropsBeforeTheRingAreRxMiss) {
  NETNS_TEST_ENTER_OR_SKIP();
  ASSERT_EQ(netns::disable_ipv6(), "");
  netns::peer a;
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(netns::disable_ipv6(&a), "");
  ASSERT_EQ(netns::make_veth("km0", "km0p", a), "");
  // Unlike the traffic tests above, the host runs inside this process, so the test decides when
  // the ring is polled.
  test_host_start({.manual_clock = false});
  test_cli_ok("create host-interface name km0 rx-frames 32");
  test_cli_ok("set interface state host-km0 up");
  af_packet_if_t *apif = af_packet_get_if_by_host_name("km0");
  ASSERT_NE(apif, nullptr);
  // The counts below are worked out from this value, and the check makes sure that the requested
  // 32 was not rounded.
  u32 ring = apif->rxqs[0]->rx.n_frames;
  ASSERT_EQ(ring, 32u);

  // Sent while the host is not polling: the ring holds 32.
  constexpr u32 kSent = 200;
  ASSERT_TRUE(netns::send_raw_frames(a, "km0p", kSent));
  // Polling starts only now, so the frames beyond the first 32 have already been dropped and these
  // rounds cannot bring them back.
  for (int i = 0; i < 4; i++) vlib_host_run_once();

  std::string show = test_cli_ok("show interface host-km0");
  EXPECT_EQ(netns_interface_counter(show, "rx packets"), ring) << show;
  // 200 sent less 32 kept leaves 168 missed.
  EXPECT_EQ(netns_interface_counter(show, "rx-miss"), kSent - ring) << show;
  std::string hw = test_cli_ok("show hardware-interfaces host-km0");
  // The kernel's packet count includes those it dropped, so it says 200 and not 32.
  EXPECT_NE(hw.find(format({}, "kernel: %u packets, %u dropped before the ring", kSent,
                           kSent - ring)),
            std::string::npos)
      << hw;
  EXPECT_NE(test_cli_ok("show errors").find("rx dropped by the kernel before the ring"),
            std::string::npos);
  test_cli_ok("delete host-interface name km0");
  test_host_finish();
}

// The transmit node fills in an IPv4 header checksum left to offload, and
// only that one; nothing else in the frame changes.
TEST(AfPacketTx, ComputesOffloadedIp4ChecksumInSoftware) {
  NETNS_TEST_ENTER_OR_SKIP();
  ASSERT_EQ(netns::disable_ipv6(), "");
  netns::peer a;
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(netns::disable_ipv6(&a), "");
  ASSERT_EQ(netns::make_veth("ck0", "ck0p", a), "");
  int fd = -1;
  // setns() changes the network namespace of the calling thread only, so a short-lived thread
  // enters the peer's. The socket stays tied to the namespace it was created in and can be used
  // from here after the join.
  std::thread([&] {
    if (setns(a.fd(), CLONE_NEWNET) != 0) return;
    fd = socket(AF_PACKET, SOCK_RAW, clib_host_to_net_u16(ETH_P_ALL));
    sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = clib_host_to_net_u16(ETH_P_ALL);
    // The name has to be looked up inside the peer namespace, where ck0p lives.
    sll.sll_ifindex = (int)if_nametoindex("ck0p");
    // A receive timeout of five seconds makes a missing frame fail the test and not hang it.
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd, (sockaddr *)&sll, sizeof sll) != 0) fd = -1;
  }).join();
  ASSERT_GE(fd, 0);

  test_host_start({.manual_clock = false});
  test_cli_ok("create host-interface name ck0");
  test_cli_ok("set interface state host-ck0 up");
  vnet_main_t *vnm = vnet_get_main();
  vlib_main_t *vm = vlib_get_main();
  u32 sw_if_index = vnet_sw_interface_find_by_name(vnm, "host-ck0");
  ASSERT_NE(sw_if_index, ~0u);
  u32 tx_node = vnet_get_sup_hw_interface(vnm, sw_if_index)->tx_node_index;

  // IPv4/UDP from 10.0.0.1 to 10.0.0.2 with checksum 0xdead: wrong either way.
  std::string hex = netns_frame(kMacA, kMacB, 0x0800, 14, 0) +
                    "4500002e1234000040111e0d0a0000010a000002"
                    "1f901f90001a0000" +
                    std::string(36, '5');
  // Hex digits, two per byte: 28 for the Ethernet header, then 20 for the first 10 bytes of the IP
  // header. This is the checksum, at bytes 24 and 25 of the frame.
  hex.replace(2 * 14 + 20, 4, "dead");
  std::vector<u8> bytes;
  for (size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back((u8)std::stoi(hex.substr(i, 2), 0, 16));
  // Two frames that differ in the offload flag and in their last byte. That byte tells them apart
  // on arrival, so the order they come in does not matter to the matching.
  struct {
    bool offload;
    u8 seq;
  } cases[] = {{true, 1}, {false, 2}};
  u32 bis[2];
  ASSERT_EQ(vlib_buffer_alloc(vm, bis, 2), 2u);
  // Both buffers go straight to the interface's transmit node in one frame, skipping the nodes
  // that would normally come before it.
  vlib_frame_t *f = vlib_get_frame_to_node(vm, tx_node);
  for (u32 i = 0; i < 2; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, bis[i]);
    memcpy(b->data, bytes.data(), bytes.size());
    b->data[bytes.size() - 1] = cases[i].seq;
    b->current_length = (u16)bytes.size();
    vnet_buffer(b)->sw_if_index[VLIB_TX] = sw_if_index;
    // Tells the transmit node where the IPv4 header starts, behind 14 bytes of Ethernet. The flag
    // on the next line marks the offset as valid.
    vnet_buffer(b)->l3_hdr_offset = 14;
    b->flags |= VNET_BUFFER_F_L3_HDR_OFFSET_VALID;
    if (cases[i].offload) vnet_buffer_offload_flags_set(b, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
    f->buffers[f->n_vectors++] = bis[i];
  }
  vlib_put_frame_to_node(vm, tx_node, f);
  vlib_host_run_once();

  for (auto &c : cases) {
    u8 got[2048];
    ssize_t n;
    // Passes over unrelated frames and stops at the one wanted. A timeout makes recv() return -1,
    // which ends the loop and fails the length check.
    do {
      n = recv(fd, got, sizeof got, 0);
    } while (n > 0 && (n != (ssize_t)bytes.size() || got[n - 1] != c.seq));
    ASSERT_EQ(n, (ssize_t)bytes.size()) << "frame " << (int)c.seq << " not received";
    auto *ip = (ip4_header_t *)(got + 14);
    // The frame with the flag must arrive with a correct checksum, the one without must still
    // carry the wrong 0xdead.
    EXPECT_EQ(ip4_header_checksum_is_valid(ip), c.offload) << (int)c.seq;
    if (c.offload) memcpy(got + 24, bytes.data() + 24, 2);  // the rest is untouched
    // Undoes the marker byte, as the line above does for the computed checksum, so that the
    // comparison covers the whole frame.
    got[n - 1] = bytes.back();
    EXPECT_EQ(memcmp(got, bytes.data(), bytes.size()), 0) << (int)c.seq;
  }
  close(fd);
  test_cli_ok("delete host-interface name ck0");
  test_host_finish();
}

// Kicks of the watched socket (a zero-length send).
int kick_watch_fd = -1;
// Atomic because the function below replaces sendto() for the whole process, worker threads
// included.
std::atomic<u32> kicks{0};

}  // namespace

// Defined in the program itself, this takes the place of the C library's sendto(), which lets the
// test count kicks without hooks in the device code. It has to stand outside the unnamed namespace
// to be visible under that name. Every call is passed on unchanged.
extern "C" ssize_t sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *addr,
                          socklen_t addr_len) {
  // RTLD_NEXT finds the definition after this one, the real function. A plain lookup by name could
  // find this one again and recurse.
  static auto *real = (ssize_t(*)(int, const void *, size_t, int, const sockaddr *,
                                  socklen_t))dlsym(RTLD_NEXT, "sendto");
  // A send without data on the watched socket is what counts as a kick; other sockets and sends
  // with data do not.
  if (fd == kick_watch_fd && n == 0) kicks++;
  return real(fd, buf, n, flags, addr, addr_len);
}

namespace {

// Each thread transmits through a socket and ring of its own; a full ring
// is kicked once to reclaim frames, then the frame is dropped and counted.
TEST(AfPacketTx, RingPerThreadKickedOnceWhenFull) {
  NETNS_TEST_ENTER_OR_SKIP();
  netns::peer a;
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(netns::make_veth("kk0", "kk0p", a), "");
  test_host_start({.workers = 2, .manual_clock = false});
  test_cli_ok("create host-interface name kk0 tx-frames 64");
  test_cli_ok("set interface state host-kk0 up");
  vnet_main_t *vnm = vnet_get_main();
  vlib_main_t *vm = vlib_get_main();
  u32 sw_if_index = vnet_sw_interface_find_by_name(vnm, "host-kk0");
  ASSERT_NE(sw_if_index, ~0u);
  u32 tx_node = vnet_get_sup_hw_interface(vnm, sw_if_index)->tx_node_index;
  af_packet_if_t *apif = af_packet_get_if_by_host_name("kk0");
  ASSERT_NE(apif, nullptr);
  // One transmit queue for the main thread and one for each of the two workers.
  ASSERT_EQ(apif->txqs.size(), 3u);
  EXPECT_NE(apif->txqs[0]->fd, apif->txqs[1]->fd);
  EXPECT_NE(apif->txqs[1]->fd, apif->txqs[2]->fd);
  // The main thread's queue, which is the one used here because the test sends from the main
  // thread.
  af_packet_txq_t *q = apif->txqs[0];
  EXPECT_EQ(q->tx.n_frames, 64u);

  // Sends a single 60-byte frame and runs the loop once. A failed ASSERT in here leaves only the
  // lambda, not the test.
  auto send_one = [&] {
    u32 bi;
    ASSERT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    memset(b->data, 0x5a, 60);
    // The length is given explicitly because the literal contains zero bytes, which would end a
    // string copy early.
    memcpy(b->data, "\x02\x00\x00\x00\x00\x0b\x02\x00\x00\x00\x00\x0a\x88\xb5", 14);
    b->current_length = 60;
    vnet_buffer(b)->sw_if_index[VLIB_TX] = sw_if_index;
    vlib_frame_t *f = vlib_get_frame_to_node(vm, tx_node);
    f->buffers[f->n_vectors++] = bi;
    vlib_put_frame_to_node(vm, tx_node, f);
    vlib_host_run_once();
  };
  // Watching starts only now, so kicks made while the interface came up are not counted.
  kick_watch_fd = q->fd;
  // Every frame of the main thread's ring busy: one kick to reclaim, then a drop.
  for (u32 i = 0; i < q->tx.n_frames; i++)
    af_packet_frame_set_status(af_packet_ring_frame(&q->tx, i), TP_STATUS_SENDING);
  // No ring frame is free and the kernel will not release any, since it was never given them. The
  // kick brings nothing back, and the frame is counted as a full-ring error.
  send_one();
  EXPECT_EQ(af_packet_error_count(apif, AF_PACKET_ERROR_TX_RING_FULL), 1u);
  // Makes the ring usable again, so the next send takes the normal path.
  for (u32 i = 0; i < q->tx.n_frames; i++)
    af_packet_frame_set_status(af_packet_ring_frame(&q->tx, i), TP_STATUS_AVAILABLE);
  // A queued frame: the kick that hands it over.
  send_one();
  kick_watch_fd = -1;
  // One kick for the full ring and one for the queued frame. A node that kept retrying on a full
  // ring would give a higher number.
  EXPECT_EQ(kicks.load(), 2u);
  test_cli_ok("delete host-interface name kk0");
  test_host_finish();
}

TEST_F(AfPacketTraffic, RxPlacementMovesQueuesBetweenThreads) {
  ASSERT_EQ(netns::make_veth("rp0", "rp0p", a_), "");
  ASSERT_EQ(netns::make_veth("rp1", "rp1p", b_), "");
  ASSERT_TRUE(d_.start(2));
  d_.ok("create host-interface name rp0");
  d_.ok("create host-interface name rp1");
  // New queues go to the least loaded worker.
  EXPECT_EQ(d_.ok("show interface rx-placement"),
            "Thread 1 (v2uzur_wk_0):\n  node af-packet-input:\n    host-rp0 queue 0 (polling)\n"
            "Thread 2 (v2uzur_wk_1):\n  node af-packet-input:\n    host-rp1 queue 0 (polling)\n");
  // Workers count from 0, so worker 2 is the first that does not exist with two of them, just as
  // queue 1 is the first missing one on an interface with a single queue.
  struct {
    const char *line, *error;
  } errors[] = {
      {"set interface rx-placement host-rp1 worker 2", "worker 2 does not exist (2 workers)"},
      {"set interface rx-placement host-rp1 queue 1 worker 0", "host-rp1 has no queue 1"},
      {"set interface rx-placement local0 main", "local0 has no receive queues"},
      {"set interface rx-placement host-rp1", "worker K or main is required"},
      {"set interface rx-placement host-rp1 worker 0 now", "unknown input `now'"},
  };
  for (auto &e : errors) {
    netns_daemon::result r = d_.ctl(e.line);
    EXPECT_EQ(r.status, 1) << e.line;
    EXPECT_NE(r.out.find(e.error), std::string::npos) << e.line << " -> " << r.out;
  }
  // Worker K runs as thread K + 1, thread 0 being the main thread. After these two moves nothing
  // is left on thread 2, and the listing leaves that thread out.
  d_.ok("set interface rx-placement host-rp0 main");
  d_.ok("set interface rx-placement host-rp1 queue 0 worker 0");
  EXPECT_EQ(d_.ok("show interface rx-placement"),
            "Thread 0 (v2uzur_main):\n  node af-packet-input:\n    host-rp0 queue 0 (polling)\n"
            "Thread 1 (v2uzur_wk_0):\n  node af-packet-input:\n    host-rp1 queue 0 (polling)\n");

  d_.ok("set interface l2 xconnect host-rp0 host-rp1");
  d_.ok("set interface l2 xconnect host-rp1 host-rp0");
  d_.ok("set interface state host-rp0 up");
  d_.ok("set interface state host-rp1 up");
  std::vector<std::string> a_to_b, b_to_a;
  // Each frame has its own length, 60 to 79 bytes, and its own seed, so a lost or swapped frame
  // shows in the comparison.
  for (unsigned i = 0; i < 20; i++) {
    a_to_b.push_back(frame(kMacB, 60 + i, i));
    b_to_a.push_back(netns_frame(kMacB, kMacA, 0x88b5, 60 + i, i));
  }
  // Received on the main thread and sent from it, then received on a worker.
  EXPECT_TRUE(netns_same_frames(netns_exchange(a_, "rp0p", a_to_b, b_, "rp1p", kMacA), a_to_b));
  // The opposite direction, received on worker 0 through rp1. The MAC passed last is that of the
  // sender, here kMacB.
  EXPECT_TRUE(netns_same_frames(netns_exchange(b_, "rp1p", b_to_a, a_, "rp0p", kMacB), b_to_a));
  // Moved while traffic flows.
  d_.ok("set interface rx-placement host-rp0 worker 1");
  EXPECT_TRUE(netns_same_frames(netns_exchange(a_, "rp0p", a_to_b, b_, "rp1p", kMacA), a_to_b));
  std::string s0 = d_.ok("show interface host-rp0");
  // Both runs from a_ arrive on rp0, the first read by the main thread and the second by worker 1.
  // Each has 20 frames and an end marker, so the counter must show 42 across the move.
  EXPECT_EQ(netns_interface_counter(s0, "rx packets"), 2 * (a_to_b.size() + 1)) << s0;
  stop_daemon();
}

}  // namespace

// DPDK interfaces: the startup section, ports in-process on net_ring (no
// kernel needed), and real traffic through the daemon on veth pairs with
// net_af_xdp and net_af_packet.
#include <rte_eth_ring.h>  // DPDK headers first: the host's always_inline
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <rte_ring.h>

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "daemon/startup_config.h"
#include "daemon/test_daemon.h"
#include "host/vlib/test_host.h"
#include "host/vnet/devices/dpdk.h"
#include "host/vnet/devices/dpdk_priv.h"
#include "host/vnet/devices/netns_test.h"
#include "host/vnet/devices/rx_queue.h"

// net_af_xdp's close leaves libxdp's 80-byte UMEM record allocated
// (xsk_umem__create), as the daemon's own suppressions say.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__lsan_default_suppressions() {
  // Each pattern is matched as a substring against the frames of a leak's allocation stack, so one
  // frame inside such a library is enough to silence the report.
  return "leak:libxdp.so\nleak:librte_\n";
}
#endif

namespace {

// ---------------------------------------------------------------------------
// The startup section.

TEST(DpdkConfig, SectionsParseOrNameTheBadLine) {
  {
    daemon_config_t cfg;
    startup_config_error_t err;
    // One text mixes devices, defaults and flags, so it also shows that options after a vdev on
    // the same line are read as section parameters and not as part of that vdev.
    ASSERT_TRUE(startup_config_parse(
        "dpdk {\n dev 0000:03:00.0 { name eth0 num-rx-queues 2 }\n"
        " dev default { num-rx-queues 4 num-tx-desc 512 }\n"
        " vdev net_af_xdp0,iface=veth0,queue_count=2 { num-rx-queues 2 }\n"
        " vdev net_null0 no-huge socket-mem 512,256 dev 04:00.1\n}\ncpu { workers 2 }",
        &cfg, &err))
        << err.line << ": " << err.message;
    const dpdk_config_t &d = cfg.dpdk;
    EXPECT_TRUE(d.present);
    EXPECT_TRUE(d.no_huge);
    EXPECT_EQ(d.socket_mem, "512,256");
    EXPECT_EQ(cfg.host.n_workers, 2u);
    // The `default' entry fills d.defaults and does not become a device, which is why five dev and
    // vdev entries leave four devices.
    EXPECT_EQ(d.defaults.num_rx_queues, 4u);
    EXPECT_EQ(d.defaults.num_tx_desc, 512u);
    ASSERT_EQ(d.devices.size(), 4u);
    EXPECT_EQ(d.devices[0].id, "0000:03:00.0");
    EXPECT_EQ(d.devices[0].name, "eth0");
    EXPECT_EQ(d.devices[0].num_rx_queues, 2u);
    EXPECT_FALSE(d.devices[0].is_vdev);
    EXPECT_EQ(d.devices[1].id, "net_af_xdp0");
    // The first comma divides a vdev: the id is what stands before it and devargs is the rest,
    // without the comma. net_null0 has no comma, so its devargs are empty.
    EXPECT_EQ(d.devices[1].devargs, "iface=veth0,queue_count=2");
    EXPECT_TRUE(d.devices[1].is_vdev);
    EXPECT_EQ(d.devices[2].id, "net_null0");
    EXPECT_EQ(d.devices[2].devargs, "");
    EXPECT_EQ(d.devices[3].id, "0000:04:00.1");  // the domain filled in
    // The device remembers the line of its own entry, counted from the start of the whole text and
    // not from the section.
    EXPECT_EQ(d.devices[3].line, 5u);
    std::vector<std::string> args = dpdk_eal_args(d);
    std::string line;
    for (auto &a : args) line += a + " ";
    // Without huge pages the per-node amounts are passed as one sum: 512 + 256 = 768.
    EXPECT_NE(line.find("--no-huge -m 768 "), std::string::npos) << line;
    // PCI devices appear in the allow list in the order configured. As soon as there is one,
    // --no-pci must be absent, or the bus would not be scanned for it.
    EXPECT_NE(line.find("-a 0000:03:00.0 -a 0000:04:00.1 "), std::string::npos) << line;
    EXPECT_EQ(line.find("--no-pci"), std::string::npos) << line;
  }
  {
    daemon_config_t cfg;
    startup_config_error_t err;
    ASSERT_TRUE(startup_config_parse("cpu { workers 1 }", &cfg, &err));
    EXPECT_FALSE(cfg.dpdk.present);  // without the section nothing changes
  }
  struct {
    const char *text;
    u32 line;
    const char *message;
  } bad[] = {
      {"dpdk {\n  bogus\n}", 2, "dpdk: unknown parameter `bogus'"},
      {"dpdk {\n dev 0000:03:00.0 {\n  num-rx-queues 0 } }", 3,
       "dpdk: dev 0000:03:00.0: num-rx-queues: 0 is out of range 1..64"},
      {"dpdk { dev eth0 }", 1, "dpdk: dev: `eth0' is not a PCI address (0000:03:00.0) or default"},
      {"dpdk {\n dev 0000:03:00.0 { name eth0 queues 2 } }", 2,
       "dpdk: dev 0000:03:00.0: unknown parameter `queues'"},
      {"dpdk {\n vdev net_null0\n vdev net_null0,size=64 }", 3,
       "dpdk: vdev net_null0,size=64: net_null0 configured twice (first at line 2)"},
      {"dpdk { vdev ,iface=veth0 }", 1, "dpdk: vdev: `,iface=veth0': expected DRIVERn"},
      {"dpdk { socket-mem 512,,1 }", 1, "dpdk: socket-mem: expected megabytes per NUMA node"},
      {"dpdk {\n no-huge\n socket-mem }", 3, "dpdk: socket-mem: expected a value"},
      {"dpdk { dev 0000:03:00.0 { name a { b } } }", 1, "dpdk: dev 0000:03:00.0: unexpected `{'"},
      {"dpdk {\n vdev net_null0 { name \"a b\" } }", 2, "dpdk: vdev net_null0: name: `a b'"},
      {"dpdk { log-level loud }", 1, "dpdk: log-level: unknown level `loud'"},
      {"dpdk {\n vdev net_null0 {\n", 2, "missing `}'"},
  };
  for (auto &c : bad) {
    daemon_config_t cfg;
    startup_config_error_t err;
    EXPECT_FALSE(startup_config_parse(c.text, &cfg, &err)) << c.text;
    EXPECT_EQ(err.line, c.line) << c.text << " -> " << err.message;
    // The line must match exactly, but the message is searched as a substring, so text around it
    // may change without breaking the case.
    EXPECT_NE(err.message.find(c.message), std::string::npos) << c.text << " -> " << err.message;
  }
}

// ---------------------------------------------------------------------------
// net_ring ports in-process: the test fills their receive rings and reads
// their transmit rings.

struct ring_port {
  // The index in this vector is the receive queue id. The test is the producer on these rings and
  // the consumer on tx, the opposite of the port's roles.
  std::vector<rte_ring *> rx;
  rte_ring *tx = nullptr;
  u16 port_id = 0;
  u32 sw_if_index = ~0u;
};

// Runs the host inside the test process. A test calls start, creates ports, injects frames into
// receive rings, lets the host run, and collects the output with sent. TearDown then checks that
// each buffer of the pool has come back, so a test that takes an mbuf out of a ring itself must
// free it.
class DpdkRing : public ::testing::Test {
 protected:
  void start(u32 workers, bool manual_clock = true) {
    dpdk_config_t cfg;
    cfg.present = true;
    cfg.no_huge = true;
    cfg.socket_mem = "128";
    cfg.log_level = "warning";
    // The EAL comes up before the host, and TearDown takes them down in the reverse order.
    clib_error_t *e = dpdk_eal_init(cfg);
    ASSERT_EQ(e, nullptr) << e->what;
    vlib_host_config_t hc;
    hc.n_workers = workers;
    hc.manual_clock = manual_clock;
    hc.buffers_per_numa = 4096;
    // The mbuf is found by stepping back from the buffer, so the room for it must be reserved in
    // front of every buffer when the host creates its pool.
    hc.buffer_header_bytes = dpdk_buffer_header_bytes(hc.buffer_data_size);
    e = vlib_host_start(hc);
    ASSERT_EQ(e, nullptr) << e->what;
    // Set last: if an assertion above returns early, TearDown does not try to stop a host that did
    // not start.
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    // The order matters. Stopping the host first ends the polling of the rings, draining then
    // returns the frames still queued in them, and the EAL must still be up for that. Frames left
    // in a ring would show up as leaked buffers below.
    vlib_host_stop();
    for (auto &p : ports_) drain(p);
    dpdk_shutdown();  // the rings go with the EAL's memory
    EXPECT_EQ(vlib_buffer_n_free(), vlib_buffer_n_total()) << "buffers leaked";
  }

  rte_ring *ring(const std::string &name) {
    // A ring of 1024 holds 1023 entries. Flags 0 gives a ring for many producers and many
    // consumers, which the transmit ring needs because several queues, and so several threads,
    // write to it.
    rte_ring *r = rte_ring_create(name.c_str(), 1024, SOCKET_ID_ANY, 0);
    EXPECT_NE(r, nullptr) << name;
    return r;
  }
  // A port with n_rx receive rings, and one transmit ring behind all its
  // transmit queues.
  ring_port &port(const std::string &name, u16 n_rx) {
    ports_.emplace_back();
    ring_port &p = ports_.back();
    for (u16 q = 0; q < n_rx; q++) p.rx.push_back(ring(name + "_rx" + std::to_string(q)));
    p.tx = ring(name + "_tx");
    // The same ring stands behind all eight transmit queues, so sent sees a frame whichever thread
    // transmitted it.
    std::vector<rte_ring *> tx(8, p.tx);
    int id = rte_eth_from_rings(name.c_str(), p.rx.data(), n_rx, tx.data(), 8, SOCKET_ID_ANY);
    EXPECT_GE(id, 0);
    p.port_id = (u16)id;
    dpdk_device_config_t dc;
    dc.is_vdev = true;
    dc.name = name;
    dc.num_rx_queues = n_rx;
    clib_error_t *e = dpdk_port_create(p.port_id, dc, &p.sw_if_index);
    EXPECT_EQ(e, nullptr) << (e ? e->what : "");
    return p;
  }
  // A frame in buffers of the pool (as a driver would receive it), split
  // into segments of at most seg bytes.
  rte_mbuf *mbuf_of(const std::vector<u8> &frame, u32 seg = 2048) {
    // Splits by offset: 3000 bytes with seg 1000 take three passes and give nb_segs 3 and pkt_len
    // 3000 on the head. An empty frame makes no pass and returns null.
    rte_mbuf *head = nullptr, *prev = nullptr;
    for (size_t off = 0; off < frame.size(); off += seg) {
      rte_mbuf *m = rte_pktmbuf_alloc(dpdk_buffer_pool());
      EXPECT_NE(m, nullptr);
      u16 n = (u16)std::min<size_t>(seg, frame.size() - off);
      // Append sets both data_len and pkt_len of this mbuf; the lengths of later segments must
      // therefore be added to the head by hand below.
      memcpy(rte_pktmbuf_append(m, n), frame.data() + off, n);
      if (!head) {
        head = m;
      } else {
        prev->next = m;
        head->nb_segs++;
        head->pkt_len += n;
      }
      prev = m;
    }
    return head;
  }
  void inject(ring_port &p, u16 q, const std::vector<std::vector<u8>> &frames, u32 seg = 2048) {
    for (auto &f : frames) {
      rte_mbuf *m = mbuf_of(f, seg);
      // This thread plays the driver: the ring is not instrumented.
      for (rte_mbuf *s = m; s; s = s->next) dpdk_tsan_release(s);
      // Once enqueued, the mbuf belongs to the port. A full ring returns an error, and the
      // assertion then ends the injection.
      ASSERT_EQ(rte_ring_enqueue(p.rx[q], m), 0);
    }
  }
  // What the port sent, the mbufs freed.
  std::vector<std::vector<u8>> sent(ring_port &p) {
    std::vector<std::vector<u8>> out;
    void *obj;
    while (rte_ring_dequeue(p.tx, &obj) == 0) {
      auto *m = (rte_mbuf *)obj;
      for (rte_mbuf *s = m; s; s = s->next) dpdk_tsan_acquire(s);
      std::vector<u8> f(m->pkt_len);
      // For a frame in one segment the call returns a pointer into the mbuf and leaves f
      // untouched, so the bytes are copied on the next line. For a chain it gathers the segments
      // into f itself.
      const void *d = rte_pktmbuf_read(m, 0, m->pkt_len, f.data());
      if (d != f.data()) memcpy(f.data(), d, m->pkt_len);
      out.push_back(std::move(f));
      // Frees the whole chain, not just the head.
      rte_pktmbuf_free(m);
    }
    return out;
  }
  void drain(ring_port &p) {
    // Called for its side effect of freeing what the port sent; the returned frames are dropped.
    sent(p);
    void *obj;
    for (rte_ring *r : p.rx)
      while (rte_ring_dequeue(r, &obj) == 0) rte_pktmbuf_free((rte_mbuf *)obj);
  }
  // A deque, because port returns a reference into it and tests hold several at once. A vector
  // could move its elements when the next port is added and leave the earlier references dangling.
  std::deque<ring_port> ports_;
  bool started_ = false;
};

// Builds an Ethernet frame from 02:00:00:00:aa:01 whose payload byte i is seed + i modulo 256, so
// a shifted, cut or swapped payload shows up in a comparison. len must be at least 14, as the
// header is written without a check.
std::vector<u8> test_frame(const char *dst, size_t len, u8 seed, u16 type = 0x88b5) {
  std::vector<u8> f(len);
  u8 src[6] = {2, 0, 0, 0, 0xaa, 1};
  sscanf(dst, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  memcpy(&f[6], src, 6);
  f[12] = (u8)(type >> 8);
  f[13] = (u8)type;
  for (size_t i = 14; i < len; i++) f[i] = (u8)(seed + i);
  return f;
}

TEST_F(DpdkRing, XconnectAndBridgeCarryFramesUnchanged) {
  // With no workers the main thread polls the queues, and it does so when the test calls
  // vlib_host_run_once. That makes each step below deterministic.
  start(0);
  ring_port &a = port("ra", 2), &b = port("rb", 1);
  test_cli_ok("set interface l2 xconnect ra rb");
  test_cli_ok("set interface state ra up");
  test_cli_ok("set interface state rb up");
  test_cli_ok("trace add dpdk-input 10");
  // A short frame, a broadcast, a full-size frame and one with the VLAN type 0x8100, which must
  // pass with its tag bytes intact.
  std::vector<std::vector<u8>> frames = {
      test_frame("02:00:00:00:bb:01", 60, 1),
      test_frame("ff:ff:ff:ff:ff:ff", 64, 2),
      test_frame("02:00:00:00:bb:01", 1514, 3),
      test_frame("02:00:00:00:bb:01", 118, 4, 0x8100),
  };
  std::vector<std::vector<u8>> chained = {test_frame("02:00:00:00:bb:01", 3000, 5)};
  inject(a, 0, frames);
  inject(a, 1, chained, 1000);  // three segments, on the second queue
  vlib_host_run_once();
  auto got = sent(b);
  // All five frames arrive after one run. The checks expect the burst of queue 0 first, so the
  // chained frame from queue 1 is got[4].
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(got[i], frames[i]) << i;
  EXPECT_EQ(got[4], chained[0]);
  std::string trace = test_cli_ok("show trace");
  EXPECT_NE(trace.find("dpdk: ra queue 1, 3000 bytes (chained)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("dpdk tx: rb queue 0, 3000 bytes"), std::string::npos) << trace;
  std::string show = test_cli_ok("show interface ra");
  EXPECT_EQ(netns_interface_counter(show, "rx packets"), 5u) << show;
  // The chained frame counts as one packet with its full 3000 bytes; counting the first segment
  // alone would give 1000.
  EXPECT_EQ(netns_interface_counter(show, "rx bytes"), 60u + 64 + 1514 + 118 + 3000) << show;

  // The same ports in a bridge domain: flooded, then forwarded once learned.
  test_cli_ok("set interface l2 bridge ra 1");
  test_cli_ok("set interface l2 bridge rb 1");
  std::vector<u8> to_a = test_frame("02:00:00:00:aa:01", 80, 6);
  // Byte 11 is the last byte of the source address. Changing it from 1 to 2 lets the bridge learn
  // aa:02 behind rb, while the destination aa:01 is still unknown and has to be flooded.
  to_a[6 + 5] = 2;  // from ...:aa:02, behind rb
  inject(b, 0, {to_a});
  vlib_host_run_once();
  // Flooding must leave out the port the frame came in on.
  EXPECT_TRUE(sent(b).empty());
  // ra learned nothing yet: to ...:aa:02 is known behind rb now.
  std::vector<u8> to_b = test_frame("02:00:00:00:aa:02", 90, 7);
  inject(a, 0, {to_b});
  vlib_host_run_once();
  got = sent(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], to_b);
  got = sent(a);
  // This frame has waited in ra's transmit ring since the earlier run. A count of exactly one also
  // shows that to_b was not sent back out of ra.
  ASSERT_EQ(got.size(), 1u);  // the flooded first frame
  EXPECT_EQ(got[0], to_a);

  std::string hw = test_cli_ok("show hardware-interfaces ra detail");
  for (const char *want : {"driver net_ring", "rx: 2 queues", "rx queue 1: thread 0",
                           "port statistics:", "tx offloads: "})
    EXPECT_NE(hw.find(want), std::string::npos) << want << "\n" << hw;
}

TEST_F(DpdkRing, AdminDownDrainsAndCounts) {
  start(0);
  ring_port &a = port("da", 1), &b = port("db", 1);
  test_cli_ok("set interface l2 xconnect da db");
  test_cli_ok("set interface state db up");
  inject(a, 0, {test_frame("02:00:00:00:bb:01", 60, 1), test_frame("02:00:00:00:bb:01", 61, 2)});
  vlib_host_run_once();
  EXPECT_TRUE(sent(b).empty());
  // The counter moves by frames, not by bursts: one burst of two frames gives 2.
  EXPECT_EQ(dpdk_error_count(dpdk_get_device_by_name("da"), DPDK_ERROR_RX_ADMIN_DOWN), 2u);
  EXPECT_NE(test_cli_ok("show errors").find("rx while administratively down"), std::string::npos);
  test_cli_ok("set interface state da up");
  inject(a, 0, {test_frame("02:00:00:00:bb:01", 62, 3)});
  vlib_host_run_once();
  // Exactly one frame comes out, so the two received while the port was down were discarded and
  // not kept for later.
  EXPECT_EQ(sent(b).size(), 1u);
  EXPECT_NE(test_cli_ok("show hardware-interfaces da").find("Link"), std::string::npos);
  // Down on the transmit side: dropped by the output path, not sent.
  test_cli_ok("set interface state db down");
  inject(a, 0, {test_frame("02:00:00:00:bb:01", 63, 4)});
  vlib_host_run_once();
  EXPECT_TRUE(sent(b).empty());
}

// An IPv4 header checksum left to offload: in software on a port without
// the offload (net_ring), to the port where it has it (the mbuf flags and
// lengths a driver reads); nothing else changes.
TEST_F(DpdkRing, Ip4ChecksumOffloadOrSoftware) {
  start(0);
  ring_port &p = port("ck", 1);
  test_cli_ok("set interface state ck up");
  vnet_main_t *vnm = vnet_get_main();
  vlib_main_t *vm = vlib_get_main();
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface(vnm, p.sw_if_index);
  EXPECT_FALSE(hi->caps & VNET_HW_IF_CAP_TX_IP4_CKSUM);  // net_ring has no such offload
  std::vector<u8> f = test_frame("02:00:00:00:bb:01", 60, 0, 0x0800);
  // The header has no options and a total length of 46, which with 14 bytes of Ethernet fills the
  // 60-byte frame. Its checksum 0xdead is wrong on purpose, so it is easy to see whether the field
  // was left alone, computed or cleared.
  const u8 ip[20] = {0x45, 0,    0,  46, 0x12, 0x34, 0,  0, 64, 17,
                     0xde, 0xad, 10, 0,  0,    1,    10, 0, 0,  2};
  memcpy(&f[14], ip, sizeof ip);
  struct {
    bool offload, port_has_it;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (auto &c : cases) {
    // Overrides what the driver reported. net_ring only passes pointers along, so the mbuf comes
    // out of the ring with the flags and lengths that the transmit path prepared for a driver.
    dpdk_get_device_by_name("ck")->tx_ip4_cksum = c.port_has_it;
    u32 bi;
    ASSERT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    memcpy(b->data, f.data(), f.size());
    b->current_length = (u16)f.size();
    vnet_buffer(b)->sw_if_index[VLIB_TX] = p.sw_if_index;
    // The IPv4 header starts right behind the 14-byte Ethernet header. The offset counts only
    // together with the valid flag set below.
    vnet_buffer(b)->l3_hdr_offset = 14;
    b->flags |= VNET_BUFFER_F_L3_HDR_OFFSET_VALID;
    if (c.offload) vnet_buffer_offload_flags_set(b, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
    // The frame goes straight to the interface's transmit node, so no receive or forwarding step
    // can touch the metadata set above.
    vlib_frame_t *fr = vlib_get_frame_to_node(vm, hi->tx_node_index);
    fr->buffers[fr->n_vectors++] = bi;
    vlib_put_frame_to_node(vm, hi->tx_node_index, fr);
    vlib_host_run_once();
    void *obj = nullptr;
    // Dequeued by hand and not with sent, which frees the mbuf before its flags and lengths could
    // be looked at.
    ASSERT_EQ(rte_ring_dequeue(p.tx, &obj), 0);
    auto *m = (rte_mbuf *)obj;
    std::vector<u8> got(rte_pktmbuf_mtod(m, u8 *), rte_pktmbuf_mtod(m, u8 *) + m->data_len);
    std::vector<u8> want = f;
    if (c.offload && !c.port_has_it) {
      EXPECT_TRUE(ip4_header_checksum_is_valid((ip4_header_t *)&got[14]));
      // The checksum sits at bytes 10 and 11 of the IPv4 header, thus 24 and 25 of the frame. It
      // has just been verified on its own; copying it over lets the comparison below prove that no
      // other byte changed.
      want[24] = got[24], want[25] = got[25];
      EXPECT_EQ(m->ol_flags, 0u);
    } else if (c.offload) {
      EXPECT_EQ(m->ol_flags, RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM);
      EXPECT_EQ(m->l2_len, 14u);
      // The first header byte is 0x45, so the length is 5 words of 4 bytes.
      EXPECT_EQ(m->l3_len, 20u);
      want[24] = want[25] = 0;  // the port fills it in
    } else {
      // No offload was asked for, so 0xdead must go out as it stands.
      EXPECT_EQ(m->ol_flags, 0u);
    }
    EXPECT_EQ(got, want) << c.offload << c.port_has_it;
    rte_pktmbuf_free(m);
  }
}

// Queues spread over the workers and moved; frames received on both
// workers and sent from each on its own transmit queue.
TEST_F(DpdkRing, QueuesSpreadOverWorkers) {
  // The workers run by themselves here, so this test waits for output and does not step the host.
  start(2, false);
  ring_port &a = port("ma", 2), &b = port("mb", 1);
  u32 hw = vnet_get_sw_interface(vnet_get_main(), a.sw_if_index)->hw_if_index;
  // Thread 0 is the main thread and gets no queue when there are workers. Placement goes round:
  // ma's queues take threads 1 and 2, and mb's single queue lands on thread 1 again.
  EXPECT_EQ(vnet_rx_queue_get_thread(hw, 0), 1u);
  EXPECT_EQ(vnet_rx_queue_get_thread(hw, 1), 2u);
  EXPECT_EQ(test_cli_ok("show interface rx-placement"),
            "Thread 1 (v2uzur_wk_0):\n  node dpdk-input:\n    ma queue 0 (polling)\n"
            "    mb queue 0 (polling)\n"
            "Thread 2 (v2uzur_wk_1):\n  node dpdk-input:\n    ma queue 1 (polling)\n");
  test_cli_ok("set interface l2 xconnect ma mb");
  test_cli_ok("set interface state ma up");
  test_cli_ok("set interface state mb up");
  auto exchange = [&](u8 seed) {
    std::vector<std::vector<u8>> q0, q1;
    // The last destination byte tells which queue a frame was injected on, and length and payload
    // change with i, so a swap within a queue is noticed.
    for (u8 i = 0; i < 50; i++) {
      q0.push_back(test_frame("02:00:00:00:bb:01", 60 + i, (u8)(seed + i)));
      q1.push_back(test_frame("02:00:00:00:bb:02", 200 + i, (u8)(seed + i)));
    }
    inject(a, 0, q0);
    inject(a, 1, q1);
    std::vector<std::vector<u8>> got;
    // Gives up after 500 rounds of 2 ms, about a second. Frames that are still absent then fail
    // the comparisons below instead of hanging the test.
    for (int tries = 0; got.size() < 100 && tries < 500; tries++) {
      for (auto &f : sent(b)) got.push_back(std::move(f));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // In order per queue.
    std::vector<std::vector<u8>> g0, g1;
    // Two workers write to one ring, so frames of the two queues may interleave in any way. They
    // are separated by the destination byte before the order is compared.
    for (auto &f : got) (f[5] == 1 ? g0 : g1).push_back(f);
    EXPECT_EQ(g0, q0);
    EXPECT_EQ(g1, q1);
  };
  exchange(0);
  // Worker 0 is thread 1, so both of ma's queues are now polled by the same thread. The second
  // exchange shows that the moved queue still delivers.
  test_cli_ok("set interface rx-placement ma queue 1 worker 0");
  EXPECT_EQ(vnet_rx_queue_get_thread(hw, 1), 1u);
  exchange(100);
  std::string stats = test_cli_ok("show hardware-interfaces mb detail");
  // The transmit queue number equals the thread index, which leaves queue 0 to the main thread.
  EXPECT_NE(stats.find("tx_q1_packets"), std::string::npos) << stats;  // worker 0's queue
  EXPECT_NE(stats.find("tx_q2_packets"), std::string::npos) << stats;  // worker 1's
}

// ---------------------------------------------------------------------------
// The daemon.

// Frames the kernel drops on their way into an AF_XDP port that is not
// being read (its rings full, the redirect fails) are the port's rx-miss:
// every frame sent is either received or counted.
TEST_F(DpdkRing, AfXdpDropsBeforeTheHostAreRxMiss) {
  NETNS_TEST_ENTER_OR_SKIP();
  // With IPv6 on, the kernel would send frames of its own over the veth, and the exact sum at the
  // end would not hold.
  ASSERT_EQ(netns::disable_ipv6(), "");
  netns::peer a;
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(netns::disable_ipv6(&a), "");
  ASSERT_EQ(netns::make_veth("mx0", "mx0p", a), "");
  // Without workers the port is read only when this thread runs the host, so it stays unread
  // during the whole send.
  start(0, false);
  dpdk_config_t cfg;
  dpdk_device_config_t dc;
  dc.is_vdev = true;
  dc.id = "net_af_xdp0";
  dc.devargs = "iface=mx0";
  dc.name = "xdp0";
  // A small ring against 6000 frames makes the overflow certain enough to test.
  dc.num_rx_desc = 512;
  u32 sw_if_index = ~0u;
  if (clib_error_t *e = dpdk_device_create(dc, cfg, &sw_if_index))
    GTEST_SKIP() << "net_af_xdp did not attach here: " << e->what;
  test_cli_ok("set interface state xdp0 up");
  for (int i = 0; i < 3; i++) vlib_host_run_once();  // the port's figures so far

  constexpr u32 kSent = 6000;
  // Slower than the kernel's own receive path: the port's rings fill, not the veth's.
  ASSERT_TRUE(netns::send_raw_frames(a, "mx0p", kSent, 64));
  // Figures are read every 100 ms by the polling thread.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) vlib_host_run_once();

  std::string peer_stats;
  netns::run({"ip", "-s", "-j", "link", "show", "mx0p"}, &peer_stats, &a);
  std::smatch m;
  // Frames that the sending veth dropped itself did not reach the port and must be counted apart.
  // The pattern stays inside the "tx" object because it does not cross a closing brace; without a
  // match the count is 0.
  unsigned long long peer_tx_dropped =
      std::regex_search(peer_stats, m, std::regex("\"tx\":\\{[^}]*\"dropped\":([0-9]+)"))
          ? std::stoull(m[1].str())
          : 0;
  std::string show = test_cli_ok("show interface xdp0");
  unsigned long long rx = netns_interface_counter(show, "rx packets"),
                     miss = netns_interface_counter(show, "rx-miss");
  EXPECT_GT(miss, 0u) << show;
  // Each frame sent must fall into exactly one of the three counts. A frame counted twice breaks
  // the sum just as a lost one does.
  EXPECT_EQ(rx + miss + peer_tx_dropped, kSent) << show << peer_stats;
  EXPECT_NE(test_cli_ok("show errors").find("rx dropped before the host"), std::string::npos);
  EXPECT_NE(test_cli_ok("show hardware-interfaces xdp0").find("rx dropped before the host: " +
                                                               std::to_string(miss)),
            std::string::npos);
  // net_af_xdp does not give back the buffers of its fill ring when closed
  // (2048 descriptors); nothing beyond them may be missing.
  vlib_host_stop();
  dpdk_shutdown();
  started_ = false;
  EXPECT_LE(vlib_buffer_n_total() - vlib_buffer_n_free(), 2048u);
}

TEST(DpdkDaemon, BadSectionRefusedWithItsLine) {
  test_daemon_t d;
  std::string file = d.dir + "/startup.conf";
  test_write_file(
      file, d.base_config() + "\ndpdk {\n  no-huge\n  vdev net_null0 { num-rx-queues 100 }\n}\n");
  test_run_result_t r = test_run({test_bin_dir() + "/v2uzurd", "-c", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(":4: dpdk: vdev net_null0: num-rx-queues: 100 is out of range 1..64\n"
                       "    vdev net_null0 { num-rx-queues 100 }"),
            std::string::npos)
      << r.err;
}

TEST(DpdkDaemon, MissingDeviceIsReportedAndTheRestComesUp) {
  test_daemon_t d;
  ASSERT_TRUE(
      d.start("dpdk { no-huge socket-mem 128 vdev net_null0 dev 0000:7f:1f.7 "
              "vdev net_ring9,nodeaction=x:0:ATTACH } buffers { buffers-per-numa 4096 }"))
      << d.stderr_text();
  test_run_result_t r = d.ctl({"show", "interface"});
  EXPECT_NE(r.out.find("net_null0"), std::string::npos) << r.out;
  EXPECT_EQ(d.stop(), 0);
  std::string err = d.stderr_text();
  for (const char *want :
       {"dpdk: dev 0000:7f:1f.7: no such device (is it bound to vfio-pci or uio_pci_generic?)",
        "dpdk: vdev net_ring9,nodeaction=x:0:ATTACH: the driver cannot attach it",
        "continuing without it"})
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

// Real traffic: net_af_xdp and net_af_packet ports on veths, peers in
// namespaces of their own.
class DpdkTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_TEST_ENTER_OR_SKIP();
    ASSERT_EQ(netns::disable_ipv6(), "");
    for (auto *p : {&a_, &b_}) {
      ASSERT_TRUE(p->ok());
      ASSERT_EQ(netns::disable_ipv6(p), "");
    }
    ASSERT_EQ(netns::make_veth("dx0", "dx0p", a_), "");
    ASSERT_EQ(netns::make_veth("dx1", "dx1p", b_), "");
  }
  // The daemon with net_af_xdp on dx0 as xdp0 and net_af_packet on dx1 as
  // afp1 (with more devargs and parameters of its own).
  void start(unsigned workers, const std::string &afp_args = "",
             const std::string &afp_block = "") {
    // afp_args is glued to the devargs and must begin with a comma, while afp_block goes inside
    // the braces of the interface.
    ASSERT_TRUE(d_.start(workers,
                         "buffers { buffers-per-numa 8192 } dpdk { no-huge socket-mem 256 "
                         "vdev net_af_xdp0,iface=dx0 { name xdp0 } "
                         "vdev net_af_packet0,iface=dx1" +
                             afp_args + " { name afp1 " + afp_block + " } }"));
    std::string show = d_.ok("show interface");
    // An absent xdp0 is put down to the environment and skips the test, after the daemon has been
    // stopped. An absent afp1 is a failure.
    if (show.find("xdp0") == std::string::npos) {
      stop_daemon();
      GTEST_SKIP() << "net_af_xdp did not attach here: " << d_.log_text();
    }
    ASSERT_NE(show.find("afp1"), std::string::npos) << show << d_.log_text();
  }
  void stop_daemon() {
    // The log is read before the stop for the failure message, and again afterwards because a
    // sanitizer may report only when the process exits.
    std::string log = d_.log_text();
    EXPECT_EQ(d_.stop(), 0) << log;
    EXPECT_EQ(d_.log_text().find("Sanitizer"), std::string::npos) << d_.log_text();
  }
  // Members are destroyed in reverse order, so the daemon goes before the namespaces that hold the
  // other ends of its interfaces.
  netns::peer a_, b_;
  netns_daemon d_;
};

const std::string kMacA = "02:00:00:00:aa:01", kMacB = "02:00:00:00:bb:01";

TEST_F(DpdkTraffic, XconnectAndBridgeCarryFramesUnchanged) {
  start(1);
  // An assertion or skip inside start returns from start alone, so the test has to check for it
  // and leave by itself.
  if (HasFatalFailure() || IsSkipped()) return;
  d_.ok("set interface l2 xconnect xdp0 afp1");
  // A cross-connect works in one direction, so traffic both ways needs a second one.
  d_.ok("set interface l2 xconnect afp1 xdp0");
  d_.ok("set interface state xdp0 up");
  d_.ok("set interface state afp1 up");
  std::vector<std::string> a_to_b, b_to_a;
  for (unsigned i = 0; i < 8; i++) {
    // Lengths run from 60 to 1460 in this direction and from 1514 down to 464 in the other.
    a_to_b.push_back(netns_frame(kMacA, kMacB, 0x88b5, 60 + 200 * i, i));
    b_to_a.push_back(netns_frame(kMacB, kMacA, 0x88b5, 1514 - 150 * i, i));
  }
  a_to_b.push_back(netns_frame(kMacA, "ff:ff:ff:ff:ff:ff", 0x88b5, 64, 9));
  EXPECT_TRUE(netns_same_frames(netns_exchange(a_, "dx0p", a_to_b, b_, "dx1p", kMacA), a_to_b));
  EXPECT_TRUE(netns_same_frames(netns_exchange(b_, "dx1p", b_to_a, a_, "dx0p", kMacB), b_to_a));
  std::string s0 = d_.ok("show interface xdp0");
  // Ten packets for nine frames: the exchange is expected to add one of its own.
  EXPECT_EQ(netns_interface_counter(s0, "rx packets"), a_to_b.size() + 1) << s0;
  std::string hw = d_.ok("show hardware-interfaces xdp0 detail");
  EXPECT_NE(hw.find("driver net_af_xdp"), std::string::npos) << hw;

  d_.ok("set interface l2 bridge xdp0 7");
  d_.ok("set interface l2 bridge afp1 7");
  EXPECT_TRUE(netns_same_frames(netns_exchange(a_, "dx0p", a_to_b, b_, "dx1p", kMacA), a_to_b));
  EXPECT_TRUE(netns_same_frames(netns_exchange(b_, "dx1p", b_to_a, a_, "dx0p", kMacB), b_to_a));

  // Administratively down: nothing passes, and it is counted.
  d_.ok("set interface state xdp0 down");
  std::string out;
  // A single frame is sent without an exchange, since no frame is supposed to arrive at the far
  // side. The pause gives the worker time to poll and count it.
  netns::run(netns_scapy({"send", "dx0p", a_to_b[0]}), &out, &a_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(d_.ok("show hardware-interfaces xdp0").find("rx while administratively down: 1"),
            std::string::npos)
      << d_.ok("show hardware-interfaces xdp0");
  stop_daemon();
}

// A port with two receive queues (net_af_packet's queue pairs, spread by
// the kernel's flow hash): one queue per worker, every frame through.
// (net_af_xdp takes its queue count from a device's combined channels,
// which a veth does not have.)
TEST_F(DpdkTraffic, TwoQueuesOnTwoWorkers) {
  // Both settings are needed: qpairs makes the driver open two queue pairs, and num-rx-queues
  // makes the host use two.
  start(2, ",qpairs=2", "num-rx-queues 2");
  if (HasFatalFailure() || IsSkipped()) return;
  std::string placement = d_.ok("show interface rx-placement");
  size_t wk0 = placement.find("Thread 1 (v2uzur_wk_0)"), wk1 = placement.find("Thread 2 (v2uzur_wk_1)");
  size_t q0 = placement.find("afp1 queue 0"), q1 = placement.find("afp1 queue 1");
  ASSERT_TRUE(wk0 != std::string::npos && wk1 != std::string::npos && q0 != std::string::npos &&
              q1 != std::string::npos)
      << placement;
  // Thread 1's part of the listing ends where Thread 2's heading begins, so a queue found before
  // wk1 belongs to the first worker. The comparison holds when exactly one of the two queues lies
  // there.
  EXPECT_NE(q0 < wk1, q1 < wk1) << placement;  // the two queues on different workers
  d_.ok("set interface l2 xconnect afp1 xdp0");
  d_.ok("set interface state xdp0 up");
  d_.ok("set interface state afp1 up");
  // IPv4/UDP flows (source ports differ), so the flow hash spreads them.
  std::vector<std::string> frames;
  // Each frame is 60 bytes: 14 of Ethernet, 20 of IPv4, 8 of UDP and 18 of payload, so the IPv4
  // length is 0x2e and the UDP length 0x1a. The payload comes from a 32-byte frame whose header,
  // 28 hex digits, is cut off. Source ports step by 7 from 1000.
  for (unsigned i = 0; i < 32; i++)
    frames.push_back(netns_hex(kMacA) + netns_hex(kMacB) + "0800" + "4500002e0000000040110000" +
                     "0a0000010a000002" + format(std::string(), "%04x1f90001a0000", 1000 + 7 * i) +
                     netns_frame(kMacB, kMacA, 0, 32, i).substr(28));
  // Two workers: the order holds within a flow, not across flows, so the
  // end marker goes once the frames had time to pass.
  std::string marker = netns_frame(kMacB, "02:00:00:00:ee:ee", 0x88b6, 60, 0);
  // The sniffer must report READY before the first frame is sent, or early frames would go unseen
  // and look lost.
  netns::process sniffer(netns_scapy({"sniff", "dx0p", kMacB, "30"}), &a_);
  while (sniffer.output().find("READY") == std::string::npos) ASSERT_TRUE(sniffer.poll_output(20));
  std::vector<std::string> args = {"send", "dx1p"};
  args.insert(args.end(), frames.begin(), frames.end());
  std::string out;
  ASSERT_EQ(netns::run(netns_scapy(args), &out, &b_), 0) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(netns::run(netns_scapy({"send", "dx1p", marker}), &out, &b_), 0) << out;
  while (sniffer.poll_output(20)) {
  }
  std::vector<std::string> got;
  std::istringstream in(sniffer.output());
  // Lines carry a six-character prefix before the frame's hex digits. The marker is filtered out
  // here, as it is not one of the frames compared.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("FRAME ", 0) == 0 && line.substr(6) != marker) got.push_back(line.substr(6));
  // Frames from different workers arrive in no fixed order, so both lists are sorted and compared
  // as sets that keep duplicates.
  std::sort(got.begin(), got.end());
  std::sort(frames.begin(), frames.end());
  EXPECT_TRUE(netns_same_frames(got, frames));
  std::string hw = d_.ok("show hardware-interfaces afp1 detail");
  EXPECT_NE(hw.find("rx_q0_packets"), std::string::npos) << hw;
  EXPECT_NE(hw.find("rx_q1_packets"), std::string::npos) << hw;
  stop_daemon();
}

}  // namespace

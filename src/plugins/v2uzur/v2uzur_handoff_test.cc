// v2uzur4-input-handoff: the worker choice against values worked out by
// hand from the packet bytes, the node's counters and trace with and
// without workers, and congestion drops that never reach the receive node.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "host/vlib/test_host.h"
#include "host/vlib/threads.h"
#include "host/vlib/trace.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/vnet_test.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_handoff_priv.h"

namespace {

typedef packet_builder::bytes_t bytes_t;

const char *const MAC = "02:00:00:00:00:0a";

bytes_t gre(const char *peer, const bytes_t &inner) {
  return packet_builder().ip4(peer, "10.0.0.254", 47).gre(0x6558).raw(inner).build();
}
// With GRE's optional words (checksum, key, sequence number) after the header.
bytes_t gre_with(u16 flags, const bytes_t &words, const bytes_t &inner) {
  return packet_builder()
      .ip4("10.0.0.1", "10.0.0.254", 47)
      .gre(0x6558, flags)
      .raw(words)
      .raw(inner)
      .build();
}
bytes_t udp(u32 vlan = ~0u) {
  packet_builder p;
  if (vlan == ~0u)
    p.eth("02:00:00:00:00:01", MAC, 0x0800);
  else
    p.eth("02:00:00:00:00:01", MAC, 0x8100).vlan((u16)vlan, 0x0800, 3);
  return p.ip4("172.16.0.1", "172.16.0.2", 17).udp(1000, 2000).payload(10).build();
}
bytes_t tcp() {
  return packet_builder()
      .eth("02:00:00:00:00:01", MAC, 0x0800)
      .ip4("172.16.0.1", "172.16.0.2", 6)
      .tcp(1000, 2000, 0x10)
      .build();
}
bytes_t icmp() {
  return packet_builder()
      .eth("02:00:00:00:00:01", MAC, 0x0800)
      .ip4("172.16.0.1", "172.16.0.2", 1)
      .icmp(8, 0)
      .build();
}
bytes_t arp() {
  return packet_builder().eth("ff:ff:ff:ff:ff:ff", MAC, 0x0806).payload(28).build();
}
bytes_t prefix(const bytes_t &b, size_t n) {
  return bytes_t(b.begin(), b.begin() + (long)n);
}

class v2uzur_handoff : public ::testing::Test {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }

  u16 pick(const bytes_t &packet, u16 n_workers, u16 current = 0) {
    vlib_main_t *vm = vlib_get_main();
    u32 bi;
    EXPECT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    vlib_buffer_t *last = b;
    vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)packet.data(),
                                             (u32)packet.size());
    u16 t = v2uzur_handoff_pick_thread(b, n_workers, current);
    vlib_buffer_free(vm, &bi, 1);
    return t;
  }
};

// Keys (words as they lie in memory on this little-endian host), then the
// three finaliser steps and 1 + key % workers, worked out by hand:
//   UDP  0x010010ac ^ 0x020010ac ^ 17 ^ 0xd007e803 = 0xd307e812 -> 0x0deb2c9d
//   TCP  ... ^ 6 ... = 0xd307e805 -> 0x1d6bd68f
//   ICMP 0x03000000 ^ 1 = 0x03000001 -> 0x8a4f5933
//   ARP  0x00000002 ^ 0x0a00 ^ 0x0100000a (10.0.0.1) = 0x01000a08 -> 0xbc150cdf
//        ... ^ 0x0200000a (10.0.0.2) = 0x02000a08 -> 0x63b2b6d5
//   UDP without its ports 0x03000011 -> 0xe900fa26
//   key 0 stays 0.
TEST_F(v2uzur_handoff, thread_choice_against_hand_computed_hashes) {
  struct row {
    const char *name;
    bytes_t packet;
    u16 n_workers;
    u16 expect;
  };
  bytes_t short_ip = prefix(gre("10.0.0.1", udp()), 24 + 14 + 19);
  const row rows[] = {
      {"UDP, 7 workers", gre("10.0.0.1", udp()), 7, 5},
      {"UDP, 3 workers", gre("10.0.0.1", udp()), 3, 3},
      {"UDP, any peer", gre("10.9.9.9", udp()), 7, 5},
      {"UDP after a tag", gre("10.0.0.1", udp(100)), 7, 5},
      {"TCP ports", gre("10.0.0.1", tcp()), 7, 4},
      {"ICMP, no ports", gre("10.0.0.1", icmp()), 7, 4},
      {"ICMP, 3 workers", gre("10.0.0.1", icmp()), 3, 1},
      {"ARP by MAC and peer 1", gre("10.0.0.1", arp()), 7, 5},
      {"ARP by MAC and peer 2", gre("10.0.0.2", arp()), 7, 4},
      {"inner IPv4 header cut: key 0", short_ip, 7, 1},
      {"UDP ports cut: no ports in the key", prefix(gre("10.0.0.1", udp()), 24 + 14 + 20 + 3), 7,
       5},
      {"one worker", gre("10.0.0.1", udp()), 1, 1},
      // GRE's optional words are skipped: the flow keeps its worker whatever
      // its sequence numbers; flags the receive node refuses stay where they are.
      {"UDP after a key and sequence 1", gre_with(0x3000, {0, 0, 0, 9, 0, 0, 0, 1}, udp()), 7, 5},
      {"UDP after a key and sequence 2", gre_with(0x3000, {0, 0, 0, 9, 0, 0, 0, 2}, udp()), 7, 5},
      {"UDP after a checksum word", gre_with(0x8000, bytes_t(4, 0x5a), udp()), 7, 5},
      {"ARP after a key", gre_with(0x2000, bytes_t(4, 0x77), arp()), 7, 5},
      {"GRE routing", gre_with(0x4000, bytes_t(4), udp()), 7, 0},
      {"GRE version 1", gre_with(0x0001, {}, udp()), 7, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(pick(r.packet, r.n_workers), r.expect);
  }
}

TEST_F(v2uzur_handoff, short_packets_stay_on_the_running_thread) {
  bytes_t full = gre("10.0.0.1", udp(100));
  for (size_t n : {0, 1, 20, 30, 24 + 13}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pick(prefix(full, n), 4, 3), 3);
  }
  // A tag announced but cut short.
  EXPECT_EQ(pick(prefix(full, 24 + 17), 4, 2), 2);
  // The inner header cut short behind a GRE key.
  EXPECT_EQ(pick(prefix(gre_with(0x2000, bytes_t(4), udp()), 28 + 13), 4, 3), 3);
  EXPECT_EQ(pick(full, 0, 0), 0);  // no workers
}

// One flow, one worker: only the addresses, protocol and ports count.
// The division-free remainder behind the choice, against the division, at
// the edges of the key and worker ranges and on random keys.
TEST(v2uzur_handoff_mod, equals_the_remainder_of_a_division) {
  std::mt19937 rng(7);
  for (u32 d : {1u, 2u, 3u, 5u, 7u, 8u, 15u, 63u, 64u, 255u, 1000u, 65521u, 65535u}) {
    u64 m = v2uzur_handoff_mod_multiplier(d);
    for (u32 x : {0u, 1u, d - 1, d, d + 1, 0x7fffffffu, 0x80000000u, ~0u - 1, ~0u})
      ASSERT_EQ(v2uzur_handoff_mod(x, m, d), x % d) << x << " % " << d;
    for (int k = 0; k < 10000; k++) {
      u32 x = (u32)rng();
      ASSERT_EQ(v2uzur_handoff_mod(x, m, d), x % d) << x << " % " << d;
    }
  }
}

TEST_F(v2uzur_handoff, one_flow_always_goes_to_one_worker) {
  u16 first = pick(gre("10.0.0.1", udp()), 5);
  for (int i = 0; i < 20; i++) {
    packet_builder p;
    p.eth("02:00:00:00:00:01", MAC, 0x0800)
        .ip4("172.16.0.1", "172.16.0.2", 17, (u8)(1 + i), (u16)i)
        .udp(1000, 2000)
        .payload((size_t)i);
    EXPECT_EQ(pick(gre(i % 2 ? "10.0.0.1" : "10.0.0.7", p.build()), 5), first);
  }
  // Over many flows every worker is used and none other.
  std::vector<int> used(6);
  for (u16 port = 1; port < 200; port++) {
    bytes_t inner = packet_builder()
                        .eth("02:00:00:00:00:01", MAC, 0x0800)
                        .ip4("172.16.0.1", "172.16.0.2", 6)
                        .tcp(port, 80, 0x02)
                        .build();
    u16 t = pick(gre("10.0.0.1", inner), 5);
    ASSERT_GE(t, 1);
    ASSERT_LE(t, 5);
    used[t]++;
  }
  for (int t = 1; t <= 5; t++) EXPECT_GT(used[t], 0) << t;
}

TEST_F(v2uzur_handoff, without_workers_everything_stays_and_is_traced) {
  vlib_main_t *vm = vlib_get_main();
  u32 handoff = vlib_get_node_by_name(vm, "v2uzur4-input-handoff")->index;
  u32 decap = vlib_get_node_by_name(vm, "v2uzur4-input")->index;
  vlib_trace_add(handoff, 10);
  vnet_test_inject(handoff, 1, {gre("10.0.0.1", udp()), gre("10.0.0.1", arp()), {}});
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_SAME_WORKER), 3u);
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_DO_HANDOFF), 0u);
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_CONGESTION_DROP), 0u);
  // They reached the receive node, which drops them whole before any tunnel.
  vlib_node_stats_t st;
  vlib_node_get_stats(decap, &st);
  EXPECT_EQ(st.vectors, 3u);
  std::string t = vlib_trace_format_all(10);
  EXPECT_NE(t.find("v2uzur4-input-handoff\n  V2UZUR_HANDOFF: sw_if_index 1 next-worker 0"),
            std::string::npos)
      << t;
}

class v2uzur_handoff_workers : public v2uzur_handoff {
 protected:
  void SetUp() override {
    test_host_options o;
    o.workers = 2;
    test_host_start(o);
  }
};

// With the workers parked at the barrier (off their CPUs, as far as the
// handoff can tell) a backlog of single packets waits in the queue; past
// the queue's room what does not fit is counted and freed, and only what
// was queued reaches the receive node.
TEST_F(v2uzur_handoff_workers, backlog_waits_and_congestion_drops_are_never_delivered) {
  vlib_main_t *vm = vlib_get_main();
  u32 handoff = vlib_get_node_by_name(vm, "v2uzur4-input-handoff")->index;
  u32 decap = vlib_get_node_by_name(vm, "v2uzur4-input")->index;
  bytes_t p = gre("10.0.0.1", udp());
  ASSERT_EQ(pick(p, 2), 2);  // one worker takes them all
  vlib_frame_queue_stats_t fq;
  vlib_frame_queue_get_stats(v2uzur_handoff_fq_index, &fq);
  const u32 room = fq.nelts * VLIB_FRAME_SIZE, n_single = 100, n_frames = room / VLIB_FRAME_SIZE + 1;
  const u32 n = n_single + n_frames * VLIB_FRAME_SIZE;
  vlib_worker_thread_barrier_sync(vm);
  for (u32 i = 0; i < n_single; i++) vnet_test_inject(handoff, 1, {p});
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_CONGESTION_DROP), 0u);
  for (u32 i = 0; i < n_frames; i++)
    vnet_test_inject(handoff, 1, std::vector<bytes_t>(VLIB_FRAME_SIZE, p));
  vlib_worker_thread_barrier_release(vm);
  u64 dropped = vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_CONGESTION_DROP);
  EXPECT_EQ(dropped, n - room);
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_DO_HANDOFF), n);
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_SAME_WORKER), 0u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  vlib_node_stats_t st{};
  while (std::chrono::steady_clock::now() < deadline) {
    vlib_node_get_stats(decap, &st);
    if (st.vectors >= n - dropped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  vlib_node_get_stats(decap, &st);
  EXPECT_EQ(st.vectors, n - dropped);
}

// An input node on worker 1 that hands `src_budget` copies of src_packet to
// the handoff node, as a receive queue placed on that worker would.
bytes_t src_packet;
std::atomic<u32> src_budget{0};
uword handoff_src_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *) {
  u32 n = src_budget.exchange(0);
  if (!n) return 0;
  std::vector<u32> bis(n);
  n = vlib_buffer_alloc(vm, bis.data(), n);
  for (u32 bi : bis) {
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    memcpy(vlib_buffer_put_uninit(b, (u16)src_packet.size()), src_packet.data(), src_packet.size());
    vnet_buffer(b)->sw_if_index[VLIB_RX] = 1;
  }
  vlib_buffer_enqueue_to_single_next(vm, node, bis.data(), 0, n);
  return n;
}
VLIB_REGISTER_NODE(handoff_src_node) = {
    .function = handoff_src_fn,
    .name = "handoff-test-src",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_DISABLED,
    .next_nodes = {"v2uzur4-input-handoff"},
};

// By inner flow (the default) worker 1 hands a flow of worker 2 over; by
// receive queue it keeps it. The main thread spreads by flow in both.
TEST_F(v2uzur_handoff_workers, placement_by_receive_queue_keeps_packets_where_they_arrived) {
  vlib_main_t *vm = vlib_get_main();
  u32 handoff = vlib_get_node_by_name(vm, "v2uzur4-input-handoff")->index;
  src_packet = gre("10.0.0.1", udp());
  ASSERT_EQ(pick(src_packet, 2), 2);
  {
    vlib_worker_barrier_guard_t barrier(vm);
    vlib_node_set_state(vlib_get_main_by_index(1), handoff_src_node.index,
                        VLIB_NODE_STATE_POLLING);
  }
  auto send_from_worker_1 = [&](u32 n) {
    u64 before = vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_SAME_WORKER) +
                 vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_DO_HANDOFF);
    src_budget = n;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_SAME_WORKER) +
                   vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_DO_HANDOFF) <
               before + n &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  send_from_worker_1(10);
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_DO_HANDOFF), 10u);
  EXPECT_EQ(test_cli_ok("show v2uzur handoff").find("placement flow"), 0u);

  test_cli_ok("set v2uzur handoff rx-queue");
  EXPECT_EQ(test_cli_ok("show v2uzur handoff").find("placement rx-queue"), 0u);
  send_from_worker_1(10);
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_SAME_WORKER), 10u);
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_DO_HANDOFF), 10u);
  vnet_test_inject(handoff, 1, {src_packet});  // on the main thread
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_DO_HANDOFF), 11u);

  test_cli_ok("set v2uzur handoff flow");
  send_from_worker_1(10);
  EXPECT_EQ(vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_DO_HANDOFF), 21u);
  for (const char *bad : {"set v2uzur handoff", "set v2uzur handoff by-peer",
                          "set v2uzur handoff flow extra"})
    EXPECT_FALSE(test_cli(bad).ok()) << bad;
  {
    vlib_worker_barrier_guard_t barrier(vm);
    vlib_node_set_state(vlib_get_main_by_index(1), handoff_src_node.index,
                        VLIB_NODE_STATE_DISABLED);
  }
  vlib_host_run_for(0.1);
}

}  // namespace

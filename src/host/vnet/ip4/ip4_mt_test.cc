// The IPv4 path on a worker thread: ARP learned there reaches the main
// thread's neighbour table and completes the adjacency that the worker then
// sends echo replies through; fragments reassembled on a worker, and a
// worker's stale datagram given up by the expiry process under the barrier;
// an interface's own L3 output node gets what ip4-rewrite sends on a worker.
#include <gtest/gtest.h>

#include "host/infra/time.h"
#include "host/vlib/test_host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/arp/arp.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_reass_priv.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pcap.h"
#include "host/vnet/pg/pg.h"

namespace {

std::atomic<u64> l3_out_received{0};

uword test_l3_out_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  l3_out_received.fetch_add(frame->n_vectors, std::memory_order_relaxed);
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(test_l3_out_node) = {
    .function = test_l3_out_fn,
    .name = "test-l3-out",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

// Runs the main loop until the worker has counted `want` under the node's
// counter (or a few seconds went by), then once more to apply what it queued.
void run_until(vlib_node_registration_t &node, u32 code, u64 want) {
  f64 end = clib_monotonic_now() + 5;
  while (vlib_node_get_counter(node.index, code) < want && clib_monotonic_now() < end)
    vlib_host_run_once();
  vlib_host_run_once();
}

TEST(ip4_worker, arp_learned_and_echo_answered_on_a_worker) {
  test_host_options o;
  o.workers = 1;
  test_host_start(o);
  vlib_main_t *vm = vlib_get_main();
  u32 pg0 = pg_interface_add_or_get(&pg_main, 0);
  test_cli_ok("set interface state pg0 up");
  test_cli_ok("set interface ip address pg0 10.0.0.1/24");

  test_cli_ok(
      "packet-generator new { name arp limit 20 interface pg0 worker 0 data { "
      "ARP: 02:00:00:00:00:02 -> ff:ff:ff:ff:ff:ff "
      "hex 00010800060400010200000000020a0000020000000000000a000001 } }");
  test_cli_ok("packet-generator enable-stream arp");
  run_until(arp_input_node, ARP_INPUT_ERROR_REPLIES_SENT, 20);
  ip4_address_t a2 = {{10, 0, 0, 2}};
  const ip4_neighbor_t *n = ip4_neighbor_find(pg0, &a2);
  ASSERT_NE(n, nullptr) << test_cli_ok("show errors");
  EXPECT_EQ(n->mac[5], 2);

  test_cli_ok(
      "packet-generator new { name ping limit 30 interface pg0 worker 0 data { "
      "IP4: 02:00:00:00:00:02 -> 02:fe:00:00:00:00 ICMP: 10.0.0.2 -> 10.0.0.1 "
      "ICMP: echo-request id 7 sequence 1 incrementing 8 } }");
  test_cli_ok("packet-generator enable-stream ping");
  run_until(ip4_icmp_input_node, IP4_ICMP_ERROR_ECHO_REPLIES_SENT, 30);

  vlib_worker_thread_barrier_sync(vm);
  EXPECT_EQ(vlib_node_get_counter(arp_input_node.index, ARP_INPUT_ERROR_REPLIES_SENT), 20u);
  EXPECT_EQ(vlib_node_get_counter(ip4_icmp_input_node.index, IP4_ICMP_ERROR_ECHO_REPLIES_SENT),
            30u);
  EXPECT_EQ(pg_interface_tx_frames(&pg_main, pg0), 50u) << test_cli_ok("show errors");
  vlib_worker_thread_barrier_release(vm);
  test_host_finish();
}

TEST(ip4_worker, fragments_reassembled_and_expired_on_a_worker) {
  test_host_options o;
  o.workers = 1;
  test_host_start(o);
  pg_interface_add_or_get(&pg_main, 0);
  test_cli_ok("set interface state pg0 up");
  test_cli_ok("set interface ip address pg0 10.0.0.1/24");
  test_cli_ok("set ip neighbor pg0 10.0.0.2 02:00:00:00:00:02");

  // An echo in two fragments, then the first fragment of one that never completes.
  std::vector<u8> payload(1600);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (u8)i;
  std::vector<u8> echo = packet_builder().icmp(ICMP4_echo_request, 0, 1, 1).raw(payload).build();
  auto frame = [&](u16 id, u32 start, u32 end, bool more) {
    return packet_builder()
        .eth("02:fe:00:00:00:00", "02:00:00:00:00:02", 0x0800)
        .ip4("10.0.0.2", "10.0.0.1", IP_PROTOCOL_ICMP, 64, id,
             (u16)(start / 8 | (more ? IP4_HEADER_FLAG_MORE_FRAGMENTS : 0)))
        .raw(std::vector<u8>(echo.begin() + start, echo.begin() + end))
        .build();
  };
  std::vector<std::vector<u8>> frames = {frame(1, 1480, (u32)echo.size(), false),
                                         frame(1, 0, 1480, true), frame(2, 0, 1480, true)};
  std::string path = "/tmp/v2uzur_ip4_mt_" + std::to_string(getpid()) + ".pcap";
  vnet_pcap_writer_t w;
  ASSERT_EQ(vnet_pcap_writer_open(&w, path), nullptr);
  for (auto &f : frames) {
    const u8 *seg = f.data();
    u32 len = (u32)f.size();
    vnet_pcap_write(&w, 1.0, &seg, &len, 1);
  }
  vnet_pcap_writer_close(&w);
  test_cli_ok(
      "packet-generator new { name f limit 3 interface pg0 worker 0 node ethernet-input "
      "pcap " +
      path + " }");
  test_cli_ok("packet-generator enable-stream f");
  run_until(ip4_icmp_input_node, IP4_ICMP_ERROR_ECHO_REPLIES_SENT, 1);
  f64 end = clib_monotonic_now() + 5;
  while (ip4_reass_table(1)->n_entries.load() != 1 && clib_monotonic_now() < end)
    vlib_host_run_once();
  unlink(path.c_str());
  EXPECT_EQ(vlib_node_get_counter(ip4_local_reassembly_node.index, IP4_REASS_ERROR_REASSEMBLED),
            1u);
  EXPECT_EQ(ip4_reass_table(1)->n_entries.load(), 1u);
  EXPECT_EQ(ip4_reass_table(0)->n_entries.load(), 0u);

  // The worker sees no more fragments: the main thread gives the datagram up.
  vlib_time_advance(2.0);
  vlib_host_run_for(0.2);
  EXPECT_EQ(ip4_reass_table(1)->n_entries.load(), 0u);
  EXPECT_EQ(vlib_node_get_counter(ip4_local_reassembly_node.index, IP4_REASS_ERROR_TIMEOUT), 1u);
  test_host_finish();
}

TEST(ip4_worker, rewrite_reaches_the_interfaces_own_l3_output_node) {
  test_host_options o;
  o.workers = 1;
  test_host_start(o);
  vlib_main_t *vm = vlib_get_main();
  u32 pg0 = pg_interface_add_or_get(&pg_main, 0);
  test_cli_ok("set interface state pg0 up");
  test_cli_ok("set interface ip address pg0 10.0.0.1/24");
  test_cli_ok("set ip neighbor pg0 10.0.0.2 02:00:00:00:00:02 static");
  vnet_set_interface_l3_output_node(vm, pg0, "test-l3-out");
  // Echo replies leave through ip4-rewrite on the worker, towards pg0.
  test_cli_ok(
      "packet-generator new { name ping limit 30 interface pg0 worker 0 data { "
      "IP4: 02:00:00:00:00:02 -> 02:fe:00:00:00:00 ICMP: 10.0.0.2 -> 10.0.0.1 "
      "ICMP: echo-request id 7 sequence 1 incrementing 8 } }");
  test_cli_ok("packet-generator enable-stream ping");
  run_until(ip4_icmp_input_node, IP4_ICMP_ERROR_ECHO_REPLIES_SENT, 30);
  f64 end = clib_monotonic_now() + 5;
  while (l3_out_received.load() < 30 && clib_monotonic_now() < end) vlib_host_run_once();
  EXPECT_EQ(l3_out_received.load(), 30u) << test_cli_ok("show errors");
  EXPECT_EQ(pg_interface_tx_frames(&pg_main, pg0), 0u) << "not through interface-output";
  test_host_finish();
}

}  // namespace

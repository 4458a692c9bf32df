// Interfaces with workers running: counters read while workers count, and
// buffers still queued between threads when their interface is deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/vlib/host.h"
#include "host/vlib/node.h"
#include "host/vlib/test_host.h"
#include "host/vlib/threads.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/pg/pg.h"

namespace {

using clock_type = std::chrono::steady_clock;

// On worker 1 while `spin` is set: counts drops on local0 without ever
// coming back to the top of its loop, so a barrier could not be reached.
std::atomic<bool> spin{false}, spinning{false};

uword counting_spin_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  if (vlib_get_thread_index() != 1 || !spin.load()) return 0;
  spinning.store(true);
  vnet_main_t *vnm = vnet_get_main();
  auto give_up = clock_type::now() + std::chrono::seconds(10);
  while (spin.load() && clock_type::now() < give_up)
    vnet_interface_counter_add_simple(vnm, 1, VNET_INTERFACE_COUNTER_DROP, 0, 1);
  spinning.store(false);
  return 0;
}

VLIB_REGISTER_NODE(counting_spin_node) = {
    .function = counting_spin_fn,
    .name = "counting-spin",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_POLLING,
};

// Counter reads take no barrier: they return while a worker is busy inside
// a node (and under TSan prove the reads race-free against its writes).
TEST(InterfaceCountersMt, ReadWhileAWorkerCounts) {
  test_host_options o;
  o.workers = 1;
  o.manual_clock = false;
  test_host_start(o);
  vnet_main_t *vnm = vnet_get_main();
  spin.store(true);
  while (!spinning.load()) std::this_thread::yield();
  auto start = clock_type::now();
  u64 seen = 0;
  while (seen < 1000 && clock_type::now() < start + std::chrono::seconds(5))
    seen = vnet_interface_counter_get_simple(vnm, VNET_INTERFACE_COUNTER_DROP, 0);
  std::string shown = test_cli_ok("show interface local0");
  bool still_spinning = spinning.load();
  spin.store(false);
  EXPECT_GE(seen, 1000u);
  EXPECT_TRUE(still_spinning) << "the reads waited for the worker";
  EXPECT_NE(shown.find("drops"), std::string::npos) << shown;
  test_host_finish();
}

// Receives handed-off buffers on the workers and notes, for each, whether
// the interface it names still exists.
struct seen_t {
  u32 sw_if_index;
  bool valid;
};
std::atomic<u32> n_seen{0};
seen_t seen[16];

uword stale_probe_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  vnet_main_t *vnm = vnet_get_main();
  for (u32 i = 0; i < frame->n_vectors; i++) {
    u32 sw = vnet_buffer(vlib_get_buffer(vm, from[i]))->sw_if_index[VLIB_RX];
    u32 k = n_seen.load();
    if (k < 16) seen[k] = {sw, vnet_sw_interface_is_valid(vnm, sw)};
    n_seen.store(k + 1);
  }
  vlib_buffer_free(vm, from, frame->n_vectors);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(stale_probe_node) = {
    .function = stale_probe_fn,
    .name = "stale-probe",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

// Buffers waiting in a frame queue when their interface is deleted never
// meet an interface that reuses the index: the index is not handed out
// again until the queues have drained.
TEST(InterfaceDeleteMt, QueuedBuffersDoNotReachASuccessor) {
  test_host_options o;
  o.workers = 1;
  o.manual_clock = false;
  test_host_start(o);
  vlib_main_t *vm = vlib_get_main();
  vnet_main_t *vnm = vnet_get_main();
  u32 fq = vlib_frame_queue_main_init(stale_probe_node.index, 0);
  u32 old_sw = pg_interface_add_or_get(&pg_main, 3);

  // With the worker parked nothing is taken from its queue meanwhile.
  vlib_worker_thread_barrier_sync(vm);
  u32 bis[4];
  u16 threads[4] = {1, 1, 1, 1};
  ASSERT_EQ(vlib_buffer_alloc(vm, bis, 4), 4u);
  for (u32 bi : bis) vnet_buffer(vlib_get_buffer(vm, bi))->sw_if_index[VLIB_RX] = old_sw;
  ASSERT_EQ(vlib_buffer_enqueue_to_thread(vm, vlib_node_get_runtime(vm, stale_probe_node.index), fq,
                                          bis, threads, 4, 1),
            4u);
  pg_interface_delete(&pg_main, 3);
  u32 new_sw = pg_interface_add_or_get(&pg_main, 9);
  vlib_worker_thread_barrier_release(vm);
  EXPECT_NE(new_sw, old_sw);

  auto deadline = clock_type::now() + std::chrono::seconds(10);
  while (n_seen.load() < 4 && clock_type::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(n_seen.load(), 4u);
  for (u32 i = 0; i < 4; i++) {
    EXPECT_EQ(seen[i].sw_if_index, old_sw);
    EXPECT_FALSE(seen[i].valid) << "a queued buffer met an interface at its old index";
  }
  // Drained: the index is free to use again.
  EXPECT_EQ(pg_interface_add_or_get(&pg_main, 10), old_sw);
  EXPECT_EQ(vnet_sw_interface_find_by_name(vnm, "pg10"), old_sw);
  test_host_finish();
}

}  // namespace

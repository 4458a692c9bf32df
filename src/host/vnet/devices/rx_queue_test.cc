// Receive-queue placement: an input node runs only on the threads its
// queues are placed on, and sees exactly those queues.
#include "host/vnet/devices/rx_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "host/vlib/main_priv.h"
#include "host/vlib/test_host.h"
#include "host/vnet/api_errno.h"

namespace {

constexpr u32 kThreads = 3;  // main and two workers

std::atomic<u64> polls[kThreads];
// What the node saw on its last poll of each thread.
std::mutex seen_lock;
std::vector<uword> seen[kThreads];

uword rx_queue_test_input_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 t = vm->thread_index;
  {
    std::lock_guard<std::mutex> g(seen_lock);
    seen[t] = vnet_rx_queues_polled(t, node->node_index);
  }
  polls[t].fetch_add(1);
  return 0;
}

VLIB_REGISTER_NODE(rx_queue_test_input_node) = {
    .function = rx_queue_test_input_fn,
    .name = "rx-queue-test-input",
    .vector_size = sizeof(u32),
    .format_buffer = nullptr,
    .unformat_buffer = nullptr,
    .format_trace = nullptr,
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_DISABLED,
};

// Waits until worker t has finished two loops begun from now on, however
// long it waits for a processor.
void worker_goes_round(u32 t) {
  std::atomic<u64> &loops = vlib_mains[t]->internal->n_loops;
  u64 until = loops.load(std::memory_order_acquire) + 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (loops.load(std::memory_order_acquire) < until &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Polls counted on thread t from now on, after the loops have gone round.
u64 polls_after_settle(u32 t) {
  u64 start = polls[t].load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  vlib_host_run_for(0.01);
  if (t > 0) worker_goes_round(t);
  return polls[t].load() - start;
}

std::vector<uword> seen_on(u32 t) {
  std::lock_guard<std::mutex> g(seen_lock);
  return seen[t];
}

vlib_node_state_t state_on(u32 t) {
  return vlib_node_get_state(vlib_get_main_by_index(t), rx_queue_test_input_node.index);
}

// Fake interfaces: placement keys on hw_if_index and never dereferences it.
constexpr u32 kHwA = 100, kHwB = 101;

TEST(RxQueue, PlacementDecidesWhereTheInputNodeRuns) {
  test_host_start({.workers = 2});
  u32 node = rx_queue_test_input_node.index;
  EXPECT_EQ(polls_after_settle(0) + polls_after_settle(1) + polls_after_settle(2), 0u);

  EXPECT_EQ(vnet_rx_queue_add(kHwA, 0, node, 0xa0), 1u);
  EXPECT_EQ(vnet_rx_queue_add(kHwB, 0, node, 0xb0), 2u);
  EXPECT_EQ(vnet_rx_queue_add(kHwB, 1, node, 0xb1), 1u);  // least loaded, lowest first
  EXPECT_EQ(state_on(0), VLIB_NODE_STATE_DISABLED);
  EXPECT_EQ(state_on(1), VLIB_NODE_STATE_POLLING);
  EXPECT_EQ(state_on(2), VLIB_NODE_STATE_POLLING);
  EXPECT_EQ(polls_after_settle(0), 0u);
  EXPECT_GT(polls_after_settle(1), 0u);
  EXPECT_GT(polls_after_settle(2), 0u);
  EXPECT_EQ(seen_on(1), (std::vector<uword>{0xa0, 0xb1}));
  EXPECT_EQ(seen_on(2), (std::vector<uword>{0xb0}));

  // Once the move returns, the old thread never polls the queue again.
  EXPECT_EQ(vnet_rx_queue_set_thread(kHwB, 0, 0), 0);
  EXPECT_EQ(state_on(2), VLIB_NODE_STATE_DISABLED);
  EXPECT_EQ(state_on(0), VLIB_NODE_STATE_POLLING);
  EXPECT_EQ(polls_after_settle(2), 0u);
  EXPECT_GT(polls_after_settle(0), 0u);
  EXPECT_EQ(seen_on(0), (std::vector<uword>{0xb0}));
  EXPECT_EQ(vnet_rx_queue_get_thread(kHwB, 0), 0u);

  EXPECT_EQ(vnet_rx_queue_set_thread(kHwA + 7, 0, 1), VNET_API_ERROR_INVALID_INTERFACE);
  EXPECT_EQ(vnet_rx_queue_set_thread(kHwA, 3, 1), VNET_API_ERROR_NO_SUCH_ENTRY);
  EXPECT_EQ(vnet_rx_queue_set_thread(kHwA, 0, kThreads), VNET_API_ERROR_INVALID_VALUE);
  EXPECT_EQ(vnet_rx_queue_get_thread(kHwA, 3), ~0u);

  // Deleting an interface takes all its queues off every thread.
  vnet_rx_queue_del_all(kHwB);
  EXPECT_EQ(state_on(0), VLIB_NODE_STATE_DISABLED);
  EXPECT_EQ(polls_after_settle(0), 0u);
  polls_after_settle(1);
  EXPECT_EQ(seen_on(1), (std::vector<uword>{0xa0}));
  std::vector<vnet_rx_queue_t> all = vnet_rx_queues();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].hw_if_index, kHwA);
  EXPECT_EQ(all[0].thread_index, 1u);
  vnet_rx_queue_del_all(kHwA);
  EXPECT_EQ(state_on(1), VLIB_NODE_STATE_DISABLED);
  test_host_finish();
}

TEST(RxQueue, WithoutWorkersEverythingIsPolledByTheMainThread) {
  test_host_start();
  u32 node = rx_queue_test_input_node.index;
  EXPECT_EQ(vnet_rx_queue_add(kHwA, 0, node, 1), 0u);
  EXPECT_EQ(vnet_rx_queue_add(kHwB, 0, node, 2), 0u);
  EXPECT_EQ(vnet_rx_queue_set_thread(kHwA, 0, 1), VNET_API_ERROR_INVALID_VALUE);
  EXPECT_GT(polls_after_settle(0), 0u);
  EXPECT_EQ(seen_on(0), (std::vector<uword>{1, 2}));
  // 2^32-1 is a worker number like any other, not "none".
  test_cli_ok("create packet-generator interface pg0");
  EXPECT_EQ(test_cli("set interface rx-placement pg0 worker 4294967295").error,
            "worker 4294967295 does not exist (0 workers)");
  EXPECT_EQ(test_cli("set interface rx-placement pg0 worker 4294967296").error,
            "unknown input `worker 4294967296'");
  test_host_finish();
}

}  // namespace

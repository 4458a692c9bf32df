// Frame queues: buffers handed to a node on another thread (main to
// workers, worker to worker, to the sending thread itself), congestion
// drops counted and freed, nothing left behind at stop, and threads that
// hand to each other through full rings without dropping keep moving.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/vlib/init.h"
#include "host/vlib/test_host.h"
#include "host/vlib/threads.h"

namespace {

std::atomic<u64> received[8];
std::atomic<u64> frames_received[8];
std::atomic<u64> misrouted{0};

// Each buffer's first word names the thread it was sent to.
uword fq_sink_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 ti = vlib_get_thread_index();
  u32 *from = vlib_frame_vector_args(frame);
  for (u32 i = 0; i < frame->n_vectors; i++)
    if (*(u32 *)vlib_buffer_get_current(vlib_get_buffer(vm, from[i])) != ti)
      misrouted.fetch_add(1, std::memory_order_relaxed);
  received[ti].fetch_add(frame->n_vectors, std::memory_order_relaxed);
  frames_received[ti].fetch_add(1, std::memory_order_relaxed);
  vlib_buffer_free(vm, from, frame->n_vectors);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(fq_sink_node) = {
    .function = fq_sink_fn,
    .name = "fq-sink",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

u32 fq_default = ~0u, fq_small = ~0u, fq_bounce = ~0u;

// fq-bounce hands every buffer it gets on to the next thread of a cycle,
// waiting for room (no drop), until the test drains the cycle.
u16 bounce_next[8];
std::atomic<u64> bounced{0};
std::atomic<bool> bounce_drain{false};

uword fq_bounce_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  if (bounce_drain.load(std::memory_order_relaxed)) {
    vlib_buffer_free(vm, from, n);
    return n;
  }
  u16 threads[VLIB_FRAME_SIZE];
  for (u32 i = 0; i < n; i++) threads[i] = bounce_next[vm->thread_index];
  u32 sent = vlib_buffer_enqueue_to_thread(vm, node, fq_bounce, from, threads, n, 0);
  bounced.fetch_add(sent, std::memory_order_relaxed);
  return n;
}

VLIB_REGISTER_NODE(fq_bounce_node) = {
    .function = fq_bounce_fn,
    .name = "fq-bounce",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

clib_error_t *fq_test_init(vlib_main_t *vm) {
  fq_default = vlib_frame_queue_main_init(fq_sink_node.index, 0);
  fq_small = vlib_frame_queue_main_init(fq_sink_node.index, 2);
  fq_bounce = vlib_frame_queue_main_init(fq_bounce_node.index, 2);
  return 0;
}
VLIB_INIT_FUNCTION(fq_test_init);

std::vector<u32> make(vlib_main_t *vm, u32 n, std::vector<u16> &threads, u32 (*target)(u32)) {
  std::vector<u32> bis(n);
  threads.resize(n);
  EXPECT_EQ(vlib_buffer_alloc(vm, bis.data(), n), n);
  for (u32 i = 0; i < n; i++) {
    threads[i] = (u16)target(i);
    *(u32 *)vlib_buffer_put_uninit(vlib_get_buffer(vm, bis[i]), 64) = threads[i];
  }
  return bis;
}

// fq-src, an input node enabled on one worker: sends its budget to a thread.
std::atomic<u32> src_budget{0};
std::atomic<u32> src_target{0};

uword fq_src_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 n = src_budget.exchange(0);
  if (!n) return 0;
  std::vector<u16> threads;
  u32 to = src_target.load();
  std::vector<u32> bis(n);
  n = vlib_buffer_alloc(vm, bis.data(), n);
  threads.assign(n, (u16)to);
  for (u32 i = 0; i < n; i++) *(u32 *)vlib_buffer_put_uninit(vlib_get_buffer(vm, bis[i]), 64) = to;
  vlib_buffer_enqueue_to_thread(vm, node, fq_default, bis.data(), threads.data(), n, 0);
  return n;
}

VLIB_REGISTER_NODE(fq_src_node) = {
    .function = fq_src_fn,
    .name = "fq-src",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_DISABLED,
};

u32 round_robin3(u32 i) {
  return i % 3;
}
u32 to_one(u32) {
  return 1;
}
u32 to_zero(u32) {
  return 0;
}

class FrameQueueTest : public ::testing::Test {
 protected:
  void start(u32 workers) {
    test_host_options o;
    o.workers = workers;
    o.buffers = 8192;
    test_host_start(o);
    vm = vlib_get_main();
    ASSERT_NE(fq_default, ~0u);
    ASSERT_NE(fq_small, ~0u);
  }
  vlib_main_t *vm = nullptr;
};

TEST_F(FrameQueueTest, MainHandsToWorkersAndItself) {
  start(2);
  std::vector<u16> threads;
  std::vector<u32> bis = make(vm, 1000, threads, round_robin3);
  EXPECT_EQ(
      vlib_buffer_enqueue_to_thread(vm, nullptr, fq_default, bis.data(), threads.data(), 1000, 0),
      1000u);
  vlib_host_run_for(0.1);
  EXPECT_EQ(received[0].load(), 334u);
  EXPECT_EQ(received[1].load(), 333u);
  EXPECT_EQ(received[2].load(), 333u);
  EXPECT_EQ(misrouted.load(), 0u);
  vlib_frame_queue_stats_t st;
  vlib_frame_queue_get_stats(fq_default, &st);
  EXPECT_EQ(st.node_index, fq_sink_node.index);
  // Half the pool of 8192 over the two rings that lead to one thread.
  EXPECT_EQ(st.nelts, 8u);
  EXPECT_EQ(vlib_frame_queue_default_nelts(3, 8192), 8u);
  EXPECT_EQ(vlib_frame_queue_default_nelts(2, 1u << 20), 64u);
  EXPECT_EQ(vlib_frame_queue_default_nelts(9, 4096), 4u);
  EXPECT_EQ(st.enqueued, 1000u);
  EXPECT_EQ(st.dropped, 0u);
  test_host_finish();
}

TEST_F(FrameQueueTest, WorkerHandsToWorker) {
  start(2);
  vlib_worker_thread_barrier_sync(vm);
  vlib_node_set_state(vlib_get_main_by_index(1), fq_src_node.index, VLIB_NODE_STATE_POLLING);
  vlib_worker_thread_barrier_release(vm);
  src_target = 2;
  for (int round = 0; round < 5; round++) {
    src_budget = 700;
    while (src_budget.load()) std::this_thread::yield();
    vlib_host_run_for(0.01);
  }
  EXPECT_EQ(received[2].load(), 3500u);
  EXPECT_EQ(received[1].load(), 0u);
  EXPECT_EQ(misrouted.load(), 0u);
  test_host_finish();
}

TEST_F(FrameQueueTest, FullRingDropsAreCountedAndFreed) {
  start(2);
  // With worker 1 parked, its ring of two elements fills up.
  vlib_worker_thread_barrier_sync(vm);
  u32 free_before = vlib_buffer_n_free();
  std::vector<u16> threads;
  std::vector<u32> bis = make(vm, 5 * 256, threads, to_one);
  EXPECT_EQ(vlib_buffer_enqueue_to_thread(vm, nullptr, fq_small, bis.data(), threads.data(),
                                          (u32)bis.size(), 1),
            512u);
  EXPECT_EQ(vlib_buffer_n_free(), free_before - 512) << "dropped buffers are freed";
  vlib_frame_queue_stats_t st;
  vlib_frame_queue_get_stats(fq_small, &st);
  EXPECT_EQ(st.enqueued, 512u);
  EXPECT_EQ(st.dropped, 768u);

  // Waiting for room while the receiver is held at the barrier would never
  // end: the sender drops instead.
  bis = make(vm, 100, threads, to_one);
  EXPECT_EQ(
      vlib_buffer_enqueue_to_thread(vm, nullptr, fq_small, bis.data(), threads.data(), 100, 0), 0u);
  vlib_worker_thread_barrier_release(vm);
  vlib_host_run_for(0.1);
  EXPECT_EQ(received[1].load(), 512u);
  EXPECT_EQ(misrouted.load(), 0u);

  // Room is counted in buffers: small batches fill the ring no faster than
  // whole frames.
  vlib_worker_thread_barrier_sync(vm);
  for (int i = 0; i < 51; i++) {
    bis = make(vm, 10, threads, to_one);
    EXPECT_EQ(
        vlib_buffer_enqueue_to_thread(vm, nullptr, fq_small, bis.data(), threads.data(), 10, 1),
        10u);
  }
  bis = make(vm, 10, threads, to_one);
  EXPECT_EQ(vlib_buffer_enqueue_to_thread(vm, nullptr, fq_small, bis.data(), threads.data(), 10, 1),
            2u);
  vlib_worker_thread_barrier_release(vm);
  vlib_host_run_for(0.1);
  EXPECT_EQ(received[1].load(), 1024u);
  test_host_finish();
}

// A receiver off its CPU for a while (held at the barrier here) while a
// lightly loaded sender hands it a few buffers per call: the ring takes the
// backlog, nothing is dropped, and the receiver takes it in full frames.
TEST_F(FrameQueueTest, StalledReceiverTakesTheBacklogInFullFrames) {
  start(2);
  vlib_worker_thread_barrier_sync(vm);
  std::vector<u16> threads;
  u32 queued = 0;
  // 2048 buffers in calls of 8: the default ring of 8 frames, exactly.
  for (int call = 0; call < 256; call++) {
    std::vector<u32> bis = make(vm, 8, threads, to_one);
    queued += vlib_buffer_enqueue_to_thread(vm, nullptr, fq_default, bis.data(), threads.data(),
                                            8, 1);
  }
  EXPECT_EQ(queued, 2048u);
  vlib_frame_queue_stats_t st;
  vlib_frame_queue_get_stats(fq_default, &st);
  EXPECT_EQ(st.dropped, 0u);
  vlib_worker_thread_barrier_release(vm);
  vlib_host_run_for(0.1);
  EXPECT_EQ(received[1].load(), 2048u);
  EXPECT_EQ(frames_received[1].load(), 8u);
  EXPECT_EQ(misrouted.load(), 0u);
  test_host_finish();
}

// The global free list's count, from `show buffers`.
u32 buffers_avail() {
  std::string out = test_cli_ok("show buffers");
  unsigned idx, numa, size, data, total, avail;
  const char *at = strstr(out.c_str(), "default-numa-0");
  EXPECT_NE(at, nullptr) << out;
  if (!at || sscanf(at, "default-numa-0 %u %u %u %u %u %u", &idx, &numa, &size, &data, &total,
                    &avail) != 6)
    return ~0u;
  return avail;
}

// Buffers the main thread allocates and a worker frees go back to the main
// thread once the worker has a stock of its own: after a few rounds they
// circulate between the two without the global list.
TEST_F(FrameQueueTest, FreedBuffersGoBackToTheirOwner) {
  start(1);
  std::vector<u16> threads;
  u32 avail_after_warmup = 0;
  for (int round = 0; round < 12; round++) {
    std::vector<u32> bis = make(vm, 300, threads, to_one);
    EXPECT_EQ(
        vlib_buffer_enqueue_to_thread(vm, nullptr, fq_default, bis.data(), threads.data(), 300, 0),
        300u);
    vlib_host_run_for(0.01);
    if (round == 5) avail_after_warmup = buffers_avail();
  }
  EXPECT_EQ(received[1].load(), 12u * 300);
  EXPECT_EQ(buffers_avail(), avail_after_warmup);
  EXPECT_EQ(misrouted.load(), 0u);
  test_host_finish();
}

TEST_F(FrameQueueTest, BuffersInFlightAtStopAreFreed) {
  start(1);
  vlib_worker_thread_barrier_sync(vm);
  std::vector<u16> threads;
  std::vector<u32> bis = make(vm, 300, threads, to_one);
  EXPECT_EQ(
      vlib_buffer_enqueue_to_thread(vm, nullptr, fq_default, bis.data(), threads.data(), 300, 0),
      300u);
  // Stopped with the barrier held and the ring full of buffers.
  test_host_finish();
  vlib_worker_thread_barrier_release(vm);
}

TEST_F(FrameQueueTest, WithoutWorkersBuffersStayOnTheThread) {
  start(0);
  std::vector<u16> threads;
  std::vector<u32> bis = make(vm, 300, threads, to_zero);
  EXPECT_EQ(
      vlib_buffer_enqueue_to_thread(vm, nullptr, fq_default, bis.data(), threads.data(), 300, 1),
      300u);
  vlib_host_run_once();
  EXPECT_EQ(received[0].load(), 300u);
  vlib_frame_queue_stats_t st;
  vlib_frame_queue_get_stats(fq_default, &st);
  EXPECT_EQ(st.enqueued, 300u);
  test_host_finish();
}

// Threads handing buffers round a cycle through rings of two elements, with
// far more buffers in the cycle than the rings hold, so every sender finds
// its ring full. A watchdog aborts the test when nothing moves for seconds.
struct handoff_cycle_case {
  const char *name;
  u32 workers;
  std::vector<std::pair<u16, u16>> arcs;  // thread -> next thread
};

void PrintTo(const handoff_cycle_case &c, std::ostream *os) {
  *os << c.name;
}

class HandoffCycleTest : public ::testing::TestWithParam<handoff_cycle_case> {};

TEST_P(HandoffCycleTest, PacketsKeepMovingThroughFullRings) {
  const handoff_cycle_case &c = GetParam();
  for (auto [from, to] : c.arcs) bounce_next[from] = to;
  test_host_options o;
  o.workers = c.workers;
  o.buffers = 8192;
  test_host_start(o);
  vlib_main_t *vm = vlib_get_main();

  std::atomic<bool> watching{true};
  std::thread watchdog([&] {
    u64 last = bounced.load();
    auto since = std::chrono::steady_clock::now();
    while (watching.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      u64 now = bounced.load();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(5)) {
        fprintf(stderr, "handoff cycle stalled after %llu buffers\n", (unsigned long long)now);
        abort();
      }
    }
  });
  auto run_main = [&](double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) vlib_host_run_once();
  };

  // 16 rings' worth into the cycle, by its first thread.
  std::vector<u32> bis(4096);
  ASSERT_EQ(vlib_buffer_alloc(vm, bis.data(), (u32)bis.size()), bis.size());
  std::vector<u16> threads(bis.size(), c.arcs[0].first);
  EXPECT_EQ(vlib_buffer_enqueue_to_thread(vm, nullptr, fq_bounce, bis.data(), threads.data(),
                                          (u32)bis.size(), 0),
            bis.size());
  run_main(0.2);
  for (int round = 0; round < 3; round++) {
    u64 before = bounced.load();
    run_main(0.1);
    EXPECT_GT(bounced.load(), before + 4096) << "round " << round;
  }
  vlib_frame_queue_stats_t st;
  vlib_frame_queue_get_stats(fq_bounce, &st);
  EXPECT_EQ(st.dropped, 0u);

  bounce_drain = true;
  run_main(0.2);
  watching = false;
  watchdog.join();
  test_host_finish();
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, HandoffCycleTest,
    ::testing::Values(handoff_cycle_case{"main_worker", 1, {{0, 1}, {1, 0}}},
                      handoff_cycle_case{"worker_worker", 2, {{1, 2}, {2, 1}}},
                      handoff_cycle_case{"three_workers", 3, {{1, 2}, {2, 3}, {3, 1}}}),
    [](const ::testing::TestParamInfo<handoff_cycle_case> &i) { return std::string(i.param.name); });

}  // namespace

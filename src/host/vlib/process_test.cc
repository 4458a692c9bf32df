// Process nodes on the manual clock: exact timer wake-ups, events that wake
// a wait early, suspend that events do not cut short, event typing, the
// main-thread identity inside a process, and a clean stop that unwinds the
// process stack.
#include <string>
#include <thread>

#include "host/infra/error.h"
#include "host/vlib/process.h"
#include "host/vlib/test_host.h"

namespace {

struct wake_t {
  f64 time;
  uword type;
  std::vector<uword> data;
  f64 left;
};
std::vector<wake_t> wakes;
bool identity_ok = true;
bool unwound = false;
f64 suspend_done_at = -1;

struct unwind_marker_t {
  ~unwind_marker_t() { unwound = true; }
};

enum { EVENT_PING = 7, EVENT_OTHER = 9, EVENT_SUSPEND = 11 };

uword test_process_fn(vlib_main_t *vm, vlib_node_runtime_t *rt, vlib_frame_t *f) {
  unwind_marker_t marker;
  std::vector<uword> data;
  while (true) {
    f64 left = vlib_process_wait_for_event_or_clock(vm, 1.5);
    data.clear();
    uword type = vlib_process_get_events(vm, &data);
    identity_ok &= vlib_get_thread_index() == 0 && vlib_get_main() == vlib_get_first_main() &&
                   vlib_in_process_context(vm);
    wakes.push_back({vlib_time_now(vm), type, data, left});
    if (type == EVENT_SUSPEND) {
      vlib_process_suspend(vm, 0.25);
      suspend_done_at = vlib_time_now(vm);
    }
  }
  return 0;
}

VLIB_REGISTER_NODE(test_process_node) = {
    .function = test_process_fn,
    .name = "test-process",
    .type = VLIB_NODE_TYPE_PROCESS,
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wakes.clear();
    test_host_start();
    vm = vlib_get_main();
  }
  void signal(uword type, uword data) {
    vlib_process_signal_event(vm, test_process_node.index, type, data);
  }
  vlib_main_t *vm = nullptr;
};

TEST_F(ProcessTest, TimerWakesExactlyAtTheDeadline) {
  EXPECT_TRUE(wakes.empty()) << "started and waiting";
  EXPECT_FALSE(vlib_in_process_context(vm));
  vlib_host_run_for(1.0);
  EXPECT_TRUE(wakes.empty());
  EXPECT_EQ(vlib_time_now(vm), 1.0);
  vlib_host_run_for(2.5);
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[0].time, 1.5);
  EXPECT_EQ(wakes[0].type, ~(uword)0) << "a timeout has no event";
  EXPECT_EQ(wakes[0].left, 0.0);
  EXPECT_EQ(wakes[1].time, 3.0);
  EXPECT_EQ(vlib_time_now(vm), 3.5);
  EXPECT_TRUE(identity_ok);
  test_host_finish();
  EXPECT_TRUE(unwound) << "the stop unwinds the process stack";
}

TEST_F(ProcessTest, EventWakesEarlyWithItsData) {
  vlib_host_run_for(0.2);
  signal(EVENT_PING, 42);
  signal(EVENT_PING, 43);
  vlib_host_run_once();
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0].time, 0.2);
  EXPECT_EQ(wakes[0].type, (uword)EVENT_PING);
  EXPECT_EQ(wakes[0].data, (std::vector<uword>{42, 43}));
  EXPECT_DOUBLE_EQ(wakes[0].left, 1.3);
  // The next wait starts from the wake-up: 0.2 + 1.5.
  vlib_host_run_for(1.5);
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_DOUBLE_EQ(wakes[1].time, 1.7);
  test_host_finish();
}

TEST_F(ProcessTest, GetEventsTakesOneTypeAtATime) {
  signal(EVENT_PING, 1);
  signal(EVENT_OTHER, 2);
  signal(EVENT_PING, 3);
  vlib_host_run_once();
  // The other type is still pending, so the next wait returns at once.
  vlib_host_run_once();
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[0].type, (uword)EVENT_PING);
  EXPECT_EQ(wakes[0].data, (std::vector<uword>{1, 3}));
  EXPECT_EQ(wakes[1].type, (uword)EVENT_OTHER);
  EXPECT_EQ(wakes[1].data, (std::vector<uword>{2}));
  EXPECT_EQ(wakes[1].time, 0.0);
  test_host_finish();
}

TEST_F(ProcessTest, SuspendIsNotCutShortByEvents) {
  signal(EVENT_SUSPEND, 0);
  vlib_host_run_once();
  ASSERT_EQ(wakes.size(), 1u);
  vlib_host_run_for(0.1);
  signal(EVENT_PING, 5);
  vlib_host_run_for(0.1);
  EXPECT_EQ(suspend_done_at, -1) << "still suspended at 0.2";
  vlib_host_run_for(0.1);
  EXPECT_EQ(suspend_done_at, 0.25);
  // The event sent meanwhile is taken by the following wait.
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[1].type, (uword)EVENT_PING);
  test_host_finish();
}

TEST_F(ProcessTest, RuntimeCountsResumesAndSuspends) {
  vlib_host_run_for(3.0);  // two timeouts after the start
  vlib_node_stats_t st;
  vlib_node_get_stats(test_process_node.index, &st);
  EXPECT_EQ(st.calls, 3u);
  EXPECT_EQ(st.suspends, 3u);
  EXPECT_EQ(st.vectors, 0u);
  std::string out = test_cli_ok("show runtime");
  EXPECT_NE(out.find("test-process"), std::string::npos) << out;
  EXPECT_NE(out.find("any wait"), std::string::npos) << out;
  test_host_finish();
}

// An input node that is never idle: one packet to error-drop per poll.
uword busy_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 bi;
  if (vlib_buffer_alloc(vm, &bi, 1) != 1) return 0;
  vlib_buffer_enqueue_to_single_next(vm, node, &bi, 0, 1);
  return 1;
}

VLIB_REGISTER_NODE(busy_node) = {
    .function = busy_fn,
    .name = "test-busy",
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_DISABLED,
    .next_nodes = {"error-drop"},
};

TEST_F(ProcessTest, WaitEndsOnAHostThatNeverIdles) {
  vlib_node_set_state(vm, busy_node.index, VLIB_NODE_STATE_POLLING);
  vlib_host_run_for(3.0);
  EXPECT_EQ(vlib_time_now(vm), 3.0);
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[0].time, 1.5) << "time steps stop at the timer";
  EXPECT_EQ(wakes[1].time, 3.0);
  vlib_node_set_state(vm, busy_node.index, VLIB_NODE_STATE_DISABLED);
  test_host_finish();
}

// A worker signals the process: the event crosses to the main thread.
std::atomic<bool> worker_signal{false};
std::atomic<u32> worker_burst{0};
std::atomic<bool> burst_done{false};
uword signaller_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  if (vlib_get_thread_index() != 1) return 0;
  if (worker_signal.exchange(false))
    vlib_process_signal_event(vm, test_process_node.index, EVENT_PING, 99);
  // A burst all in one call, before the main loop can take any of it.
  if (u32 n = worker_burst.exchange(0)) {
    for (u32 i = 0; i < n; i++)
      vlib_process_signal_event(vm, test_process_node.index, EVENT_OTHER, i);
    burst_done = true;
  }
  return 0;
}

VLIB_REGISTER_NODE(signaller_node) = {
    .function = signaller_fn,
    .name = "test-signaller",
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_POLLING,
};

TEST(ProcessWorkerTest, SignalFromAWorker) {
  wakes.clear();
  test_host_options o;
  o.workers = 1;
  test_host_start(o);
  worker_signal = true;
  while (worker_signal.load()) std::this_thread::yield();
  vlib_host_run_for(0.5);
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0].type, (uword)EVENT_PING);
  EXPECT_EQ(wakes[0].data, (std::vector<uword>{99}));
  EXPECT_EQ(wakes[0].time, 0.0) << "woken before the clock moved";
  test_host_finish();
}

std::vector<std::string> warnings;
void capture_warning(void *, const std::string &line) {
  warnings.push_back(line);
}

// A worker that signals faster than the main loop takes events does not
// grow memory without bound: what its queue cannot hold is dropped, counted
// and reported, and the queue works again once drained.
TEST(ProcessWorkerTest, BurstBeyondTheQueueIsDroppedAndCounted) {
  wakes.clear();
  test_host_options o;
  o.workers = 1;
  test_host_start(o);
  clib_error_register_handler(capture_warning, nullptr);
  worker_burst = 5000;
  while (!burst_done.load()) std::this_thread::yield();
  vlib_host_run_for(0.5);
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0].type, (uword)EVENT_OTHER);
  ASSERT_GE(wakes[0].data.size(), 256u);
  EXPECT_LT(wakes[0].data.size(), 5000u);
  for (size_t i = 0; i < wakes[0].data.size(); i++) ASSERT_EQ(wakes[0].data[i], i) << "in order";
  u64 dropped = 5000 - wakes[0].data.size();
  EXPECT_EQ(vlib_process_signals_dropped(), dropped);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(std::to_string(dropped) + " process signals from thread 1 dropped"),
            std::string::npos)
      << warnings[0];

  worker_signal = true;
  while (worker_signal.load()) std::this_thread::yield();
  vlib_host_run_for(0.5);
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[1].data, (std::vector<uword>{99}));
  EXPECT_EQ(warnings.size(), 1u);
  clib_error_register_handler(nullptr, nullptr);
  test_host_finish();
}

}  // namespace

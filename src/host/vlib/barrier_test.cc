// The worker barrier: recursion, holder name, workers parked while the main
// thread changes state they read (plain variables, so TSan also proves the
// ordering), and running again after the release.
#include <sched.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/infra/error.h"
#include "host/vlib/node.h"
#include "host/vlib/test_host.h"

namespace {

// Written by the main thread only under the barrier; read by every worker
// at each poll. A worker that ever sees them differ ran during a change.
u64 shared_a, shared_b;
std::atomic<u64> violations{0};
std::atomic<u64> polls[8];

uword probe_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 ti = vlib_get_thread_index();
  if (ti == 0) return 0;
  if (shared_a != shared_b) violations.fetch_add(1, std::memory_order_relaxed);
  polls[ti].fetch_add(1, std::memory_order_relaxed);
  return 0;
}

VLIB_REGISTER_NODE(barrier_probe_node) = {
    .function = probe_fn,
    .name = "barrier-probe",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_POLLING,
};

u64 poll_sum(u32 n_workers) {
  u64 s = 0;
  for (u32 w = 1; w <= n_workers; w++) s += polls[w].load();
  return s;
}

void wait_for_polls(u32 n_workers, u64 more) {
  u64 start = poll_sum(n_workers);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (u32 w = 1; w <= n_workers; w++) {
    u64 p0 = polls[w].load();
    while (polls[w].load() < p0 + more && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  EXPECT_GT(poll_sum(n_workers), start);
}

class BarrierTest : public ::testing::TestWithParam<u32> {};

TEST_P(BarrierTest, WorkersStayParkedWhileMainChangesState) {
  u32 nw = GetParam();
  test_host_options o;
  o.workers = nw;
  test_host_start(o);
  vlib_main_t *vm = vlib_get_main();
  wait_for_polls(nw, 10);

  for (u64 round = 1; round <= 50; round++) {
    vlib_worker_thread_barrier_sync(vm);
    u64 frozen = poll_sum(nw);
    shared_a = round;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    shared_b = round;
    EXPECT_EQ(poll_sum(nw), frozen) << "a worker polled while parked";
    vlib_worker_thread_barrier_release(vm);
  }
  wait_for_polls(nw, 10);
  EXPECT_EQ(violations.load(), 0u);
  test_host_finish();
}

TEST_P(BarrierTest, SyncIsRecursiveAndKeepsTheOutermostHolder) {
  u32 nw = GetParam();
  test_host_options o;
  o.workers = nw;
  test_host_start(o);
  vlib_main_t *vm = vlib_get_main();
  wait_for_polls(nw, 10);

  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 0u);
  EXPECT_STREQ(vlib_worker_thread_barrier_holder(), "");
  vlib_worker_thread_barrier_sync_int(vm, "outer");
  vlib_worker_thread_barrier_sync_int(vm, "inner");
  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 2u);
  EXPECT_STREQ(vlib_worker_thread_barrier_holder(), "outer");
  u64 frozen = poll_sum(nw);
  vlib_worker_thread_barrier_release(vm);
  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(poll_sum(nw), frozen) << "only the outermost release lets workers go";
  vlib_worker_thread_barrier_release(vm);
  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 0u);
  EXPECT_STREQ(vlib_worker_thread_barrier_holder(), "");
  wait_for_polls(nw, 10);

  std::string out = test_cli_ok("show threads");
  EXPECT_NE(out.find("v2uzur_main"), std::string::npos) << out;
  EXPECT_NE(out.find("v2uzur_wk_" + std::to_string(nw - 1)), std::string::npos) << out;
  EXPECT_NE(out.find("workers"), std::string::npos) << out;

  // Holds by caller: the outer sync held for the 5 ms above; a nested sync
  // is no hold of its own. `clear threads barrier` starts them afresh.
  auto hold_of = [](const char *caller) {
    vlib_barrier_holds_t h[16];
    u32 n = vlib_worker_thread_barrier_holds(h, 16);
    for (u32 i = 0; i < n; i++)
      if (std::string(h[i].caller) == caller) return h[i];
    return vlib_barrier_holds_t{nullptr, 0, 0};
  };
  EXPECT_EQ(hold_of("outer").n_syncs, 1u);
  EXPECT_GE(hold_of("outer").longest_seconds, 0.005);
  EXPECT_EQ(hold_of("inner").n_syncs, 0u);
  EXPECT_EQ(out.find("Barrier holder"), std::string::npos) << out;
  out = test_cli_ok("show threads barrier");
  EXPECT_NE(out.find("Barrier holder"), std::string::npos) << out;
  EXPECT_NE(out.find("outer"), std::string::npos) << out;
  test_cli_ok("clear threads barrier");
  EXPECT_EQ(hold_of("outer").n_syncs, 0u);
  EXPECT_EQ(test_cli_ok("show threads barrier").find("outer"), std::string::npos);
  test_host_finish();
}

INSTANTIATE_TEST_SUITE_P(Workers, BarrierTest, ::testing::Values(2u, 4u));

// Workers pinned to CPUs run there (`show threads` gives each thread's CPU
// and the one it is pinned to); a worker past the end of the list is left to
// the scheduler on every CPU the process had, even with the main thread
// pinned (a thread inherits its creator's CPUs).
TEST(WorkerPinningTest, ThreadsRunOnTheCpusTheyAreGiven) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  // The last CPU the process may use, then the first.
  vlib_host_config_t cfg;
  cfg.n_workers = 3;
  cfg.worker_cpus = {cpus.back(), cpus.front()};
  cfg.main_cpu = cpus.back();
  clib_error_t *e = vlib_host_start(cfg);
  ASSERT_EQ(e, nullptr) << (e ? e->what : "");
  std::string out;
  auto field_of = [&](const std::string &name, size_t i) {
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      std::istringstream w(l);
      std::vector<std::string> f;
      for (std::string x; w >> x;) f.push_back(x);
      if (f.size() == 6 && f[1] == name) return f[i];
    }
    return std::string("?");
  };
  auto core_of = [&](const std::string &name) { return field_of(name, 4); };
  // Each worker says where it runs once it has started.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    out = test_cli_ok("show threads");
    if (core_of("v2uzur_wk_0") != "-" && core_of("v2uzur_wk_1") != "-" &&
        core_of("v2uzur_wk_2") != "-")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(core_of("v2uzur_wk_0"), std::to_string(cpus.back())) << out;
  EXPECT_EQ(field_of("v2uzur_wk_0", 5), std::to_string(cpus.back())) << out;
  EXPECT_EQ(core_of("v2uzur_wk_1"), std::to_string(cpus.front())) << out;
  EXPECT_EQ(field_of("v2uzur_wk_1", 5), std::to_string(cpus.front())) << out;
  EXPECT_NE(core_of("v2uzur_wk_2"), "?") << out;
  EXPECT_EQ(field_of("v2uzur_wk_2", 5), "-") << out;
  EXPECT_EQ(field_of("v2uzur_main", 5), std::to_string(cpus.back())) << out;
  EXPECT_EQ(sched_getcpu(), cpus.back());
  // The unpinned worker may run anywhere the process could.
  pid_t lwp = (pid_t)std::stoi(field_of("v2uzur_wk_2", 3));
  cpu_set_t wk2;
  ASSERT_EQ(sched_getaffinity(lwp, sizeof wk2, &wk2), 0);
  EXPECT_TRUE(CPU_EQUAL(&wk2, &allowed));
  test_host_finish();
  // Leave the test process as it was.
  sched_setaffinity(0, sizeof allowed, &allowed);
}

// A worker stuck inside a node: it spins while `stuck` is set.
std::atomic<bool> stuck{false}, spinning{false};

uword stuck_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  if (vlib_get_thread_index() != 1 || !stuck.load()) return 0;
  spinning.store(true);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stuck.load() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  spinning.store(false);
  return 0;
}

VLIB_REGISTER_NODE(barrier_stuck_node) = {
    .function = stuck_fn,
    .name = "barrier-stuck",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_POLLING,
};

struct captured_warnings_t {
  std::mutex m;
  std::vector<std::string> lines;
} captured;

void capture_warning(void *, const std::string &line) {
  std::lock_guard<std::mutex> lk(captured.m);
  captured.lines.push_back(line);
}

// A barrier the worker cannot reach is reported with the worker's name (and
// the caller's) instead of hanging without a word; once the worker comes
// back the sync completes as usual.
TEST(BarrierReportTest, NamesTheWorkerThatDoesNotStop) {
  test_host_options o;
  o.workers = 2;
  test_host_start(o);
  vlib_main_t *vm = vlib_get_main();
  wait_for_polls(2, 10);
  vlib_worker_thread_barrier_set_report_after(0.05);
  clib_error_register_handler(capture_warning, nullptr);
  stuck.store(true);
  while (!spinning.load()) std::this_thread::yield();

  // Lets the worker go once the report is out (or after a long while).
  std::thread unstick([] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lk(captured.m);
        if (!captured.lines.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stuck.store(false);
  });
  vlib_worker_thread_barrier_sync_int(vm, "stuck-test");
  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 1u);
  vlib_worker_thread_barrier_release(vm);
  unstick.join();
  clib_error_register_handler(nullptr, nullptr);

  ASSERT_FALSE(captured.lines.empty());
  const std::string &w = captured.lines[0];
  EXPECT_NE(w.find("barrier sync for stuck-test: worker thread 1 (v2uzur_wk_0) has not stopped"),
            std::string::npos)
      << w;
  for (const std::string &l : captured.lines)
    EXPECT_EQ(l.find("v2uzur_wk_1"), std::string::npos) << "worker 2 did stop: " << l;
  test_host_finish();
}

TEST(BarrierNoWorkersTest, DepthCountingOnly) {
  test_host_start();
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  vlib_worker_thread_barrier_sync(vm);
  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 2u);
  EXPECT_STREQ(vlib_worker_thread_barrier_holder(), "TestBody");
  vlib_worker_thread_barrier_release(vm);
  vlib_worker_thread_barrier_release(vm);
  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 0u);
  test_host_finish();
}

}  // namespace

// Test support: the polling node that runs test code on the worker threads.
#include "plugins/v2uzur/test_support/v2uzur_test_util.h"

#include <atomic>
#include <thread>

#include "host/infra/error.h"
#include "host/vlib/main.h"
#include "host/vlib/node.h"

namespace {

// Passes test code to the workers through one atomic slot per thread, which a polling input node
// reads on each pass. A pass runs the pending job, then the shared poll function, then counts
// itself in turns, and callers on other threads spin on these atomics to learn that their work is
// done. Separately, warning lines from the host are gathered into a vector.
constexpr u32 max_threads = 16;

std::atomic<const std::function<void()> *> jobs[max_threads];
std::atomic<void (*)(u32)> worker_poll{nullptr};
std::atomic<u64> turns[max_threads];

uword test_worker_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 ti = vlib_get_thread_index();
  if (ti == 0 || ti >= max_threads) return 0;
  if (const std::function<void()> *job = jobs[ti].load(std::memory_order_acquire)) {
    (*job)();
    // Cleared only after the job returns: the waiting caller owns the function object and may
    // destroy it once it reads null.
    jobs[ti].store(nullptr, std::memory_order_release);
  }
  if (void (*poll)(u32) = worker_poll.load(std::memory_order_acquire)) poll(ti);
  // Counted last, so a new count means that pass's poll call has returned.
  turns[ti].fetch_add(1, std::memory_order_release);
  return 0;
}

void wait_turns(u32 ti, u64 n) {
  // The first increment may belong to a pass already under way: from 5, waiting for 7 guarantees
  // one pass begun afterwards.
  u64 start = turns[ti].load(std::memory_order_acquire);
  while (turns[ti].load(std::memory_order_acquire) < start + n) std::this_thread::yield();
}

}  // namespace

VLIB_REGISTER_NODE(v2uzur_test_worker_node) = {
    .function = test_worker_node_fn,
    .name = "v2uzur-test-worker",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_POLLING,
};

// Needs a running worker's index, 1 to 15, and one caller at a time per worker, as the slot holds
// a single job.
void test_run_on_worker(u32 thread_index, const std::function<void()> &f) {
  jobs[thread_index].store(&f, std::memory_order_release);
  while (jobs[thread_index].load(std::memory_order_acquire)) std::this_thread::yield();
}

void test_set_worker_poll(void (*poll)(u32 thread_index)) {
  worker_poll.store(poll, std::memory_order_release);
  // Two full turns on every worker: any call of the old function has ended.
  for (u32 ti = 1; ti < vlib_get_n_threads() && ti < max_threads; ti++) wait_turns(ti, 2);
}

u64 test_worker_turns(u32 thread_index) {
  return turns[thread_index].load(std::memory_order_acquire);
}

test_warnings::test_warnings() {
  clib_error_register_handler(
      [](void *arg, const std::string &line) { ((test_warnings *)arg)->lines.push_back(line); },
      this);
}

test_warnings::~test_warnings() {
  // The handler holds a raw pointer to this object, so it must not outlive it.
  clib_error_register_handler(nullptr, nullptr);
}

std::vector<std::string> test_warnings::take() {
  std::vector<std::string> r;
  r.swap(lines);
  return r;
}

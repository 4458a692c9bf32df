// Test support: run code on the host's worker threads from a polling input
// node, so that it sees the real thread index and obeys the worker barrier.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/infra/types.h"

// Runs f once on host thread thread_index (a worker) and waits until it returned.
void test_run_on_worker(u32 thread_index, const std::function<void()> &f);

// Every worker calls poll(thread_index) on each turn of its loop while set;
// set it to null before the host stops. Returns after the old function (if
// any) can no longer be running.
void test_set_worker_poll(void (*poll)(u32 thread_index));

// Number of turns worker thread_index has made through the polling node.
u64 test_worker_turns(u32 thread_index);

// Collects the host's warning lines ("FUNCTION: MESSAGE") while it lives.
struct test_warnings {
  std::vector<std::string> lines;
  test_warnings();
  ~test_warnings();
  test_warnings(const test_warnings &) = delete;
  test_warnings &operator=(const test_warnings &) = delete;
  // The lines so far, and forgets them.
  std::vector<std::string> take();
};

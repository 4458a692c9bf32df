// Test support: a fresh host per test process, commands run in-process, and
// the buffer-accounting check every packet-moving test ends with.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/vlib/buffer.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"

struct test_host_options {
  u32 workers = 0;
  bool manual_clock = true;
  std::string plugin_path;  // empty: no plug-ins
  std::vector<std::pair<std::string, int>> plugin_config;
  u32 buffers = 4096;
  std::vector<int> worker_cpus;  // empty: workers not pinned
};

inline void test_host_start(const test_host_options &o = {}) {
  vlib_host_config_t cfg;
  cfg.n_workers = o.workers;
  cfg.manual_clock = o.manual_clock;
  cfg.plugin_path = o.plugin_path;
  cfg.plugin_config = o.plugin_config;
  cfg.buffers_per_numa = o.buffers;
  cfg.worker_cpus = o.worker_cpus;
  clib_error_t *e = vlib_host_start(cfg);
  ASSERT_EQ(e, nullptr) << (e ? e->what : "");
}

// Runs one command line on the main thread.
inline vlib_cli_result_t test_cli(const std::string &line) {
  return vlib_cli_run(vlib_get_main(), line);
}

// Output of a command that must succeed.
inline std::string test_cli_ok(const std::string &line) {
  vlib_cli_result_t r = test_cli(line);
  EXPECT_TRUE(r.ok()) << line << ": " << r.error;
  return r.output;
}

// Stops the workers and checks that every buffer came back to the pool.
inline void test_host_finish() {
  vlib_host_stop();
  EXPECT_EQ(vlib_buffer_n_free(), vlib_buffer_n_total()) << "buffers leaked";
}

// The build tree, for plug-ins and binaries (set by CTest).
inline std::string test_build_dir() {
  const char *d = getenv("V2UZUR_BUILD_DIR");
  return d ? d : ".";
}

// Fuzz target support: the in-process host started once per process, set-up
// commands that must succeed, and the check that every buffer came back
// after an input. Any failure aborts, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/infra/error.h"
#include "host/vlib/buffer.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"

// Starts the host on a manual clock with buffers_per_numa buffers; who
// prefixes the error when it cannot start.
inline void fuzz_host_start(const char *who, u32 buffers_per_numa) {
  vlib_host_config_t cfg;
  cfg.manual_clock = true;
  cfg.buffers_per_numa = buffers_per_numa;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "%s: %s\n", who, e->what.c_str());
    abort();
  }
}

// Runs a set-up command line that must succeed.
inline void fuzz_cli(const char *line) {
  vlib_cli_result_t r = vlib_cli_run(vlib_get_main(), line);
  if (!r.ok()) {
    fprintf(stderr, "%s: %s\n", line, r.error.c_str());
    abort();
  }
}

inline void fuzz_drop_warning(void *, const std::string &) {}

// From here on the host's warnings (arbitrary input makes many) are dropped.
inline void fuzz_drop_warnings() {
  clib_error_register_handler(fuzz_drop_warning, nullptr);
}

// Every buffer must be back in the pool (or a thread's cache), once what is
// held for later (packets waiting for a neighbour or a client) is let go.
inline void fuzz_check_buffers() {
  vlib_host_release_held();
  if (vlib_buffer_n_free() != vlib_buffer_n_total()) {
    fprintf(stderr, "buffers leaked: %u of %u free\n", vlib_buffer_n_free(), vlib_buffer_n_total());
    abort();
  }
}

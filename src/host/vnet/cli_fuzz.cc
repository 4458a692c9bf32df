// Arbitrary command lines through the CLI of a running host (no workers,
// manual clock). Lines that would block, exit, or reach outside the process
// (files, host interfaces) are left out. Packet-generator streams an input
// made are deleted after it, so that they do not pile up over a run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vnet/pg/pg.h"

static void drop_warning(void *, const std::string &) {}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vlib_host_config_t cfg;
  cfg.n_workers = 0;
  cfg.manual_clock = true;
  cfg.buffers_per_numa = 4096;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "host start failed: %s\n", e->what.c_str());
    abort();
  }
  clib_error_register_handler(drop_warning, nullptr);
  return 0;
}

static bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

static bool allowed(const std::string &line) {
  size_t i = 0;
  while (i < line.size() && is_space(line[i])) i++;
  size_t j = i;
  while (j < line.size() && !is_space(line[j])) j++;
  std::string first = line.substr(i, j - i);
  for (const char *w : {"wait", "exec", "quit", "q", "exit", "comment"})
    if (first == w) return false;
  for (const char *w : {"pcap", "file", "tap", "host-interface", "socket", "listen"})
    if (line.find(w) != std::string::npos) return false;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::string text((const char *)data, size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (allowed(line)) vlib_cli_run(vlib_get_main(), line);
    start = end + 1;
  }
  for (u32 i = 0; i < pg_main.streams.size(); i++)
    if (pg_main.streams[i]) pg_stream_del(&pg_main, i);
  return 0;
}

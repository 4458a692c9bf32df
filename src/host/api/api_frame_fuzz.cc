// Arbitrary bytes as one client's stream: framing, dispatch of the core
// messages (JSON conversion included) and refusal must never misbehave.
#include <cstdio>

#include "host/api/api.h"
#include "host/vlib/host.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vlib_host_config_t cfg;
  cfg.manual_clock = true;
  cfg.buffers_per_numa = 1024;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "host start: %s\n", e->what.c_str());
    return 1;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vl_api_registration_t *rp = vl_api_memory_client_create("fuzz");
  // Split the input in two reads so reassembly across reads is exercised.
  size_t half = size / 2;
  if (vl_api_client_stream_input(rp, data, half))
    vl_api_client_stream_input(rp, data + half, size - half);
  vl_api_memory_client_take_messages(rp);
  vl_api_memory_client_delete(rp);
  return 0;
}

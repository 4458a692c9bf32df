// Arbitrary frames into ethernet-input, on an L3 interface with an IPv4
// address (so IPv4 and ARP run too) and on a bridge member. The first byte
// picks the interface; the rest is the frame. Every buffer must come back.
#include <cstdio>
#include <cstdlib>

#include "host/vlib/fuzz_host.h"
#include "host/vlib/host.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/pg/pg.h"
#include "host/vnet/vnet_test.h"

namespace {
u32 l3_if = ~0u, l2_if = ~0u;

void cli(const char *line, bool must) {
  vlib_cli_result_t r = vlib_cli_run(vlib_get_main(), line);
  if (must && !r.ok()) {
    fprintf(stderr, "%s: %s\n", line, r.error.c_str());
    abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_host_start("ethernet_input_fuzz", 4096);
  l3_if = pg_interface_add_or_get(&pg_main, 0);
  l2_if = pg_interface_add_or_get(&pg_main, 1);
  pg_interface_add_or_get(&pg_main, 2);
  for (const char *line :
       {"set interface state pg0 up", "set interface state pg1 up", "set interface state pg2 up",
        "set interface l2 bridge pg1 1", "set interface l2 bridge pg2 1 1"})
    cli(line, true);
  // The IPv4 half may not offer the command; the L2 half is fuzzed anyway.
  cli("set interface ip address pg0 10.0.0.1/24", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 1 || size > 2049) return 0;
  u32 rx = (data[0] & 1) ? l2_if : l3_if;
  vnet_test_inject(ethernet_input_node.index, rx, {std::vector<u8>(data + 1, data + size)});
  // Let the main loop finish anything the packet started (ARP learning).
  vlib_host_run_once();
  // Fragments for the host wait in reassembly: give them up before counting.
  ip4_reass_clear(vlib_get_main());
  fuzz_check_buffers();
  return 0;
}

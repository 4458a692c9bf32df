// Arbitrary outer packets (IPv4 + GRE + inner frame, any length) into the
// receive path: the first byte picks the entry node (handoff or receive),
// the arrival interface (admitted by interface or not) and the MSS clamp;
// the rest is the packet. Known clients and peers exist, so every branch of
// the learning decision and the east-west and broadcast steering runs.
// Every buffer must come back; events are discarded as they pile up.
// The same bytes also go through the handoff's flow hash for several worker
// counts (the host here has none, so the node itself does not hash): the
// pick must be a worker, and the same whatever lies past the bytes held.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/vlib/host.h"
#include "host/vnet/pg/pg.h"
#include "host/vnet/vnet_test.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/fuzz/v2uzur_fuzz_util.h"
#include "plugins/v2uzur/v2uzur_handoff_priv.h"

namespace {
u32 pg0 = ~0u, pg1 = ~0u;

void check_handoff_pick(const u8 *p, u32 n) {
  vlib_main_t *vm = vlib_get_main();
  u32 bi;
  if (vlib_buffer_alloc(vm, &bi, 1) != 1) abort();
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  u32 room = vlib_buffer_get_default_data_size(vm) - (u32)b->current_data;
  if (n > room) n = room;
  u8 *d = (u8 *)vlib_buffer_get_current(b);
  memcpy(d, p, n);
  b->current_length = (u16)n;
  // Zeros past the held bytes, then ones.
  for (u16 n_workers : {1, 2, 5, 254}) {
    u16 pick[2];
    for (int fill = 0; fill < 2; fill++) {
      memset(d + n, fill ? 0xff : 0, room - n);
      pick[fill] = v2uzur_handoff_pick_thread(b, n_workers, 0);
    }
    if (pick[0] != pick[1]) {
      fprintf(stderr, "handoff pick depends on bytes past the %u held\n", n);
      abort();
    }
    if (pick[0] > n_workers) {
      fprintf(stderr, "handoff picked thread %u of %u workers\n", pick[0], n_workers);
      abort();
    }
  }
  vlib_buffer_free(vm, &bi, 1);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_host_start("v2uzur_decap_fuzz", 4096);
  pg0 = pg_interface_add_or_get(&pg_main, 0);
  pg1 = pg_interface_add_or_get(&pg_main, 1);
  fuzz_cli("create v2uzur tunnel instance 0");
  fuzz_cli("set interface state v2uzur0 up");
  fuzz_cli("v2uzur allow ipv4 10.0.0.0/8");
  fuzz_cli("v2uzur bind interface pg1");
  v2uzur_weqs_init();
  // Peers 10.0.0.1 and 10.0.0.2; clients 02:00:00:00:00:0N on VLANs 0 and 1.
  peer_info_ip4 *peers[2];
  for (u32 i = 0; i < 2; i++) peers[i] = fuzz_add_peer4({{10, 0, 0, (u8)(1 + i)}}, pg0);
  for (u8 n = 1; n <= 4; n++) {
    const u8 mac[6] = {2, 0, 0, 0, 0, n};
    fuzz_add_client(mac, 0, n == 4 ? nullptr : peers[n & 1]);
    fuzz_add_client(mac, 1, peers[0]);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 1 || size > 2049) return 0;
  u8 how = data[0];
  u32 rx = how & 1 ? pg1 : pg0;
  db_set_mss_from_peer(how & 2 ? 1300 : 0);
  u32 node = how & 4 ? v2uzur4_input_handoff_node.index : v2uzur4_input_node.index;
  check_handoff_pick(data + 1, (u32)size - 1);
  vnet_test_inject(node, rx, {std::vector<u8>(data + 1, data + size)});
  vlib_host_run_once();
  v2uzur_weqs_discard();
  fuzz_check_buffers();
  return 0;
}

// Arbitrary bytes into ip4-input, arp-input and ip4-frag on one host started
// once: the first byte picks the node (and ip4-frag's MTU), the rest is the
// packet. Every buffer must come back after each run (fragments held for
// reassembly are cleared first).
#include <cstdio>
#include <cstdlib>

#include "host/vlib/cli.h"
#include "host/vlib/fuzz_host.h"
#include "host/vlib/host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/arp/arp.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/pg/pg.h"

static u32 fuzz_sw_if_index;
static adj_index_t fuzz_adj = ADJ_INDEX_INVALID;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_host_start("host", 2048);
  fuzz_sw_if_index = pg_interface_add_or_get(&pg_main, 0);
  fuzz_cli("set interface state pg0 up");
  fuzz_cli("set interface ip address pg0 10.0.0.1/24");
  fuzz_cli("set ip neighbor pg0 10.0.0.2 02:00:00:00:00:02");
  ip46_address_t nh = {};
  nh.ip4.as_u32 = clib_host_to_net_u32(0x0a000002);
  fuzz_adj = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, fuzz_sw_if_index);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 1) return 0;
  vlib_main_t *vm = vlib_get_main();
  u8 selector = data[0];
  data++;
  size--;
  if (size > 3 * 2048) size = 3 * 2048;

  u32 bi;
  if (vlib_buffer_alloc(vm, &bi, 1) != 1) abort();
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  vlib_buffer_t *last = b;
  if (size &&
      vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)data, (u32)size) != size)
    abort();
  vnet_buffer(b)->sw_if_index[VLIB_RX] = fuzz_sw_if_index;
  vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;

  u32 node;
  switch (selector % 3) {
    case 0:
      node = ip4_input_node.index;
      break;
    case 1:
      node = arp_input_node.index;
      break;
    default:
      node = ip4_frag_node.index;
      vnet_buffer(b)->ip.adj_index[VLIB_TX] = fuzz_adj;
      vnet_buffer(b)->sw_if_index[VLIB_TX] = 0;
      ip_frag_set_vnet_buffer(b, (u16)(selector & 0xfc) * 8, 1 + (selector >> 7), 0);
      break;
  }
  vlib_frame_t *f = vlib_get_frame_to_node(vm, node);
  f->buffers[0] = bi;
  f->n_vectors = 1;
  vlib_put_frame_to_node(vm, node, f);
  vlib_dispatch_pending(vm);
  vlib_host_run_once();
  // Fragments for the host wait in reassembly: give them up before counting.
  ip4_reass_clear(vm);
  fuzz_check_buffers();
  return 0;
}

// Arbitrary frames from the host into v2uzur-encap and
// v2uzur_broadcast-handler, on one host started once, with clients on
// VLANs 0 and 10 behind three peers (one without a reachable interface,
// one whose interface computes the outer checksum). Three control bytes
// come first: the node and buffer flags, the start of the data, and the
// east-west or source peer index (whose top bits also repeat the frame in
// the encapsulation's vector). Every buffer must come back.
#include <cstdio>
#include <cstdlib>

#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/trace.h"
#include "host/vlib/vlib.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/fuzz/v2uzur_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_host_start("host", 4096);
  u32 sw = pg_interface_add_or_get(&pg_main, 0);
  fuzz_cli("set interface state pg0 up");
  fuzz_cli("set interface ip address pg0 10.0.0.1/24");
  fuzz_cli("set interface mtu 1500 pg0");
  fuzz_cli("set ip neighbor pg0 10.0.0.2 02:00:00:00:01:02");
  db_init(60, 128, 128);
  db_set_mss_to_peer(1400);
  peer_info_ip4 *peers[3];
  for (u32 i = 0; i < 3; i++) {
    ip4_address_t ip;
    ip.as_u32 = clib_host_to_net_u32(0x0a000002 + i);
    peers[i] = fuzz_add_peer4(ip, i == 2 ? 99 : sw);
    peers[i]->local_ip.as_u32 = clib_host_to_net_u32(0x0a000001);
  }
  peers[1]->adj_support_ip4_tx_cksum_offload = true;
  for (u32 i = 0; i < 8; i++) {
    u8 mac[6] = {0x02, 0, 0, 0, 0, (u8)(1 + i % 4)};
    u16 vlan = i < 4 ? 0 : 10;
    fuzz_add_client(mac, vlan, peers[i % 3]);
  }
  db_rebuild_peer_vlan_vector();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 3) return 0;
  vlib_main_t *vm = vlib_get_main();
  u8 control = data[0];
  i16 current_data = (i16)(i8)data[1];
  u32 index = data[2];
  data += 3;
  size -= 3;
  if (size > 5 * 2048) size = 5 * 2048;

  u32 node = (control & 0x01) ? v2uzur_broadcast_node.index : v2uzur_encap_node.index;
  // The encapsulation gets the frame up to four times in one vector, so
  // that runs of packets towards one client are decided too.
  u32 n_packets = (control & 0x01) ? 1 : 1 + (index >> 6);
  vlib_frame_t *f = vlib_get_frame_to_node(vm, node);
  for (u32 k = 0; k < n_packets; k++) {
    u32 bi;
    if (vlib_buffer_alloc(vm, &bi, 1) != 1) abort();
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    b->current_data = current_data;
    vlib_buffer_t *last = b;
    if (size &&
        vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)data, (u32)size) != size)
      abort();
    vnet_buffer(b)->sw_if_index[VLIB_RX] = 1;
    vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
    if (control & 0x02) {
      b->flags |= V2UZUR_BUFFER_F_EASTWEST;
      v2uzur_buffer(b)->eastwest_client_index = index;
    }
    if (control & 0x04) b->flags |= VLIB_BUFFER_IS_TRACED;
    if (u8 of = (control >> 3) & 7) vnet_buffer_offload_flags_set(b, of);
    if (control & 0x40) b->flags |= VNET_BUFFER_F_GSO;
    if (control & 0x01) {
      v2uzur_buffer(b)->broadcast_origin = control >> 7;
      v2uzur_buffer(b)->broadcast_src_peer_index = index == 0xff ? ~0u : index % 4;
    }
    f->buffers[f->n_vectors++] = bi;
  }
  vlib_put_frame_to_node(vm, node, f);
  vlib_dispatch_pending(vm);
  vlib_host_run_once();
  vlib_trace_clear();
  fuzz_check_buffers();
  return 0;
}

// Fuzz target support for the plug-in: peers and clients made directly in
// the database (on top of the host's fuzz support). Any failure aborts.
#pragma once

#include <cstdlib>
#include <cstring>

#include "host/vlib/fuzz_host.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

// A peer at a reached through sw_if_index.
inline peer_info_ip4 *fuzz_add_peer4(ip4_address_t a, u32 sw_if_index) {
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_peer_key4(a, &kv);
  peer_info_ip4 *p = db_create_peer4(&kv, sw_if_index);
  if (!p) abort();
  p->peer_ip = a;
  return p;
}

// A client (mac, vlan), behind peer unless that is null.
inline client_info *fuzz_add_client(const u8 *mac, u16 vlan, peer_info_ip4 *peer) {
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_client_key(mac, vlan, &kv);
  client_info *c = db_create_client(&kv);
  if (!c) abort();
  memcpy(c->client_mac, mac, 6);
  c->vlan_tag = vlan;
  if (peer) db_move_client_to_peer(c, peer);
  return c;
}

// Test support for the transmit nodes: peers and clients made directly in
// the database, frames injected into a node with per-buffer set-up, and the
// outer header as the tests read it back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/vlib/test_host.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/vnet_test.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

inline ip4_address_t tx_test_ip4(const char *text) {
  ip4_address_t a;
  a.as_u32 = packet_builder::ip4_addr(text);
  return a;
}

inline peer_info_ip4 *tx_test_peer(const char *peer_ip, const char *local_ip, u32 sw_if_index) {
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_peer_key4(tx_test_ip4(peer_ip), &kv);
  peer_info_ip4 *p = db_create_peer4(&kv, sw_if_index);
  EXPECT_NE(p, nullptr);
  if (!p) return nullptr;
  p->peer_ip = tx_test_ip4(peer_ip);
  p->local_ip = tx_test_ip4(local_ip);
  return p;
}

inline client_info *tx_test_client(const char *mac, u16 vlan, peer_info_ip4 *peer) {
  std::vector<u8> m = packet_builder::mac(mac);
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_client_key(m.data(), vlan, &kv);
  client_info *c = db_create_client(&kv);
  EXPECT_NE(c, nullptr);
  if (!c) return nullptr;
  memcpy(c->client_mac, m.data(), 6);
  c->vlan_tag = vlan;
  if (peer) db_move_client_to_peer(c, peer);
  return c;
}

// A counter summed over the threads; the transmit ones as the show commands
// read them, the client's share of its peer's flood tally included.
inline u64 tx_test_sum(const client_info *c, u64 client_stats_t::*field) {
  u64 s = 0;
  for (u32 t = 0; t < vlib_get_thread_main()->n_vlib_mains; t++) {
    u64 packets, bytes;
    db_client_tx(c, t, &packets, &bytes);
    if (field == &client_stats_t::tx_packets)
      s += packets;
    else if (field == &client_stats_t::tx_bytes)
      s += bytes;
    else
      s += c->stats[t].*field;
  }
  return s;
}

typedef std::function<void(vlib_buffer_t *b, size_t i)> tx_test_setup_t;

// One frame to node_index from the calling thread; current_data starts at
// `current_data` for every buffer. The graph runs when called on the main
// thread; on a worker its own loop runs the frame.
inline void tx_test_put(u32 node_index, const std::vector<std::vector<u8>> &packets,
                        const tx_test_setup_t &setup = nullptr, i16 current_data = 0) {
  vlib_main_t *vm = vlib_get_main_by_index(vlib_get_thread_index());
  vlib_frame_t *f = vlib_get_frame_to_node(vm, node_index);
  for (size_t i = 0; i < packets.size(); i++) {
    u32 bi;
    ASSERT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    b->current_data = current_data;
    vlib_buffer_t *last = b;
    vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)packets[i].data(),
                                             (u32)packets[i].size());
    vnet_buffer(b)->sw_if_index[VLIB_RX] = 7;
    vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
    if (setup) setup(b, i);
    f->buffers[f->n_vectors++] = bi;
  }
  vlib_put_frame_to_node(vm, node_index, f);
  if (vlib_get_thread_index() == 0) vlib_dispatch_pending(vm);
}

inline u16 tx_test_be16(const std::vector<u8> &p, size_t at) {
  return (u16)(p[at] << 8 | p[at + 1]);
}

// The 24 outer bytes as they must leave towards a peer (identification and
// checksum excepted).
inline void tx_test_expect_outer(const std::vector<u8> &p, const char *src, const char *dst) {
  ASSERT_GE(p.size(), 24u);
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[1], 0x00);
  EXPECT_EQ(tx_test_be16(p, 2), p.size());
  EXPECT_EQ(tx_test_be16(p, 6), 0u);
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(p[9], 47);
  ip4_address_t s = tx_test_ip4(src), d = tx_test_ip4(dst);
  EXPECT_EQ(memcmp(&p[12], s.data, 4), 0);
  EXPECT_EQ(memcmp(&p[16], d.data, 4), 0);
  const u8 gre[4] = {0x00, 0x00, 0x65, 0x58};
  EXPECT_EQ(memcmp(&p[20], gre, 4), 0);
}

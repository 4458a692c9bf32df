// ip4-rewrite: sends IPv4 packets through the neighbour adjacency in
// vnet_buffer (b)->ip.adj_index[VLIB_TX]. Packets above the output
// interface's MTU go to ip4-frag first (and come back as fragments); the TTL
// is decremented, with an incremental checksum update, unless the packet is
// locally originated; then the adjacency's Ethernet header is prepended and
// the packet goes to the interface's L3 output node. Incomplete adjacencies
// go to ip4-arp.
#include "host/vlib/trace.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/buffer.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_priv.h"

enum ip4_rewrite_next_t : u16 {
  IP4_REWRITE_NEXT_DROP,
  IP4_REWRITE_NEXT_ARP,
  IP4_REWRITE_NEXT_FRAG,
  IP4_REWRITE_NEXT_INTERFACE_OUTPUT,
  IP4_REWRITE_NEXT_TUNNEL_OUTPUT,
  IP4_REWRITE_N_NEXT,
};

static const char *const ip4_rewrite_error_strings[] = {
#define _(f, s) s,
    foreach_ip4_rewrite_error
#undef _
};

// Slot of the interface's L3 output node among this node's next nodes: a
// fixed one, or the one added when the node was set on the interface.
always_inline u16 ip4_rewrite_output_next(const vnet_sw_interface_t *si) {
  u32 l3_node = si->l3_output_node_index;
  if (PREDICT_TRUE(l3_node == ip4_rewrite_interface_output_node_index || l3_node == ~0u))
    return IP4_REWRITE_NEXT_INTERFACE_OUTPUT;
  if (l3_node == ip4_rewrite_tunnel_output_node_index) return IP4_REWRITE_NEXT_TUNNEL_OUTPUT;
  u32 slot = si->ip4_rewrite_l3_output_next;
  return slot == ~0u ? (u16)IP4_REWRITE_NEXT_INTERFACE_OUTPUT : (u16)slot;
}

static u16 ip4_rewrite_one(vlib_main_t *vm, vlib_node_runtime_t *node, vnet_main_t *vnm,
                           vlib_buffer_t *b) {
  adj_index_t ai = vnet_buffer(b)->ip.adj_index[VLIB_TX];
  ip_adjacency_t *adj = adj_get(ai);
  if (PREDICT_FALSE(!adj)) {
    b->error = vlib_node_error(node, IP4_REWRITE_ERROR_INVALID_ADJACENCY);
    return IP4_REWRITE_NEXT_DROP;
  }
  if (PREDICT_FALSE(adj->dead)) {
    b->error = vlib_node_error(node, IP4_REWRITE_ERROR_DEAD_ADJACENCY);
    return IP4_REWRITE_NEXT_DROP;
  }
  if (adj->state.load(std::memory_order_acquire) != IP_ADJ_STATE_COMPLETE)
    return IP4_REWRITE_NEXT_ARP;
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, adj->sw_if_index);
  if (PREDICT_FALSE(!si)) {
    b->error = vlib_node_error(node, IP4_REWRITE_ERROR_DEAD_ADJACENCY);
    return IP4_REWRITE_NEXT_DROP;
  }
  if (PREDICT_FALSE(b->current_length < sizeof(ip4_header_t))) {
    b->error = vlib_node_error(node, IP4_REWRITE_ERROR_TRUNCATED);
    return IP4_REWRITE_NEXT_DROP;
  }
  ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);

  u32 mtu = si->mtu[VNET_MTU_IP4] ? si->mtu[VNET_MTU_IP4] : si->mtu[VNET_MTU_L3];
  if (mtu && clib_net_to_host_u16(ip->length) > mtu) {
    // TTL untouched: the fragments come back here and are decremented then.
    ip_frag_set_vnet_buffer(b, (u16)clib_min(mtu, 0xffffu), IP_FRAG_NEXT_IP_REWRITE, 0);
    return IP4_REWRITE_NEXT_FRAG;
  }

  if (!(b->flags & VNET_BUFFER_F_LOCALLY_ORIGINATED)) {
    if (PREDICT_FALSE(ip->ttl <= 1)) {
      b->error = vlib_node_error(node, IP4_REWRITE_ERROR_TTL_EXPIRED);
      return IP4_REWRITE_NEXT_DROP;
    }
    u8 ttl = ip->ttl;
    ip->ttl = (u8)(ttl - 1);
    bool offloaded = (b->flags & VNET_BUFFER_F_OFFLOAD) &&
                     (vnet_buffer(b)->oflags & VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
    if (!offloaded) {
      ip_csum_t sum = ip->checksum;
      sum = ip_csum_update(sum, ttl, (u8)(ttl - 1), ip4_header_t, ttl);
      ip->checksum = ip_csum_fold(sum);
    }
  }

  u32 n = adj->rewrite_len;
  if (PREDICT_FALSE(b->current_data - (i32)n < -(i32)VLIB_BUFFER_PRE_DATA_SIZE)) {
    b->error = vlib_node_error(node, IP4_REWRITE_ERROR_NO_HEADROOM);
    return IP4_REWRITE_NEXT_DROP;
  }
  vnet_buffer(b)->l3_hdr_offset = b->current_data;
  vlib_buffer_advance(b, -(word)n);
  memcpy(vlib_buffer_get_current(b), adj->rewrite, n);
  vnet_buffer(b)->l2_hdr_offset = b->current_data;
  b->flags |=
      VNET_BUFFER_F_L2_HDR_OFFSET_VALID | VNET_BUFFER_F_L3_HDR_OFFSET_VALID | VNET_BUFFER_F_IS_IP4;
  vnet_buffer(b)->sw_if_index[VLIB_TX] = adj->sw_if_index;
  return ip4_rewrite_output_next(si);
}

static uword ip4_rewrite_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  return vlib_node_foreach_buffer<VLIB_NODE_PREFETCH_STORE>(
      vm, node, frame, [&](vlib_buffer_t *b) { return ip4_rewrite_one(vm, node, vnm, b); },
      [&](vlib_buffer_t *b, u16 next) {
        // The trace shows the IPv4 header, after the link header when one was added.
        adj_index_t ai = vnet_buffer(b)->ip.adj_index[VLIB_TX];
        ip_adjacency_t *adj = adj_get(ai);
        bool rewritten = next >= IP4_REWRITE_NEXT_INTERFACE_OUTPUT && adj;
        if (rewritten) vlib_buffer_advance(b, adj->rewrite_len);
        ip4_add_trace(vm, node, b, ~0u, ai, next);
        if (rewritten) vlib_buffer_advance(b, -(word)adj->rewrite_len);
      });
}

VLIB_REGISTER_NODE(ip4_rewrite_node) = {
    .function = ip4_rewrite_node_fn,
    .name = "ip4-rewrite",
    .vector_size = sizeof(u32),
    .format_trace = format_ip4_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = IP4_REWRITE_N_ERROR,
    .error_strings = ip4_rewrite_error_strings,
    .n_next_nodes = IP4_REWRITE_N_NEXT,
    .next_nodes = {"error-drop", "ip4-arp", "ip4-frag", "interface-output", "tunnel-output"},
};

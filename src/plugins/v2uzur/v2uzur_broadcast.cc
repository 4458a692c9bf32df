// v2uzur_broadcast-handler: floods group-addressed frames to the peers that
// have clients on their VLAN, one encapsulated copy per peer; a frame from a
// peer also reaches the host, as if received on the tunnel interface, and is
// never sent back to the peer it came from.
#include "host/vlib/trace.h"
#include "host/vnet/ip4/ip4.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_log.h"

// Copies of one frame, the host copy included.
#define V2UZUR_BROADCAST_MAX_COPIES 255
// Bytes of every copy that belong to it alone (the outer header lies in them).
#define V2UZUR_BROADCAST_HEAD_END 256

static const char *const v2uzur_broadcast_error_strings[V2UZUR_BROADCAST_N_ERROR] = {
#define _(sym, str) str,
    foreach_v2uzur_broadcast_error
#undef _
};

std::string format_v2uzur_bcast_trace(std::string s, va_list *args) {
  (void)va_arg(*args, vlib_main_t *);
  (void)va_arg(*args, vlib_node_t *);
  const v2uzur_broadcast_trace_t *t = va_arg(*args, const v2uzur_broadcast_trace_t *);
  return format(std::move(s), "V2uZUR bcast: sw_if_index_rx: %d", (int)t->sw_if_index_rx);
}

static const std::vector<peer_info_ip4 *> *get_broadcast_peers(vlib_buffer_t *b0, u16 *vlan_tag) {
  const u8 *frame = (const u8 *)vlib_buffer_get_current(b0);
  *vlan_tag = 0;
  if (b0->current_length >= sizeof(ethernet_header_t) + sizeof(ethernet_vlan_header_t) &&
      clib_net_to_host_u16(((const ethernet_header_t *)frame)->type) == ETHERNET_TYPE_VLAN)
    *vlan_tag =
        ethernet_vlan_id((const ethernet_vlan_header_t *)(frame + sizeof(ethernet_header_t)));
  return db_get_vlan_peers(*vlan_tag);
}

namespace {

// Places buffers into the output frames of their next nodes, switching
// frames when the next node changes or a frame fills.
struct next_frames_t {
  vlib_main_t *vm;
  vlib_node_runtime_t *node;
  u32 next_index;
  u32 *to_next;
  u32 n_left;

  next_frames_t(vlib_main_t *vm_, vlib_node_runtime_t *node_)
      : vm(vm_), node(node_), next_index(node_->cached_next_index) {
    vlib_get_next_frame(vm, node, next_index, to_next, n_left);
  }
  void put(u32 bi, u32 next) {
    if (PREDICT_FALSE(next != next_index)) {
      vlib_put_next_frame(vm, node, next_index, n_left);
      next_index = next;
      vlib_get_next_frame(vm, node, next_index, to_next, n_left);
    }
    *to_next++ = bi;
    if (PREDICT_FALSE(--n_left == 0)) {
      vlib_put_next_frame(vm, node, next_index, n_left);
      vlib_get_next_frame(vm, node, next_index, to_next, n_left);
    }
  }
  void finish() {
    vlib_put_next_frame(vm, node, next_index, n_left);
    node->cached_next_index = next_index;
  }
};

// rx: the tunnel interface, ~0 while there is none.
u32 to_host(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b, u32 rx, u64 *drops) {
  if (PREDICT_FALSE(rx == ~0u)) {
    drops[V2UZUR_BROADCAST_ERROR_NO_TUNNEL]++;
    return V2UZUR_BROADCAST_NODE_NEXT_DROP;
  }
  vnet_buffer(b)->sw_if_index[VLIB_RX] = rx;
  vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
  if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
    auto *t =
        (v2uzur_broadcast_trace_t *)vlib_add_trace(vm, node, b, sizeof(v2uzur_broadcast_trace_t));
    t->sw_if_index_rx = rx;
  }
  return V2UZUR_BROADCAST_NODE_NEXT_ETHERNET_OUTPUT;
}

// Every client of the peer is counted with the copy, whatever its VLAN.
void count_peer_clients(const peer_info_ip4 *peer, u32 thread_index, uword bytes) {
  const std::vector<client_info *> *v = peer->clients_vector;
  if (!v) return;
  client_info *const *c = v->data();
  size_t n = v->size();
  for (size_t i = 0; i < n; i++) {
    if (i + 4 < n && c[i + 4]) {
      CLIB_PREFETCH(c[i + 4], CLIB_CACHE_LINE_BYTES, LOAD);
      if (c[i + 4]->stats)
        CLIB_PREFETCH(&c[i + 4]->stats[thread_index], CLIB_CACHE_LINE_BYTES, STORE);
    }
    if (!c[i] || !c[i]->stats) continue;
    client_stats_t *s = &c[i]->stats[thread_index];
    s->tx_packets++;
    s->tx_bytes += bytes;
  }
}

}  // namespace

// drops: per-frame counts by reason. tunnel: the tunnel interface, ~0 while none.
static void v2uzur_broadcast_one(vlib_main_t *vm, vlib_node_runtime_t *node, next_frames_t &out,
                                 u32 bi0, u32 thread_index, v2uzur_adj_cache_t *adjacencies,
                                 u32 tunnel, u64 *drops) {
  vlib_buffer_t *b0 = vlib_get_buffer(vm, bi0);
  u32 origin = v2uzur_buffer(b0)->broadcast_origin;
  if (PREDICT_FALSE(origin != V2UZUR_BROADCAST_FROM_GRE && origin != V2UZUR_BROADCAST_FROM_VNET) ||
      b0->current_length < sizeof(ethernet_header_t)) {
    out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
    return;
  }
  const bool from_peer = origin == V2UZUR_BROADCAST_FROM_GRE;
  u64 src_peer = from_peer ? (u64)v2uzur_buffer(b0)->broadcast_src_peer_index : ~0ull;
  if (src_peer == 0xffffffffull) src_peer = ~0ull;

  u16 vlan_tag;
  const std::vector<peer_info_ip4 *> *peers = get_broadcast_peers(b0, &vlan_tag);
  u32 n_peers = peers ? (u32)peers->size() : 0;
  if (n_peers == 0) {
    if (from_peer) {
      out.put(bi0, to_host(vm, node, b0, tunnel, drops));
    } else {
      out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
    }
    return;
  }
  peer_info_ip4 *const *list = peers->data();
  bool src_in_list = false;
  if (src_peer != ~0ull)
    for (u32 i = 0; i < n_peers && !src_in_list; i++) src_in_list = list[i]->pool_idx == src_peer;

  // The outer header of every copy goes in front of the frame; never into
  // whatever lies before the buffer's data area.
  if (PREDICT_FALSE(b0->current_data < V2UZUR_IP4_OVERHEAD - VLIB_BUFFER_PRE_DATA_SIZE)) {
    drops[V2UZUR_BROADCAST_ERROR_NO_HEADROOM]++;
    out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
    return;
  }
  if (PREDICT_FALSE(vlib_buffer_length_in_chain(vm, b0) + V2UZUR_IP4_OVERHEAD > 0xffff)) {
    drops[V2UZUR_BROADCAST_ERROR_TOO_LONG]++;
    out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
    return;
  }
  // Checksums the host left to the device are completed once, before the
  // copies share the bytes: the device sees only the outer packet.
  if (PREDICT_FALSE(!from_peer && (b0->flags & VNET_BUFFER_F_OFFLOAD))) {
    v2uzur_inner_t in;
    v2uzur_parse_inner((u8 *)vlib_buffer_get_current(b0), b0->current_length, &in);
    if (!v2uzur_complete_inner_offloads(vm, b0, &in)) {
      drops[V2UZUR_BROADCAST_ERROR_OFFLOAD]++;
      out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
      return;
    }
  }
  vlib_buffer_advance(b0, -(word)V2UZUR_IP4_OVERHEAD);

  u32 n_requested = clib_min(n_peers, 256u) + (from_peer ? 1 : 0) - (src_in_list ? 1 : 0);
  n_requested = clib_min(n_requested, (u32)V2UZUR_BROADCAST_MAX_COPIES);
  u32 copies[V2UZUR_BROADCAST_MAX_COPIES + 1];
  u32 n_copies = vlib_buffer_clone(vm, bi0, copies, (u16)n_requested, V2UZUR_BROADCAST_HEAD_END);
  if (PREDICT_FALSE(n_copies == 0)) {
    // The frame is still ours: released, nothing delivered.
    drops[V2UZUR_BROADCAST_ERROR_NO_COPY]++;
    vlib_buffer_advance(b0, V2UZUR_IP4_OVERHEAD);
    out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
    return;
  }

  u32 used = 0;
  if (from_peer) {
    vlib_buffer_t *h = vlib_get_buffer(vm, copies[0]);
    vlib_buffer_advance(h, V2UZUR_IP4_OVERHEAD);
    out.put(copies[0], to_host(vm, node, h, tunnel, drops));
    used = 1;
  }

  u32 n_walk = n_requested - (from_peer ? 1 : 0) + (src_in_list ? 1 : 0);
  for (u32 i = 0; i < n_walk && i < n_peers; i++) {
    peer_info_ip4 *peer = list[i];
    if (src_in_list && peer->pool_idx == src_peer) continue;
    if (used >= n_copies) break;
    if (used + 2 < n_copies) {
      // The header lines of a copy two ahead: the outer header is written there.
      vlib_buffer_t *ahead = vlib_get_buffer(vm, copies[used + 2]);
      CLIB_PREFETCH(ahead, CLIB_CACHE_LINE_BYTES, STORE);
      CLIB_PREFETCH(vlib_buffer_get_current(ahead), CLIB_CACHE_LINE_BYTES, STORE);
    }
    u32 ci = copies[used++];
    vlib_buffer_t *c = vlib_get_buffer(vm, ci);
    adj_index_t ai = adjacencies->lookup(peer, peer->pool_idx);
    u32 next;
    if (PREDICT_FALSE(ai == ADJ_INDEX_INVALID)) {
      v2uzur_log_warn("Unable to find adjacency index for peer4 %U", format_ip4_address,
                      &peer->peer_ip);
      next = V2UZUR_BROADCAST_NODE_NEXT_DROP;
    } else {
      v2uzur_encap_prepend_ipgre_header(vm, c, peer, ai);
      c->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED;
      vnet_buffer(c)->sw_if_index[VLIB_TX] = peer->fib_index;
      vnet_buffer(c)->ip.adj_index[VLIB_TX] = ai;
      next = V2UZUR_BROADCAST_NODE_NEXT_IP4_LOOKUP;
    }
    count_peer_clients(peer, thread_index, vlib_buffer_length_in_chain(vm, c));
    out.put(ci, next);
  }
  // Copies left over (the walk ended before they were used) are released.
  for (; used < n_copies; used++) out.put(copies[used], V2UZUR_BROADCAST_NODE_NEXT_DROP);
}

static uword v2uzur_broadcast_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                      vlib_frame_t *frame) {
  u32 thread_index = vm->thread_index;
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  if (PREDICT_FALSE(!db_initialized())) {
    vlib_buffer_enqueue_to_single_next(vm, node, from, V2UZUR_BROADCAST_NODE_NEXT_DROP, n);
    return n;
  }
  u64 drops[V2UZUR_BROADCAST_N_ERROR] = {};
  const u32 tunnel = v2uzur_tunnel_rx_sw_if_index();
  next_frames_t out(vm, node);
  v2uzur_adj_cache_t adjacencies;
  for (u32 i = 0; i < n; i++) {
    if (i + 1 < n) vlib_prefetch_buffer_header_and_data(vlib_get_buffer(vm, from[i + 1]), LOAD);
    v2uzur_broadcast_one(vm, node, out, from[i], thread_index, &adjacencies, tunnel, drops);
  }
  out.finish();
  drops[V2UZUR_BROADCAST_ERROR_PROCESSED] = n;
  for (u32 e = 0; e < V2UZUR_BROADCAST_N_ERROR; e++)
    if (drops[e]) vlib_node_increment_counter(vm, node->node_index, e, drops[e]);
  return n;
}

VLIB_REGISTER_NODE(v2uzur_broadcast_node) = {
    .function = v2uzur_broadcast_node_fn,
    .name = "v2uzur_broadcast-handler",
    .vector_size = sizeof(u32),
    .format_trace = format_v2uzur_bcast_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = V2UZUR_BROADCAST_N_ERROR,
    .error_strings = v2uzur_broadcast_error_strings,
    .next_nodes = {"error-drop", "ip4-lookup", "ethernet-input"},
};

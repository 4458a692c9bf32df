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

namespace {

// A peer met in this call: its adjacency and its outer header. Good until
// the call returns: the peer holds a lock on its adjacency and is changed
// or deleted only under the barrier.
struct bcast_peer_slot_t {
  const peer_info_ip4 *peer;
  adj_index_t ai;
  v2uzur_outer_template_t outer;
};

// Per call: the peers by pool index (a VLAN's list is walked once per
// frame), this thread's identification counter, and what the frames need.
struct bcast_call_t {
  vlib_main_t *vm;
  vlib_node_runtime_t *node;
  u32 thread_index;
  u32 tunnel;      // the tunnel interface, ~0 while there is none
  u16 *ip4_id;     // null: none
  u32 data_bytes;  // a buffer's data area
  u64 drops[V2UZUR_BROADCAST_N_ERROR];
  bcast_peer_slot_t peers[256];

  // The peer's slot, null when it has no adjacency.
  inline bcast_peer_slot_t *peer_slot(peer_info_ip4 *peer) {
    bcast_peer_slot_t *e = &peers[peer->pool_idx & 255];
    if (PREDICT_TRUE(e->peer == peer)) return e;
    return fill_peer_slot(e, peer);
  }
  __attribute__((noinline)) bcast_peer_slot_t *fill_peer_slot(bcast_peer_slot_t *e,
                                                             peer_info_ip4 *peer) {
    adj_index_t ai = v2uzur_encap_lookup_adj_index(peer);
    if (ai == ADJ_INDEX_INVALID) return nullptr;
    e->peer = peer;
    e->ai = ai;
    v2uzur_outer_template_init(&e->outer, peer->local_ip, peer->peer_ip,
                               peer->adj_support_ip4_tx_cksum_offload);
    return e;
  }
};

// Whole copies of a one-segment frame that vlib_buffer_clone would copy
// whole: the same buffers (the frame itself first, then freshly allocated
// ones, as many as the pool gives), with every allocation made in one call
// and each copy built from the frame's metadata lines. Returns the copies.
always_inline u32 bcast_copy_whole(bcast_call_t &c, u32 bi0, vlib_buffer_t *s, u32 *copies,
                                   vlib_buffer_t **bufs, u32 n_requested) {
  copies[0] = bi0;
  bufs[0] = s;
  u32 got = n_requested > 1 ? vlib_buffer_alloc(c.vm, copies + 1, n_requested - 1) : 0;
  const u8 *src = (const u8 *)vlib_buffer_get_current(s);
  u32 len = s->current_length;
  // Whole blocks (128 bytes at least, else 32-byte ones) when the data
  // area holds the last one.
  u32 span = clib_max((len + 31) & ~31u, 128u);
  bool blocks = (i32)s->current_data + (i32)span <= (i32)c.data_bytes;
  for (u32 k = 1; k <= got; k++) {
    vlib_buffer_t *d = vlib_get_buffer(c.vm, copies[k]);
    bufs[k] = d;
    // A fresh buffer's metadata is zero but for these; a copy takes every
    // other field from the frame.
    u8 ref_count = d->ref_count, pool = d->buffer_pool_index;
    u32 next_buffer = d->next_buffer;
    static_assert(offsetof(vlib_buffer_t, pre_data) == 2 * CLIB_CACHE_LINE_BYTES);
    memcpy((void *)d, (const void *)s, 2 * CLIB_CACHE_LINE_BYTES);
    d->ref_count = ref_count;
    d->buffer_pool_index = pool;
    d->next_buffer = next_buffer;
    d->flags &= ~VLIB_BUFFER_NEXT_PRESENT;
    u8 *dst = (u8 *)vlib_buffer_get_current(d);
    if (PREDICT_TRUE(blocks && span == 128))
      memcpy(dst, src, 128);  // short frames: one fixed-size copy
    else if (blocks)
      for (u32 o = 0; o < span; o += 32) memcpy(dst + o, src + o, 32);
    else
      memcpy(dst, src, len);
  }
  return 1 + got;
}

}  // namespace

static void v2uzur_broadcast_one(bcast_call_t &c, next_frames_t &out, u32 bi0) {
  vlib_main_t *vm = c.vm;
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
      out.put(bi0, to_host(vm, c.node, b0, c.tunnel, c.drops));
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
    c.drops[V2UZUR_BROADCAST_ERROR_NO_HEADROOM]++;
    out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
    return;
  }
  if (PREDICT_FALSE(vlib_buffer_length_in_chain(vm, b0) + V2UZUR_IP4_OVERHEAD > 0xffff)) {
    c.drops[V2UZUR_BROADCAST_ERROR_TOO_LONG]++;
    out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
    return;
  }
  // Checksums the host left to the device are completed once, before the
  // copies share the bytes: the device sees only the outer packet.
  if (PREDICT_FALSE(!from_peer && (b0->flags & VNET_BUFFER_F_OFFLOAD))) {
    v2uzur_inner_t in;
    v2uzur_parse_inner((u8 *)vlib_buffer_get_current(b0), b0->current_length, &in);
    if (!v2uzur_complete_inner_offloads(vm, b0, &in)) {
      c.drops[V2UZUR_BROADCAST_ERROR_OFFLOAD]++;
      out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
      return;
    }
  }
  vlib_buffer_advance(b0, -(word)V2UZUR_IP4_OVERHEAD);

  u32 n_requested = clib_min(n_peers, 256u) + (from_peer ? 1 : 0) - (src_in_list ? 1 : 0);
  n_requested = clib_min(n_requested, (u32)V2UZUR_BROADCAST_MAX_COPIES);
  u32 copies[V2UZUR_BROADCAST_MAX_COPIES + 1];
  vlib_buffer_t *bufs[V2UZUR_BROADCAST_MAX_COPIES + 1];
  u32 n_copies;
  if (PREDICT_TRUE(!(b0->flags & VLIB_BUFFER_NEXT_PRESENT) &&
                   b0->current_length <=
                       V2UZUR_BROADCAST_HEAD_END + VLIB_BUFFER_CLONE_COPY_SLACK))
    n_copies = bcast_copy_whole(c, bi0, b0, copies, bufs, n_requested);
  else {
    n_copies = vlib_buffer_clone(vm, bi0, copies, (u16)n_requested, V2UZUR_BROADCAST_HEAD_END);
    vlib_get_buffers(vm, copies, bufs, n_copies);
  }
  if (PREDICT_FALSE(n_copies == 0)) {
    // The frame is still ours: released, nothing delivered.
    c.drops[V2UZUR_BROADCAST_ERROR_NO_COPY]++;
    vlib_buffer_advance(b0, V2UZUR_IP4_OVERHEAD);
    out.put(bi0, V2UZUR_BROADCAST_NODE_NEXT_DROP);
    return;
  }

  u32 used = 0;
  if (from_peer) {
    vlib_buffer_t *h = bufs[0];
    vlib_buffer_advance(h, V2UZUR_IP4_OVERHEAD);
    out.put(copies[0], to_host(vm, c.node, h, c.tunnel, c.drops));
    used = 1;
  }

  u32 n_walk = n_requested - (from_peer ? 1 : 0) + (src_in_list ? 1 : 0);
  for (u32 i = 0; i < n_walk && i < n_peers; i++) {
    peer_info_ip4 *peer = list[i];
    if (src_in_list && peer->pool_idx == src_peer) continue;
    if (used >= n_copies) break;
    if (used + 2 < n_copies) {
      // The header lines of a copy two ahead: the outer header is written there.
      vlib_buffer_t *ahead = bufs[used + 2];
      CLIB_PREFETCH(ahead, CLIB_CACHE_LINE_BYTES, STORE);
      CLIB_PREFETCH(vlib_buffer_get_current(ahead), CLIB_CACHE_LINE_BYTES, STORE);
    }
    if (i + 4 < n_peers) CLIB_PREFETCH(list[i + 4], sizeof(peer_info_ip4), LOAD);
    u32 ci = copies[used];
    vlib_buffer_t *cb = bufs[used++];
    bcast_peer_slot_t *slot = c.peer_slot(peer);
    u32 len = (u32)vlib_buffer_length_in_chain(vm, cb);
    u32 next;
    if (PREDICT_FALSE(!slot)) {
      v2uzur_log_warn("Unable to find adjacency index for peer4 %U", format_ip4_address,
                      &peer->peer_ip);
      db_peer_count_drop(peer, c.thread_index);
      next = V2UZUR_BROADCAST_NODE_NEXT_DROP;
    } else {
      db_peer_count_tx(peer, c.thread_index, len + V2UZUR_IP4_OVERHEAD);
      u16 id = c.ip4_id ? (*c.ip4_id)++ : 0;
      v2uzur_outer_header_write(cb, &slot->outer, len, id);
      cb->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED;
      vnet_buffer(cb)->sw_if_index[VLIB_TX] = peer->fib_index;
      vnet_buffer(cb)->ip.adj_index[VLIB_TX] = slot->ai;
      next = V2UZUR_BROADCAST_NODE_NEXT_IP4_LOOKUP;
    }
    count_peer_clients(peer, c.thread_index, len);
    out.put(ci, next);
  }
  // Copies left over (the walk ended before they were used) are released.
  for (; used < n_copies; used++) out.put(copies[used], V2UZUR_BROADCAST_NODE_NEXT_DROP);
}

static uword v2uzur_broadcast_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                      vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  if (PREDICT_FALSE(!db_initialized())) {
    vlib_buffer_enqueue_to_single_next(vm, node, from, V2UZUR_BROADCAST_NODE_NEXT_DROP, n);
    return n;
  }
  bcast_call_t c;
  c.vm = vm;
  c.node = node;
  c.thread_index = vm->thread_index;
  c.tunnel = v2uzur_tunnel_rx_sw_if_index();
  c.ip4_id = v2uzur_encap_ip4_id_counter(vm->thread_index);
  c.data_bytes = vlib_buffer_get_default_data_size(vm);
  for (u64 &d : c.drops) d = 0;
  for (bcast_peer_slot_t &e : c.peers) e.peer = nullptr;
  next_frames_t out(vm, node);
  for (u32 i = 0; i < n; i++) {
    if (i + 1 < n) vlib_prefetch_buffer_header_and_data(vlib_get_buffer(vm, from[i + 1]), LOAD);
    v2uzur_broadcast_one(c, out, from[i]);
  }
  out.finish();
  c.drops[V2UZUR_BROADCAST_ERROR_PROCESSED] = n;
  for (u32 e = 0; e < V2UZUR_BROADCAST_N_ERROR; e++)
    if (c.drops[e]) vlib_node_increment_counter(vm, node->node_index, e, c.drops[e]);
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

// v2uzur_broadcast-handler: floods group-addressed frames to the peers that
// have clients on their VLAN, one encapsulated copy per peer; a frame from a
// peer also reaches the host, as if received on the tunnel interface, and is
// never sent back to the peer it came from.
#include <atomic>
#include <vector>

#include "host/vlib/trace.h"
#include "host/vnet/ip4/ip4.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_adj.h"
#include "plugins/v2uzur/v2uzur_broadcast_priv.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_log.h"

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

// The VLAN's flood list (its peers and their pool indices), or null.
static const db_flood_list_t *get_broadcast_peers(vlib_buffer_t *b0, u16 *vlan_tag) {
  const u8 *frame = (const u8 *)vlib_buffer_get_current(b0);
  *vlan_tag = 0;
  if (b0->current_length >= sizeof(ethernet_header_t) + sizeof(ethernet_vlan_header_t) &&
      clib_net_to_host_u16(((const ethernet_header_t *)frame)->type) == ETHERNET_TYPE_VLAN)
    *vlan_tag =
        ethernet_vlan_id((const ethernet_vlan_header_t *)(frame + sizeof(ethernet_header_t)));
  return db_get_vlan_flood(*vlan_tag);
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

// A dropped buffer carries its reason; error-drop counts it.
always_inline u32 drop(vlib_node_runtime_t *node, vlib_buffer_t *b, u32 reason) {
  b->error = vlib_node_error(node, reason);
  return V2UZUR_BROADCAST_NODE_NEXT_DROP;
}

// rx: the tunnel interface, ~0 while there is none.
u32 to_host(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b, u32 rx) {
  if (PREDICT_FALSE(rx == ~0u)) return drop(node, b, V2UZUR_BROADCAST_ERROR_NO_TUNNEL);
  vnet_buffer(b)->sw_if_index[VLIB_RX] = rx;
  vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
  if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
    auto *t =
        (v2uzur_broadcast_trace_t *)vlib_add_trace(vm, node, b, sizeof(v2uzur_broadcast_trace_t));
    t->sw_if_index_rx = rx;
  }
  return V2UZUR_BROADCAST_NODE_NEXT_ETHERNET_OUTPUT;
}

// Every client of the peer is counted with the copy, whatever its VLAN: a
// thread without a tally row counts each client's record.
__attribute__((noinline)) void count_peer_clients(const peer_info_ip4 *peer, u32 thread_index, uword bytes) {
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

// A peer met in this call: its outer header. Good until the call returns:
// peers are changed or freed only at the barrier or after a quiescent point.
struct bcast_peer_slot_t {
  const peer_info_ip4 *peer;
  v2uzur_outer_template_t outer;
};

// Per call: what the frames need, and the outer headers of the peers met.
struct bcast_call_t {
  vlib_main_t *vm;
  vlib_node_runtime_t *node;
  u32 thread_index;
  u32 tunnel;      // the tunnel interface, ~0 while there is none
  u16 *ip4_id;     // null: none
  u32 data_bytes;  // a buffer's data area
  u32 flood_limit;
  db_peer_tally_t *tally;  // this thread's flood tallies, null: none
  u64 counts[V2UZUR_BROADCAST_N_ERROR];
  bcast_peer_slot_t peers[256];

  inline const v2uzur_outer_template_t *outer_of(const peer_info_ip4 *peer) {
    bcast_peer_slot_t *e = &peers[peer->pool_idx & 255];
    if (PREDICT_FALSE(e->peer != peer)) {
      e->peer = peer;
      v2uzur_outer_template_init(&e->outer, peer->local_ip, peer->peer_ip,
                                 peer->adj_support_ip4_tx_cksum_offload);
    }
    return &e->outer;
  }
};

// The peer's adjacency as it stands now (the main thread may re-point it),
// or ADJ_INDEX_INVALID; a missing one is asked for.
always_inline adj_index_t bcast_peer_adj(peer_info_ip4 *peer) {
  adj_index_t ai = std::atomic_ref<adj_index_t>(peer->adj_index).load(std::memory_order_acquire);
  if (PREDICT_TRUE(ai != ADJ_INDEX_INVALID)) return ai;
  return v2uzur_encap_lookup_adj_index(peer);
}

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
  // The fresh buffers' lines are written whole, a few copies ahead of use.
  constexpr u32 ahead = 12;
  auto prefetch_copy = [&](u32 k) {
    u8 *d = (u8 *)vlib_get_buffer(c.vm, copies[k]);
    CLIB_PREFETCH(d, 2 * CLIB_CACHE_LINE_BYTES, STORE);
    CLIB_PREFETCH(d + sizeof(vlib_buffer_t) + s->current_data, 2 * CLIB_CACHE_LINE_BYTES, STORE);
  };
  for (u32 k = 1; k <= got && k <= ahead; k++) prefetch_copy(k);
  for (u32 k = 1; k <= got; k++) {
    if (k + ahead <= got) prefetch_copy(k + ahead);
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

// One round's copies of `bi` (at most 255): whole ones for a short frame,
// heads sharing the rest of a long one. 0 leaves the source the caller's.
always_inline u32 bcast_copy_round(bcast_call_t &c, u32 bi, u32 *copies, vlib_buffer_t **bufs,
                                   u32 n) {
  vlib_buffer_t *s = vlib_get_buffer(c.vm, bi);
  if (PREDICT_TRUE(!(s->flags & VLIB_BUFFER_NEXT_PRESENT) &&
                   s->current_length <= V2UZUR_BROADCAST_HEAD_END + VLIB_BUFFER_CLONE_COPY_SLACK))
    return bcast_copy_whole(c, bi, s, copies, bufs, n);
  u32 got = vlib_buffer_clone(c.vm, bi, copies, (u16)n, V2UZUR_BROADCAST_HEAD_END);
  vlib_get_buffers(c.vm, copies, bufs, got);
  return got;
}

// Wraps one copy towards the peer and sends it through the peer's adjacency.
always_inline u32 bcast_copy_to_peer(bcast_call_t &c, vlib_buffer_t *cb, peer_info_ip4 *peer) {
  u32 len = (u32)vlib_buffer_length_in_chain(c.vm, cb);
  // The peer's clients share the copy, whatever its fate.
  if (PREDICT_TRUE(c.tally != nullptr)) {
    // Only this thread writes its row; the main thread reads it while
    // learning with the workers running.
    db_peer_tally_t *t = &c.tally[peer->pool_idx];
    std::atomic_ref<u64>(t->packets).store(t->packets + 1, std::memory_order_relaxed);
    std::atomic_ref<u64>(t->bytes).store(t->bytes + len, std::memory_order_relaxed);
  } else {
    count_peer_clients(peer, c.thread_index, len);
  }
  adj_index_t ai = bcast_peer_adj(peer);
  if (PREDICT_FALSE(ai == ADJ_INDEX_INVALID)) {
    v2uzur_log_warn("Unable to find adjacency index for peer4 %U", format_ip4_address,
                    &peer->peer_ip);
    db_peer_count_drop(peer, c.thread_index);
    return drop(c.node, cb, V2UZUR_BROADCAST_ERROR_NO_ADJACENCY);
  }
  // The outer packet, as the encapsulation node counts it.
  db_peer_count_tx(peer, c.thread_index, len);
  u16 id = c.ip4_id ? (*c.ip4_id)++ : 0;
  v2uzur_outer_header_write(cb, c.outer_of(peer), len, id);
  cb->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED;
  vnet_buffer(cb)->sw_if_index[VLIB_TX] = peer->fib_index;
  vnet_buffer(cb)->ip.adj_index[VLIB_TX] = ai;
  return V2UZUR_BROADCAST_NODE_NEXT_IP4_REWRITE;
}

}  // namespace

// Copies of one frame in one round, the host copy included.
#define V2UZUR_BROADCAST_ROUND 255

static void v2uzur_broadcast_one(bcast_call_t &c, next_frames_t &out, u32 bi0) {
  vlib_main_t *vm = c.vm;
  vlib_node_runtime_t *node = c.node;
  vlib_buffer_t *b0 = vlib_get_buffer(vm, bi0);
  u32 origin = v2uzur_buffer(b0)->broadcast_origin;
  if (PREDICT_FALSE(origin != V2UZUR_BROADCAST_FROM_GRE && origin != V2UZUR_BROADCAST_FROM_VNET)) {
    out.put(bi0, drop(node, b0, V2UZUR_BROADCAST_ERROR_BAD_ORIGIN));
    return;
  }
  if (PREDICT_FALSE(b0->current_length < sizeof(ethernet_header_t))) {
    out.put(bi0, drop(node, b0, V2UZUR_BROADCAST_ERROR_TOO_SHORT));
    return;
  }
  const bool from_peer = origin == V2UZUR_BROADCAST_FROM_GRE;
  const u32 host = from_peer ? 1 : 0;

  u16 vlan_tag;
  const db_flood_list_t *flood = get_broadcast_peers(b0, &vlan_tag);
  u32 n_peers = flood ? (u32)flood->peers.size() : 0;
  // The sender's place in the list, found from its pool index.
  u32 src_pos = ~0u;
  if (from_peer && n_peers && v2uzur_buffer(b0)->broadcast_src_peer_index != ~0u)
    src_pos = db_flood_position(flood, v2uzur_buffer(b0)->broadcast_src_peer_index);
  u32 n_targets = n_peers - (src_pos != ~0u ? 1 : 0);
  if (n_targets == 0) {
    // From a peer: the host's copy is the frame itself, unmoved.
    out.put(bi0, from_peer ? to_host(vm, node, b0, c.tunnel)
                           : drop(node, b0, V2UZUR_BROADCAST_ERROR_NO_PEERS));
    return;
  }
  peer_info_ip4 *const *list = flood->peers.data();

  // The outer header of every copy goes in front of the frame; never into
  // whatever lies before the buffer's data area.
  if (PREDICT_FALSE(b0->current_data < V2UZUR_IP4_OVERHEAD - VLIB_BUFFER_PRE_DATA_SIZE)) {
    out.put(bi0, drop(node, b0, V2UZUR_BROADCAST_ERROR_NO_HEADROOM));
    return;
  }
  if (PREDICT_FALSE(vlib_buffer_length_in_chain(vm, b0) + V2UZUR_IP4_OVERHEAD > 0xffff)) {
    out.put(bi0, drop(node, b0, V2UZUR_BROADCAST_ERROR_TOO_LONG));
    return;
  }
  // Checksums the host left to the device are completed once, before the
  // copies share the bytes: the device sees only the outer packet.
  if (PREDICT_FALSE(!from_peer && (b0->flags & VNET_BUFFER_F_OFFLOAD))) {
    v2uzur_inner_t in;
    v2uzur_parse_inner((u8 *)vlib_buffer_get_current(b0), b0->current_length, &in);
    if (!v2uzur_complete_inner_offloads(vm, b0, &in)) {
      out.put(bi0, drop(node, b0, V2UZUR_BROADCAST_ERROR_OFFLOAD));
      return;
    }
  }

  // The peers served: the first ones of the list (the sender passed over),
  // as many as the flood limit leaves beside the host's copy.
  // The first peers' records and tallies arrive while the copies are made.
  for (u32 i = 0; i < 8 && i < n_peers; i++) {
    CLIB_PREFETCH(list[i], sizeof(peer_info_ip4), LOAD);
    if (c.tally) CLIB_PREFETCH(&c.tally[flood->pool_index[i]], 16, STORE);
  }
  u32 n_reach = clib_min(n_targets, c.flood_limit > host ? c.flood_limit - host : 0);
  c.counts[V2UZUR_BROADCAST_ERROR_UNREACHED_LIMIT] += n_targets - n_reach;
  u32 total = n_reach + host;
  vlib_buffer_advance(b0, -(word)V2UZUR_IP4_OVERHEAD);

  // Rounds of at most 255 copies, each from its own source: the frame, and
  // for every further round a private copy made before the first round
  // shares the frame's buffer.
  u32 n_rounds = (total + V2UZUR_BROADCAST_ROUND - 1) / V2UZUR_BROADCAST_ROUND;
  u32 sources_local[8];
  std::vector<u32> sources_more;
  u32 *sources = sources_local;
  if (PREDICT_FALSE(n_rounds > 8)) {
    sources_more.resize(n_rounds);
    sources = sources_more.data();
  }
  sources[0] = bi0;
  u32 n_sources = 1;
  for (; n_sources < n_rounds; n_sources++) {
    vlib_buffer_t *d = vlib_buffer_copy(vm, b0);
    if (!d) break;
    sources[n_sources] = vlib_get_buffer_index(vm, d);
  }

  u32 copies[V2UZUR_BROADCAST_ROUND + 1];
  vlib_buffer_t *bufs[V2UZUR_BROADCAST_ROUND + 1];
  u32 pos = 0;       // next list position
  u32 served = 0;    // peers given a copy (or its drop)
  for (u32 r = 0; r < n_sources; r++) {
    u32 want = clib_min(total - r * V2UZUR_BROADCAST_ROUND, (u32)V2UZUR_BROADCAST_ROUND);
    u32 got = bcast_copy_round(c, sources[r], copies, bufs, want);
    if (PREDICT_FALSE(got == 0)) {
      // The source is still ours: released, nothing delivered from it.
      vlib_buffer_t *s = vlib_get_buffer(vm, sources[r]);
      if (r == 0) vlib_buffer_advance(s, V2UZUR_IP4_OVERHEAD);
      out.put(sources[r], drop(node, s, V2UZUR_BROADCAST_ERROR_NO_COPY));
      continue;
    }
    u32 k = 0;
    if (r == 0 && from_peer) {
      // The host's copy is copy 0, served first.
      vlib_buffer_advance(bufs[0], V2UZUR_IP4_OVERHEAD);
      out.put(copies[0], to_host(vm, node, bufs[0], c.tunnel));
      k = 1;
    }
    for (; k < got && served < n_reach; k++) {
      if (pos == src_pos) pos++;
      peer_info_ip4 *peer = list[pos++];
      served++;
      // Peers' records and tallies lie all over memory: fetched well ahead.
      if (pos + 8 < n_peers) {
        CLIB_PREFETCH(list[pos + 8], sizeof(peer_info_ip4), LOAD);
        if (c.tally) CLIB_PREFETCH(&c.tally[flood->pool_index[pos + 8]], 16, STORE);
      }
      out.put(copies[k], bcast_copy_to_peer(c, bufs[k], peer));
    }
    // Copies beyond the peers left (none are asked for) are released.
    for (; k < got; k++) out.put(copies[k], drop(node, bufs[k], V2UZUR_BROADCAST_ERROR_NO_COPY));
  }
  c.counts[V2UZUR_BROADCAST_ERROR_UNREACHED_NO_BUFFERS] += n_reach - served;
}

static uword v2uzur_broadcast_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                      vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  if (PREDICT_FALSE(!db_initialized())) {
    for (u32 i = 0; i < n; i++)
      vlib_get_buffer(vm, from[i])->error = vlib_node_error(node, V2UZUR_BROADCAST_ERROR_NO_DATABASE);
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
  c.flood_limit = db_get_flood_limit();
  c.tally = db_peer_tally_row(vm->thread_index);
  for (u64 &d : c.counts) d = 0;
  for (bcast_peer_slot_t &e : c.peers) e.peer = nullptr;
  next_frames_t out(vm, node);
  for (u32 i = 0; i < n; i++) {
    if (i + 1 < n) vlib_prefetch_buffer_header_and_data(vlib_get_buffer(vm, from[i + 1]), LOAD);
    v2uzur_broadcast_one(c, out, from[i]);
  }
  out.finish();
  c.counts[V2UZUR_BROADCAST_ERROR_PROCESSED] = n;
  for (u32 e = 0; e < V2UZUR_BROADCAST_N_ERROR; e++)
    if (c.counts[e]) vlib_node_increment_counter(vm, node->node_index, e, c.counts[e]);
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
    .next_nodes = {"error-drop", "ip4-lookup", "ethernet-input", "ip4-rewrite"},
};

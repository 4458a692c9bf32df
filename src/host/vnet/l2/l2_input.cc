// l2-input: the first L2 step. Cross-connected frames go to l2-output
// towards the peer interface; bridged frames have their source MAC learned
// on the receive port and go to l2-output (known unicast) or l2-flood.
#include "host/vlib/vlib.h"
#include "host/vnet/l2/l2_priv.h"

static const char *const l2_input_error_strings[] = {
#define _(f, s) s,
    foreach_l2_input_error
#undef _
};

struct l2_input_trace_t {
  u32 sw_if_index;
  u32 mode;
  u32 bd_index;
  u32 next;
  u8 src[6], dst[6];
};

static std::string format_l2_input_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const l2_input_trace_t *t = va_arg(*args, const l2_input_trace_t *);
  s = format(std::move(s), "l2-input: %U src %U dst %U", format_vnet_sw_if_index_name,
             vnet_get_main(), t->sw_if_index, format_mac_address, t->src,
             format_mac_address, t->dst);
  if (t->mode == MODE_L2_XC) {
    s += ", cross-connect";
    return s;
  }
  return format(std::move(s), ", bd_index %u, %s", t->bd_index,
                t->next == L2_NEXT_OUTPUT  ? "forward"
                : t->next == L2_NEXT_FLOOD ? "flood"
                                           : "drop");
}

// What one call of the node carries from one run of frames to the next.
struct l2_input_counts_t {
  u32 learned, moved, limit, queue_full;
  u64 epoch_bits;   // the ageing epoch where an entry's value holds it
  u64 last_queued;  // the last source key handed to the main thread
  // A worker reads a domain's count of learned entries (written by the main
  // thread as it learns) once per call: full_bd is the domain it read, full
  // whether that domain was at its learn limit.
  const l2_bridge_domain_t *full_bd;
  bool full;
  // The last destination looked up and what it gave (dst_bd null: none): a
  // run of frames to one destination probes the table once.
  const l2_bridge_domain_t *dst_bd;
  u64 dst_key, dst_value;
};

// The six bytes at a as a u64 (first byte most significant) from one load;
// the two bytes after them are read too (an Ethernet header has them).
always_inline u64 l2_mac_load(const u8 *a) {
  u64 w;
  memcpy(&w, a, sizeof w);
  return __builtin_bswap64(w) >> 16;
}

// A source that is not known on rx as of this epoch: learned on the main
// thread in place, handed from a worker to the main thread through its queue.
// A static entry is left as it is.
static void __attribute__((noinline))
l2_learn_slow(vlib_main_t *vm, l2_bridge_domain_t *bd, u64 mac, u64 key, u64 v, u32 rx,
              l2_input_counts_t *counts) {
  if (v && l2fib_value_is_static(v)) return;
  if (vm->thread_index == 0) {
    switch (l2fib_learn(bd, mac, rx)) {
      case L2_LEARN_NEW: counts->learned++; break;
      case L2_LEARN_MOVED: counts->moved++; break;
      case L2_LEARN_LIMIT: counts->limit++; break;
      case L2_LEARN_NONE: break;
    }
  } else if (!v && (counts->full_bd == bd
                        ? counts->full
                        : (counts->full_bd = bd,
                           counts->full = bd->n_learned.load(std::memory_order_relaxed) >=
                                          bd->learn_limit))) {
    counts->limit++;
  } else if (key != counts->last_queued) {
    if (l2_learn_enqueue(vm, l2_learn_event_t{mac, bd->bd_index, rx}))
      counts->last_queued = key;
    else
      counts->queue_full++;
  }
}

static void l2_input_trace(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b,
                           u16 next) {
  auto *t = (l2_input_trace_t *)vlib_add_trace(vm, node, b, sizeof(l2_input_trace_t));
  const ethernet_header_t *e = (const ethernet_header_t *)vlib_buffer_get_current(b);
  l2_input_config_t *c = l2_input_config(vnet_buffer(b)->sw_if_index[VLIB_RX]);
  t->sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_RX];
  t->mode = c ? c->mode : MODE_L3;
  t->bd_index = c ? c->bd_index : ~0u;
  t->next = next;
  memcpy(t->src, e->src_address, 6);
  memcpy(t->dst, e->dst_address, 6);
}

// A frame's source key and the first slot of the bucket it hashes to,
// worked out ahead.
struct l2_src_ahead_t {
  u64 key;
  uword slot;
};

// Headers and data lines are prefetched PREFETCH_HEADERS frames ahead, the
// table line of a source MAC PREFETCH_FIB ahead.
enum { PREFETCH_HEADERS = 8, PREFETCH_FIB = 4 };

// What the runs of one call have worked out ahead: headers prefetched up to
// (not including) frame headers_to; sources' keys and buckets, for the table
// src_fib, up to src_to.
struct l2_input_ahead_t {
  u32 headers_to;
  u32 src_to;
  const l2fib_table_t *src_fib;
};

// Prefetches the headers and data lines of the frames up to `to`.
always_inline void l2_headers_ahead(vlib_buffer_t **bufs, l2_input_ahead_t *ahead, u32 to) {
  for (; ahead->headers_to < to; ahead->headers_to++)
    vlib_prefetch_buffer_header_and_data(bufs[ahead->headers_to], LOAD);
}

// Works out frame j's source key and bucket in fib and prefetches the line.
always_inline void l2_src_ahead(vlib_buffer_t **bufs, l2_src_ahead_t *src,
                                const l2fib_slot_t *slots, u32 mask, uword j) {
  const u8 *a = (const u8 *)vlib_buffer_get_current(bufs[j]);
  u64 key = l2fib_make_key(l2_mac_load(a + 6));
  uword slot = (uword)l2fib_bucket_in(key, mask) * L2FIB_BUCKET_ENTRIES;
  CLIB_PREFETCH(&slots[slot], CLIB_CACHE_LINE_BYTES, LOAD);
  src[j] = {key, slot};
}

// The value of key in the table whose slots, overflow marks and bucket mask
// are given, its bucket starting at slot: the bucket's four entries inline, the
// buckets after it (rare) out of line.
static u64 __attribute__((noinline)) l2_probe_on(const l2fib_table_t *t, u64 key, u32 b) {
  return l2fib_table_find_in(t, key, b);
}

always_inline u64 l2_probe(const l2fib_table_t *t, const l2fib_slot_t *slots,
                           const std::atomic<u8> *overflowed, u32 mask, u64 key, uword slot) {
  if (u64 v = l2fib_bucket_find(&slots[slot], key)) return v;
  u32 b = (u32)(slot / L2FIB_BUCKET_ENTRIES);
  if (PREDICT_TRUE(!overflowed[b].load(std::memory_order_acquire))) return 0;
  return l2_probe_on(t, key, (b + 1) & mask);
}

// A bridged frame whose destination is not forwarded to a known port:
// flooded, or dropped with its reason.
static u16 __attribute__((noinline))
l2_bridge_not_forwarded(vlib_node_runtime_t *node, vlib_buffer_t *b, const u8 *dst, u32 flags,
                        bool found) {
  u32 error;
  if (found) {
    error = L2_INPUT_ERROR_FILTERED;
  } else if (mac_address_is_group(dst)) {
    if (flags & L2_BD_FLAG_FLOOD) return L2_NEXT_FLOOD;
    error = L2_INPUT_ERROR_FLOOD_DISABLED;
  } else if (flags & L2_BD_FLAG_UU_FLOOD) {
    return L2_NEXT_FLOOD;
  } else {
    error = L2_INPUT_ERROR_UU_FLOOD_DISABLED;
  }
  b->error = vlib_node_error(node, error);
  return L2_NEXT_DROP;
}

// What a run of frames from one bridge port shares: the domain's table, the
// port's values and the last destination, held in registers by the loop.
struct l2_bridge_run_t {
  l2_bridge_domain_t *bd;
  const l2fib_table_t *fib;
  const l2fib_slot_t *slots;
  const std::atomic<u8> *overflowed;
  u32 mask;
  u32 rx;
  u32 flags;      // the domain's L2_BD_FLAG_*
  u64 expected;   // a learned entry of rx stamped this epoch
  u16 bd_index;
  u8 shg;
  // The last destination as its six bytes shifted up by 16 (how they load
  // from the header); low bits set: none yet. Its entry's value (0: not
  // known, or the domain does not forward) and the port frames to it go
  // to, ~0 when they are not forwarded there.
  u64 dst_cmp;
  u64 dst_value;
  u32 dst_tx;
};

// The decision for one frame of a bridge port: learns its source (when the
// domain learns; src: its key and bucket worked out ahead) and returns where
// it goes: l2-output towards the known port of its destination (when the
// domain forwards), l2-flood, or drop with the reason. learn: the domain
// learns (r.flags has L2_BD_FLAG_LEARN).
template <bool learn>
always_inline u16 l2_bridge_decide(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b,
                                   l2_bridge_run_t &r, l2_input_counts_t *counts,
                                   const l2_src_ahead_t *src) {
  const u8 *e = (const u8 *)vlib_buffer_get_current(b);
  vnet_buffer(b)->l2.bd_index = r.bd_index;
  vnet_buffer(b)->l2.shg = r.shg;
  if (learn) {
    // A source learned on rx and stamped this epoch: nothing to do. Anything
    // else (not known, moved, older epoch, static, or not to be learned: a
    // group or all-zero address) is sorted out off the fast path.
    u64 key = src->key;
    u64 v = l2_probe(r.fib, r.slots, r.overflowed, r.mask, key, src->slot);
    if (PREDICT_FALSE(v != r.expected)) {
      u64 mac = key & ~L2FIB_KEY_VALID;
      // Group bit: the first byte's lowest bit, bit 40 of the u64.
      if (!(mac & (1ull << 40)) && mac != 0) l2_learn_slow(vm, r.bd, mac, key, v, r.rx, counts);
    }
  }
  u64 d;
  memcpy(&d, e, sizeof d);
  d <<= 16;
  if (PREDICT_FALSE(d != r.dst_cmp)) {
    // Group bit of the destination's first byte.
    if (d & (1ull << 16)) return l2_bridge_not_forwarded(node, b, e, r.flags, false);
    r.dst_cmp = d;
    r.dst_value = 0;
    if (r.flags & L2_BD_FLAG_FWD) {
      u64 dk = l2fib_make_key(__builtin_bswap64(d));
      r.dst_value = l2_probe(r.fib, r.slots, r.overflowed, r.mask, dk,
                             (uword)l2fib_bucket_in(dk, r.mask) * L2FIB_BUCKET_ENTRIES);
    }
    r.dst_tx = r.dst_value && l2fib_value_sw_if_index(r.dst_value) != r.rx
                   ? l2fib_value_sw_if_index(r.dst_value)
                   : ~0u;
  }
  if (PREDICT_TRUE(r.dst_tx != ~0u)) {
    vnet_buffer(b)->sw_if_index[VLIB_TX] = r.dst_tx;
    return L2_NEXT_OUTPUT;
  }
  return l2_bridge_not_forwarded(node, b, e, r.flags, r.dst_value != 0);
}

// A run of frames from bridge port rx of bd (which has its table), from i up
// to the first frame of another port (returned). When the domain learns, the
// sources' keys and buckets of the frames PREFETCH_FIB on are worked out as
// the run goes and their table lines prefetched. bufs and src hold
// PREFETCH_HEADERS entries past n (copies of the last frame), so the frames
// ahead need no bound. Out of line: called once per run, it has the
// registers to itself; one copy for domains that learn, one for those that
// do not.
template <bool learn>
static u32 __attribute__((noinline))
l2_bridge_run(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t **bufs, u16 *nexts,
              u32 i, u32 n, u32 rx, const l2_input_config_t *c, l2_bridge_domain_t *bd,
              l2_input_counts_t *counts, l2_src_ahead_t *src, l2_input_ahead_t *ahead) {
  l2_bridge_run_t r;
  r.bd = bd;
  r.fib = &bd->fib;
  r.slots = r.fib->slots;
  r.overflowed = r.fib->overflowed;
  r.mask = r.fib->nbuckets - 1;
  r.rx = rx;
  r.flags = bd->flags;
  r.expected = (u64)rx | counts->epoch_bits;
  r.bd_index = (u16)c->bd_index;
  r.shg = c->shg;
  r.dst_cmp = 1;
  r.dst_value = 0;
  r.dst_tx = ~0u;
  if (counts->dst_bd == bd) {
    r.dst_cmp = __builtin_bswap64(counts->dst_key & ~L2FIB_KEY_VALID);
    r.dst_value = counts->dst_value;
    if (r.dst_value && l2fib_value_sw_if_index(r.dst_value) != rx)
      r.dst_tx = l2fib_value_sw_if_index(r.dst_value);
  }
  l2_headers_ahead(bufs, ahead, clib_min(n, i + PREFETCH_HEADERS));
  if (learn) {
    // The frames up to PREFETCH_FIB ahead were worked out for another
    // table, or not at all.
    if (ahead->src_fib != r.fib || ahead->src_to < i) ahead->src_to = i;
    ahead->src_fib = r.fib;
    for (; ahead->src_to < clib_min(i + PREFETCH_FIB, n); ahead->src_to++)
      l2_src_ahead(bufs, src, r.slots, r.mask, ahead->src_to);
  }
  // Word-sized: the frames ahead are addressed without a wrap to check.
  uword k = i;
  for (; k < n; k++) {
    vlib_buffer_t *b = bufs[k];
    if (PREDICT_FALSE(vnet_buffer(b)->sw_if_index[VLIB_RX] != rx)) break;
    vlib_prefetch_buffer_header_and_data(bufs[k + PREFETCH_HEADERS], LOAD);
    if (learn) l2_src_ahead(bufs, src, r.slots, r.mask, k + PREFETCH_FIB);
    u16 next = l2_bridge_decide<learn>(vm, node, b, r, counts, &src[k]);
    nexts[k] = next;
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) l2_input_trace(vm, node, b, next);
  }
  i = (u32)k;
  ahead->headers_to = clib_max(ahead->headers_to, clib_min(n, i + PREFETCH_HEADERS));
  if (learn) ahead->src_to = clib_min(n, i + PREFETCH_FIB);
  if (!(r.dst_cmp & 1)) {
    counts->dst_bd = bd;
    counts->dst_key = l2fib_make_key(__builtin_bswap64(r.dst_cmp));
    counts->dst_value = r.dst_value;
  }
  return i;
}

// A run of frames from cross-connected port rx: to l2-output towards its
// peer. Only their buffer headers are read. (Runs index frames with a word:
// the frames ahead are addressed without a wrap to check.)
static u32 l2_xc_run(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t **bufs, u16 *nexts,
                     uword i, uword n, u32 rx, u32 out) {
  for (; i < n; i++) {
    CLIB_PREFETCH(bufs[i + 4], CLIB_CACHE_LINE_BYTES, STORE);
    vlib_buffer_t *b = bufs[i];
    if (PREDICT_FALSE(vnet_buffer(b)->sw_if_index[VLIB_RX] != rx)) break;
    vnet_buffer(b)->sw_if_index[VLIB_TX] = out;
    vnet_buffer(b)->l2.shg = 0;
    nexts[i] = L2_NEXT_OUTPUT;
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) l2_input_trace(vm, node, b, nexts[i]);
  }
  return (u32)i;
}

// A run of frames from port rx that the node drops with `error`.
static u32 __attribute__((noinline))
l2_drop_run(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t **bufs, u16 *nexts, uword i,
            uword n, u32 rx, u32 error) {
  for (; i < n; i++) {
    vlib_buffer_t *b = bufs[i];
    if (PREDICT_FALSE(vnet_buffer(b)->sw_if_index[VLIB_RX] != rx)) break;
    b->error = vlib_node_error(node, error);
    nexts[i] = L2_NEXT_DROP;
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) l2_input_trace(vm, node, b, nexts[i]);
  }
  return (u32)i;
}

// Frames go through in runs of one receive port: its configuration and
// domain are looked up once per run, and the run's loop does only what the
// port's mode asks.
static uword l2_input_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  if (PREDICT_FALSE(n == 0)) return 0;
  // Past n: copies of the last frame, for the prefetches ahead.
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE + PREFETCH_HEADERS];
  u16 nexts[VLIB_FRAME_SIZE];
  l2_src_ahead_t src[VLIB_FRAME_SIZE + PREFETCH_HEADERS];
  l2_input_counts_t counts{};
  counts.epoch_bits =
      l2fib_make_value(0, l2fib_epoch_now.load(std::memory_order_relaxed), false);
  l2_input_ahead_t ahead{0, 0, nullptr};
  vlib_get_buffers(vm, from, bufs, n);
  for (u32 k = 0; k < PREFETCH_HEADERS; k++) bufs[n + k] = bufs[n - 1];
  for (u32 i = 0; i < n;) {
    u32 rx = vnet_buffer(bufs[i])->sw_if_index[VLIB_RX];
    l2_input_config_t *c = l2_input_config(rx);
    if (PREDICT_FALSE(!c || c->mode == MODE_L3)) {
      i = l2_drop_run(vm, node, bufs, nexts, i, n, rx, L2_INPUT_ERROR_NOT_L2);
    } else if (c->mode == MODE_L2_XC) {
      i = l2_xc_run(vm, node, bufs, nexts, i, n, rx, c->output_sw_if_index);
    } else {
      l2_bridge_domain_t *bd = c->mode == MODE_L2_BRIDGE ? l2_bd_get(c->bd_index) : nullptr;
      if (PREDICT_FALSE(!bd || !bd->fib.slots))
        i = l2_drop_run(vm, node, bufs, nexts, i, n, rx, L2_INPUT_ERROR_NO_BD);
      else if (PREDICT_TRUE(bd->flags & L2_BD_FLAG_LEARN))
        i = l2_bridge_run<true>(vm, node, bufs, nexts, i, n, rx, c, bd, &counts, src, &ahead);
      else
        i = l2_bridge_run<false>(vm, node, bufs, nexts, i, n, rx, c, bd, &counts, src, &ahead);
    }
  }
  if (counts.learned)
    vlib_node_increment_counter(vm, node->node_index, L2_INPUT_ERROR_LEARNED, counts.learned);
  if (counts.moved)
    vlib_node_increment_counter(vm, node->node_index, L2_INPUT_ERROR_MAC_MOVE, counts.moved);
  if (counts.limit)
    vlib_node_increment_counter(vm, node->node_index, L2_INPUT_ERROR_LEARN_LIMIT, counts.limit);
  if (counts.queue_full)
    vlib_node_increment_counter(vm, node->node_index, L2_INPUT_ERROR_LEARN_QUEUE_FULL,
                                counts.queue_full);
  vlib_buffer_enqueue_to_next(vm, node, from, nexts, n);
  return n;
}

VLIB_REGISTER_NODE(l2_input_node) = {
    .function = l2_input_node_fn,
    .name = "l2-input",
    .vector_size = sizeof(u32),
    .format_buffer = format_ethernet_header_with_length,
    .format_trace = format_l2_input_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = L2_INPUT_N_ERROR,
    .error_strings = l2_input_error_strings,
    .next_nodes = {"error-drop", "l2-output", "l2-flood"},
};

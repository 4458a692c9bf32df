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
             vnet_get_main(), t->sw_if_index, format_ethernet_address, t->src,
             format_ethernet_address, t->dst);
  if (t->mode == MODE_L2_XC) {
    s += ", cross-connect";
    return s;
  }
  return format(std::move(s), ", bd_index %u, %s", t->bd_index,
                t->next == L2_NEXT_OUTPUT  ? "forward"
                : t->next == L2_NEXT_FLOOD ? "flood"
                                           : "drop");
}

struct l2_input_counts_t {
  u32 learned, moved, limit;
  u32 epoch;        // the ageing epoch, read once per frame
  u64 epoch_bits;   // the same where an entry's value holds it
  u64 last_queued;  // the last source key handed to the main thread
  // The last destination looked up in this frame and what it gave: a run
  // of frames to one destination probes the table once.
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
  } else if (!v && bd->n_learned.load(std::memory_order_relaxed) >= bd->learn_limit) {
    counts->limit++;
  } else if (key != counts->last_queued) {
    if (l2_learn_enqueue(vm, l2_learn_event_t{mac, bd->bd_index, rx})) counts->last_queued = key;
  }
}

// Learns src on rx and looks dst up. A known source on its known port,
// already seen this epoch, costs one probe and one compare and writes nothing.
// The source's key and bucket come from the caller (src_key 0: not known
// yet); they are used only where the domain learns.
always_inline bool l2_learn_and_lookup(vlib_main_t *vm, l2_bridge_domain_t *bd,
                                       const ethernet_header_t *e, u32 rx, u32 *tx,
                                       l2_input_counts_t *counts, u64 src_key, u32 src_bucket) {
  if (!src_key) {
    src_key = l2fib_make_key(l2_mac_load(e->src_address));
    src_bucket = l2fib_bucket_of(&bd->fib, src_key);
  }
  u64 mac = src_key & ~L2FIB_KEY_VALID;
  // Group bit: the first byte's lowest bit, bit 40 of the u64.
  if ((bd->flags & L2_BD_FLAG_LEARN) && !(mac & (1ull << 40)) && mac != 0) {
    u64 key = src_key;
    u64 v = l2fib_table_find_in(&bd->fib, key, src_bucket);
    // What a learned entry of rx stamped this epoch holds.
    if (PREDICT_FALSE(v != ((u64)rx | counts->epoch_bits)))
      l2_learn_slow(vm, bd, mac, key, v, rx, counts);
  }
  if (mac_address_is_group(e->dst_address)) return false;
  u64 dst_key = l2fib_make_key(l2_mac_load(e->dst_address));
  u64 v;
  if (dst_key == counts->dst_key && bd == counts->dst_bd) {
    v = counts->dst_value;
  } else {
    v = l2fib_table_find(&bd->fib, dst_key);
    counts->dst_bd = bd;
    counts->dst_key = dst_key;
    counts->dst_value = v;
  }
  if (!v) return false;
  *tx = l2fib_value_sw_if_index(v);
  return true;
}

// A frame from a bridge port whose domain has its table.
always_inline u16 l2_bridge_one(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b,
                                u32 rx, l2_input_config_t *c, l2_bridge_domain_t *bd,
                                l2_input_counts_t *counts, u64 src_key = 0, u32 src_bucket = 0) {
  const ethernet_header_t *e = (const ethernet_header_t *)vlib_buffer_get_current(b);
  vnet_buffer(b)->l2.bd_index = (u16)c->bd_index;
  vnet_buffer(b)->l2.shg = c->shg;
  u32 tx = ~0u;
  u32 error;
  if (PREDICT_TRUE(l2_learn_and_lookup(vm, bd, e, rx, &tx, counts, src_key, src_bucket) &&
                   (bd->flags & L2_BD_FLAG_FWD))) {
    if (PREDICT_TRUE(tx != rx)) {
      vnet_buffer(b)->sw_if_index[VLIB_TX] = tx;
      return L2_NEXT_OUTPUT;
    }
    error = L2_INPUT_ERROR_FILTERED;
  } else if (mac_address_is_group(e->dst_address)) {
    if (bd->flags & L2_BD_FLAG_FLOOD) return L2_NEXT_FLOOD;
    error = L2_INPUT_ERROR_FLOOD_DISABLED;
  } else if (bd->flags & L2_BD_FLAG_UU_FLOOD) {
    return L2_NEXT_FLOOD;
  } else {
    error = L2_INPUT_ERROR_UU_FLOOD_DISABLED;
  }
  b->error = vlib_node_error(node, error);
  return L2_NEXT_DROP;
}

always_inline u16 l2_input_one(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b,
                               u32 rx, l2_input_config_t *c, l2_bridge_domain_t *bd,
                               l2_input_counts_t *counts) {
  u32 error;
  if (PREDICT_FALSE(!c || c->mode == MODE_L3)) {
    error = L2_INPUT_ERROR_NOT_L2;
  } else if (c->mode == MODE_L2_XC) {
    vnet_buffer(b)->sw_if_index[VLIB_TX] = c->output_sw_if_index;
    vnet_buffer(b)->l2.shg = 0;
    return L2_NEXT_OUTPUT;
  } else if (PREDICT_FALSE(!bd || !bd->fib.slots)) {
    error = L2_INPUT_ERROR_NO_BD;
  } else {
    return l2_bridge_one(vm, node, b, rx, c, bd, counts);
  }
  b->error = vlib_node_error(node, error);
  return L2_NEXT_DROP;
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

// The value of key in the table whose slots, overflow marks and bucket mask
// are given, its bucket starting at slot: the bucket's four entries inline, the
// buckets after it (rare) out of line.
static u64 __attribute__((noinline)) l2_probe_on(const l2fib_table_t *t, u64 key, u32 b) {
  return l2fib_table_find_in(t, key, b);
}

always_inline u64 l2_probe(const l2fib_table_t *t, const l2fib_slot_t *slots,
                           const std::atomic<u8> *overflowed, u32 mask, u64 key, uword slot) {
  const l2fib_slot_t *s = &slots[slot];
#pragma GCC unroll 4
  for (u32 k = 0; k < L2FIB_BUCKET_ENTRIES; k++) {
    if (s[k].key.load(std::memory_order_acquire) != key) continue;
    u64 v = s[k].value.load(std::memory_order_acquire);
    if (PREDICT_TRUE(s[k].key.load(std::memory_order_relaxed) == key)) return v;
  }
  u32 b = (u32)(slot / L2FIB_BUCKET_ENTRIES);
  if (PREDICT_TRUE(!overflowed[b].load(std::memory_order_acquire))) return 0;
  return l2_probe_on(t, key, (b + 1) & mask);
}

// A bridged frame whose destination is not forwarded to a known port:
// flooded, or dropped with its reason.
static u16 __attribute__((noinline))
l2_bridge_not_forwarded(vlib_node_runtime_t *node, vlib_buffer_t *b, const ethernet_header_t *e,
                        u32 flags, bool found) {
  u32 error;
  if (found) {
    error = L2_INPUT_ERROR_FILTERED;
  } else if (mac_address_is_group(e->dst_address)) {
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

// A run of frames from one bridge port of a domain that learns and
// forwards, from i up to the first frame of another port (returned). What the
// run shares (the domain's table, the port's values, the last destination)
// stays in registers. The sources' keys and buckets of the frames up to
// PREFETCH_FIB frames on were worked out for this table; each turn works out
// the next one's and prefetches its table line. bufs and src hold
// PREFETCH_HEADERS entries past n (copies of the last frame), so the frames
// ahead need no bound. Out of line: called once per run, it has the
// registers to itself.
static u32 __attribute__((noinline))
l2_bridge_learn_run(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t **bufs, u16 *nexts,
                    uword i, uword n, const l2_input_config_t *c, l2_bridge_domain_t *bd,
                    l2_input_counts_t *counts, l2_src_ahead_t *src) {
  const u32 rx = vnet_buffer(bufs[i])->sw_if_index[VLIB_RX];
  const l2fib_table_t *fib = &bd->fib;
  const l2fib_slot_t *slots = fib->slots;
  const std::atomic<u8> *overflowed = fib->overflowed;
  const u32 mask = fib->nbuckets - 1;
  const u64 expected = (u64)rx | counts->epoch_bits;
  const u16 bd_index = (u16)c->bd_index;
  const u8 shg = c->shg;
  // The last destination as its six bytes shifted up by 16 (how they load
  // from the header); low bits set: none yet. Its entry's port, ~0 when
  // frames to it are not forwarded there.
  u64 dst_cmp = 1;
  u64 dst_value = 0;
  u32 dst_tx = ~0u;
  if (counts->dst_bd == bd) {
    dst_cmp = __builtin_bswap64(counts->dst_key & ~L2FIB_KEY_VALID);
    dst_value = counts->dst_value;
    if (dst_value && l2fib_value_sw_if_index(dst_value) != rx)
      dst_tx = l2fib_value_sw_if_index(dst_value);
  }
  for (; i < n; i++) {
    vlib_buffer_t *b = bufs[i];
    if (PREDICT_FALSE(vnet_buffer(b)->sw_if_index[VLIB_RX] != rx)) break;
    vlib_prefetch_buffer_header_and_data(bufs[i + PREFETCH_HEADERS], LOAD);
    {
      const u8 *a = (const u8 *)vlib_buffer_get_current(bufs[i + PREFETCH_FIB]);
      u64 key = l2fib_make_key(l2_mac_load(a + 6));
      u32 bucket = (u32)((key * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
      uword slot = (uword)bucket * L2FIB_BUCKET_ENTRIES;
      CLIB_PREFETCH(&slots[slot], CLIB_CACHE_LINE_BYTES, LOAD);
      src[i + PREFETCH_FIB] = {key, slot};
    }
    const u8 *e = (const u8 *)vlib_buffer_get_current(b);
    vnet_buffer(b)->l2.bd_index = bd_index;
    vnet_buffer(b)->l2.shg = shg;
    // A source learned on rx and stamped this epoch: nothing to do. Anything
    // else (not known, moved, older epoch, static, or not to be learned: a
    // group or all-zero address) is sorted out off the fast path.
    u64 key = src[i].key;
    u64 v = l2_probe(fib, slots, overflowed, mask, key, src[i].slot);
    if (PREDICT_FALSE(v != expected)) {
      u64 mac = key & ~L2FIB_KEY_VALID;
      // Group bit: the first byte's lowest bit, bit 40 of the u64.
      if (!(mac & (1ull << 40)) && mac != 0) l2_learn_slow(vm, bd, mac, key, v, rx, counts);
    }
    u64 d;
    memcpy(&d, e, sizeof d);
    d <<= 16;
    u16 next;
    if (PREDICT_FALSE(d != dst_cmp)) {
      if (d & (1ull << 16)) {
        next = l2_bridge_not_forwarded(node, b, (const ethernet_header_t *)e, bd->flags, false);
        goto done;
      }
      dst_cmp = d;
      u64 dk = l2fib_make_key(__builtin_bswap64(d));
      dst_value = l2_probe(fib, slots, overflowed, mask, dk,
                           (uword)l2fib_bucket_of(fib, dk) * L2FIB_BUCKET_ENTRIES);
      dst_tx = dst_value && l2fib_value_sw_if_index(dst_value) != rx
                   ? l2fib_value_sw_if_index(dst_value)
                   : ~0u;
    }
    if (PREDICT_TRUE(dst_tx != ~0u)) {
      vnet_buffer(b)->sw_if_index[VLIB_TX] = dst_tx;
      next = L2_NEXT_OUTPUT;
    } else {
      next = l2_bridge_not_forwarded(node, b, (const ethernet_header_t *)e, bd->flags,
                                     dst_value != 0);
    }
  done:
    nexts[i] = next;
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) l2_input_trace(vm, node, b, next);
  }
  if (!(dst_cmp & 1)) {
    counts->dst_bd = bd;
    counts->dst_key = l2fib_make_key(__builtin_bswap64(dst_cmp));
    counts->dst_value = dst_value;
  }
  return (u32)i;
}

static uword l2_input_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  // Past n: copies of the last frame, for the prefetches ahead.
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE + PREFETCH_HEADERS];
  u16 nexts[VLIB_FRAME_SIZE];
  l2_input_counts_t counts{};
  counts.epoch = l2fib_epoch_now.load(std::memory_order_relaxed);
  counts.epoch_bits = l2fib_make_value(0, counts.epoch, false);
  // The receive port's configuration and domain, looked up once per run of one port.
  u32 last_rx = ~0u;
  l2_input_config_t *c = nullptr;
  l2_bridge_domain_t *bd = nullptr;
  vlib_get_buffers(vm, from, bufs, n);
  if (PREDICT_TRUE(n > 0))
    for (u32 k = 0; k < PREFETCH_HEADERS; k++) bufs[n + k] = bufs[n - 1];
  u32 i = 0;
  // The frames of a cross-connected port, in a loop of their own: only
  // their headers are read.
  if (PREDICT_TRUE(n > 0)) {
    u32 rx = vnet_buffer(bufs[0])->sw_if_index[VLIB_RX];
    l2_input_config_t *xc = l2_input_config(rx);
    if (xc && xc->mode == MODE_L2_XC) {
      u32 out = xc->output_sw_if_index;
      for (; i < n; i++) {
        if (i + 4 < n) CLIB_PREFETCH(bufs[i + 4], CLIB_CACHE_LINE_BYTES, STORE);
        vlib_buffer_t *b = bufs[i];
        if (PREDICT_FALSE(vnet_buffer(b)->sw_if_index[VLIB_RX] != rx)) break;
        vnet_buffer(b)->sw_if_index[VLIB_TX] = out;
        vnet_buffer(b)->l2.shg = 0;
        nexts[i] = L2_NEXT_OUTPUT;
        if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED))
          l2_input_trace(vm, node, b, nexts[i]);
      }
    }
  }
  // Headers and data lines PREFETCH_HEADERS packets ahead; the table line of
  // the source MAC of the packet PREFETCH_FIB ahead (its header is in the
  // cache by then), in the domain of the current run of ports.
  for (u32 j = i; j < clib_min(n, i + PREFETCH_HEADERS); j++)
    vlib_prefetch_buffer_header_and_data(bufs[j], LOAD);
  // Set for a run of frames from a bridge port whose domain has its table
  // (and, when it learns, that table: the sources' keys and buckets are
  // worked out PREFETCH_FIB frames ahead, their lines prefetched, and kept
  // for the frame's own turn).
  bool bridged = false;
  const l2fib_table_t *learn_fib = nullptr;
  l2_src_ahead_t src[VLIB_FRAME_SIZE + PREFETCH_HEADERS];
  auto src_ahead = [&](u32 j) {
    const ethernet_header_t *e = (const ethernet_header_t *)vlib_buffer_get_current(bufs[j]);
    u64 key = l2fib_make_key(l2_mac_load(e->src_address));
    u32 bucket = l2fib_bucket_of(learn_fib, key);
    CLIB_PREFETCH(&learn_fib->slots[(uword)bucket * L2FIB_BUCKET_ENTRIES], CLIB_CACHE_LINE_BYTES,
                  LOAD);
    src[j] = {key, (uword)bucket * L2FIB_BUCKET_ENTRIES};
  };
  // Set for a run whose domain learns and forwards: its own loop.
  bool learn_run = false;
  u32 last = n - 1;
  for (; i < n; i++) {
    u32 rx = vnet_buffer(bufs[i])->sw_if_index[VLIB_RX];
    if (PREDICT_FALSE(rx != last_rx)) {
      last_rx = rx;
      c = l2_input_config(rx);
      bd = c && c->mode == MODE_L2_BRIDGE ? l2_bd_get(c->bd_index) : nullptr;
      bridged = bd && bd->fib.slots;
      const l2fib_table_t *fib = bridged && (bd->flags & L2_BD_FLAG_LEARN) ? &bd->fib : nullptr;
      // The frames up to PREFETCH_FIB ahead were worked out for another
      // table, or not at all.
      if (fib && fib != learn_fib) {
        learn_fib = fib;
        for (u32 j = i; j < clib_min(i + PREFETCH_FIB, n); j++) src_ahead(j);
      }
      learn_fib = fib;
      learn_run = fib && (bd->flags & L2_BD_FLAG_FWD);
    }
    if (learn_run) {
      i = l2_bridge_learn_run(vm, node, bufs, nexts, i, n, c, bd, &counts, src);
      i--;  // the loop's step
      continue;
    }
    // Near the end the last frame is prefetched again: no branch per packet.
    vlib_prefetch_buffer_header_and_data(bufs[clib_min(i + PREFETCH_HEADERS, last)], LOAD);
    if (learn_fib) {
      if (i + PREFETCH_FIB < n) src_ahead(i + PREFETCH_FIB);
      nexts[i] = l2_bridge_one(vm, node, bufs[i], rx, c, bd, &counts, src[i].key,
                                (u32)(src[i].slot / L2FIB_BUCKET_ENTRIES));
    } else if (PREDICT_TRUE(bridged)) {
      nexts[i] = l2_bridge_one(vm, node, bufs[i], rx, c, bd, &counts);
    } else {
      nexts[i] = l2_input_one(vm, node, bufs[i], rx, c, bd, &counts);
    }
    if (PREDICT_FALSE(bufs[i]->flags & VLIB_BUFFER_IS_TRACED))
      l2_input_trace(vm, node, bufs[i], nexts[i]);
  }
  if (counts.learned)
    vlib_node_increment_counter(vm, node->node_index, L2_INPUT_ERROR_LEARNED, counts.learned);
  if (counts.moved)
    vlib_node_increment_counter(vm, node->node_index, L2_INPUT_ERROR_MAC_MOVE, counts.moved);
  if (counts.limit)
    vlib_node_increment_counter(vm, node->node_index, L2_INPUT_ERROR_LEARN_LIMIT, counts.limit);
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

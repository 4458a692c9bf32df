// l2-input: the first L2 step. Cross-connected frames go to l2-output
// towards the peer interface; bridged frames have their source MAC learned
// on the receive port and go to l2-output (known unicast) or l2-flood.
#include "host/vlib/vlib.h"
#include "host/vnet/l2/l2_priv.h"

#define foreach_l2_input_error                              \
  _(NONE, "no error")                                       \
  _(NOT_L2, "receive interface is not in L2 mode")          \
  _(NO_BD, "bridge domain does not exist")                  \
  _(FILTERED, "destination is the receive interface")       \
  _(FLOOD_DISABLED, "flooding disabled")                    \
  _(UU_FLOOD_DISABLED, "unknown unicast flooding disabled") \
  _(LEARN_LIMIT, "MAC not learned: table full")             \
  _(MAC_MOVE, "MAC moved to another interface")             \
  _(LEARNED, "MACs learned")

enum l2_input_error_t {
#define _(f, s) L2_INPUT_ERROR_##f,
  foreach_l2_input_error
#undef _
      L2_INPUT_N_ERROR,
};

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
};

// Learns src on rx and looks dst up, in one critical section.
always_inline bool l2_learn_and_lookup(l2_bridge_domain_t *bd, const ethernet_header_t *e, u32 rx,
                                       u32 *tx, l2_input_counts_t *counts) {
  bool learn = (bd->flags & L2_BD_FLAG_LEARN) && !mac_address_is_group(e->src_address) &&
               !mac_address_is_zero(e->src_address);
  bool lookup = !mac_address_is_group(e->dst_address);
  bool found = false;
  if (!learn && !lookup) return false;
  clib_spinlock_lock(&bd->lock);
  if (learn) {
    u64 key = mac_address_as_u64(e->src_address);
    auto it = bd->fib.find(key);
    if (it == bd->fib.end()) {
      if (bd->n_learned < bd->learn_limit) {
        bd->fib.emplace(key, l2fib_value_t{rx, false});
        bd->n_learned++;
        counts->learned++;
      } else {
        counts->limit++;
      }
    } else if (it->second.sw_if_index != rx && !it->second.is_static) {
      it->second.sw_if_index = rx;
      counts->moved++;
    }
  }
  if (lookup) {
    auto it = bd->fib.find(mac_address_as_u64(e->dst_address));
    if (it != bd->fib.end()) {
      *tx = it->second.sw_if_index;
      found = true;
    }
  }
  clib_spinlock_unlock(&bd->lock);
  return found;
}

static u16 l2_input_one(vlib_node_runtime_t *node, vlib_buffer_t *b, u32 rx, l2_input_config_t *c,
                        l2_input_counts_t *counts) {
  u32 error = L2_INPUT_ERROR_NONE;
  u16 next = L2_NEXT_DROP;
  if (PREDICT_FALSE(!c || c->mode == MODE_L3)) {
    error = L2_INPUT_ERROR_NOT_L2;
  } else if (c->mode == MODE_L2_XC) {
    vnet_buffer(b)->sw_if_index[VLIB_TX] = c->output_sw_if_index;
    vnet_buffer(b)->l2.shg = 0;
    next = L2_NEXT_OUTPUT;
  } else {
    l2_bridge_domain_t *bd = l2_bd_get(c->bd_index);
    if (PREDICT_FALSE(!bd)) {
      error = L2_INPUT_ERROR_NO_BD;
    } else {
      const ethernet_header_t *e = (const ethernet_header_t *)vlib_buffer_get_current(b);
      vnet_buffer(b)->l2.bd_index = (u16)c->bd_index;
      vnet_buffer(b)->l2.shg = c->shg;
      u32 tx = ~0u;
      bool known = l2_learn_and_lookup(bd, e, rx, &tx, counts) && (bd->flags & L2_BD_FLAG_FWD);
      if (known) {
        if (tx == rx) {
          error = L2_INPUT_ERROR_FILTERED;
        } else {
          vnet_buffer(b)->sw_if_index[VLIB_TX] = tx;
          next = L2_NEXT_OUTPUT;
        }
      } else if (mac_address_is_group(e->dst_address)) {
        if (bd->flags & L2_BD_FLAG_FLOOD)
          next = L2_NEXT_FLOOD;
        else
          error = L2_INPUT_ERROR_FLOOD_DISABLED;
      } else if (bd->flags & L2_BD_FLAG_UU_FLOOD) {
        next = L2_NEXT_FLOOD;
      } else {
        error = L2_INPUT_ERROR_UU_FLOOD_DISABLED;
      }
    }
  }
  if (error != L2_INPUT_ERROR_NONE) b->error = vlib_node_error(node, error);
  return next;
}

static uword l2_input_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];
  u16 nexts[VLIB_FRAME_SIZE];
  l2_input_counts_t counts{};
  // The receive port's configuration, looked up once per run of one port.
  u32 last_rx = ~0u;
  l2_input_config_t *c = nullptr;
  vlib_get_buffers(vm, from, bufs, n);
  for (u32 i = 0; i < n; i++) {
    if (i + 4 < n) vlib_prefetch_buffer_header_and_data(bufs[i + 4], LOAD);
    u32 rx = vnet_buffer(bufs[i])->sw_if_index[VLIB_RX];
    if (PREDICT_FALSE(rx != last_rx)) {
      last_rx = rx;
      c = l2_input_config(rx);
    }
    nexts[i] = l2_input_one(node, bufs[i], rx, c, &counts);
    if (PREDICT_FALSE(bufs[i]->flags & VLIB_BUFFER_IS_TRACED)) {
      vlib_buffer_t *b = bufs[i];
      auto *t = (l2_input_trace_t *)vlib_add_trace(vm, node, b, sizeof(l2_input_trace_t));
      const ethernet_header_t *e = (const ethernet_header_t *)vlib_buffer_get_current(b);
      l2_input_config_t *c = l2_input_config(vnet_buffer(b)->sw_if_index[VLIB_RX]);
      t->sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_RX];
      t->mode = c ? c->mode : MODE_L3;
      t->bd_index = c ? c->bd_index : ~0u;
      t->next = nexts[i];
      memcpy(t->src, e->src_address, 6);
      memcpy(t->dst, e->dst_address, 6);
    }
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

// l2-flood: one copy of a frame for every other member of its bridge
// domain that is administratively up, except members of the receive port's
// split-horizon group (when it is not 0). Copies share everything past
// their first 256 bytes, which each owns (headers may be rewritten there).
#include "host/vlib/vlib.h"
#include "host/vnet/l2/l2_priv.h"

// One list feeds both the enum and the string table below, so a counter's index and its text can
// not drift apart; add new errors here.
#define foreach_l2_flood_error                       \
  _(NONE, "no error")                                \
  _(NO_BD, "bridge domain does not exist")           \
  _(NO_MEMBERS, "no member to flood to")             \
  _(NO_BUFFERS, "flood copies not made: no buffers") \
  _(FLOODED, "frames flooded")

enum l2_flood_error_t {
#define _(f, s) L2_FLOOD_ERROR_##f,
  foreach_l2_flood_error
#undef _
      L2_FLOOD_N_ERROR,
};

static const char *const l2_flood_error_strings[] = {
#define _(f, s) s,
    foreach_l2_flood_error
#undef _
};

// These values index next_nodes in the registration below: 0 is error-drop and 1 is l2-output.
enum { L2_FLOOD_NEXT_DROP, L2_FLOOD_NEXT_OUTPUT };

#define L2_FLOOD_HEAD_BYTES 256

struct l2_flood_trace_t {
  u32 rx_sw_if_index;
  u32 bd_index;
  u32 n_copies;
};

static std::string format_l2_flood_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const l2_flood_trace_t *t = va_arg(*args, const l2_flood_trace_t *);
  return format(std::move(s), "l2-flood: from %U, bd_index %u, %u copies", format_vnet_sw_if_index_name,
                vnet_get_main(), t->rx_sw_if_index, t->bd_index, t->n_copies);
}

// Collects copies and drops for the whole frame, then enqueues each group in one call. A received
// buffer ends up either dropped or handed over to vlib_buffer_clone.
static uword l2_flood_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  // One set per thread, kept between calls so their memory is reused; out and drops must therefore
  // be cleared on entry. out can grow beyond n: 4 frames to 3 targets each give 12.
  static thread_local std::vector<u32> out, drops, targets, copies;
  out.clear();
  drops.clear();
  u64 n_flooded = 0, n_short = 0;
  for (u32 i = 0; i < n; i++) {
    u32 bi = from[i];
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    u32 rx = vnet_buffer(b)->sw_if_index[VLIB_RX];
    u8 shg = vnet_buffer(b)->l2.shg;
    u32 bd_index = vnet_buffer(b)->l2.bd_index;
    l2_bridge_domain_t *bd = l2_bd_get(bd_index);
    targets.clear();
    // With a receive port in group 1 and other members in groups 1, 0 and 2, just the last two get
    // a copy. From group 0 all three do, as 0 filters nothing.
    if (bd)
      for (const l2_bd_member_t &m : bd->members)
        if (m.sw_if_index != rx && !(shg && m.shg == shg) &&
            vnet_sw_interface_is_admin_up(vnm, m.sw_if_index))
          targets.push_back(m.sw_if_index);
    // Recorded before cloning, so n_copies is the number of targets and not of copies made.
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      auto *t = (l2_flood_trace_t *)vlib_add_trace(vm, node, b, sizeof(l2_flood_trace_t));
      t->rx_sw_if_index = rx;
      t->bd_index = bd_index;
      t->n_copies = (u32)targets.size();
    }
    if (targets.empty()) {
      b->error = vlib_node_error(node, bd ? L2_FLOOD_ERROR_NO_MEMBERS : L2_FLOOD_ERROR_NO_BD);
      drops.push_back(bi);
      continue;
    }
    copies.resize(targets.size());
    u32 n_copies = vlib_buffer_clone(
        vm, bi, copies.data(), (u16)clib_min(targets.size(), (size_t)65535), L2_FLOOD_HEAD_BYTES);
    // With no copy made the original is still owned here and has to be dropped; otherwise it must
    // not be touched again.
    if (n_copies == 0) {
      b->error = vlib_node_error(node, L2_FLOOD_ERROR_NO_BUFFERS);
      drops.push_back(bi);
      continue;
    }
    // 5 targets and 3 copies add 2. Copies and targets are paired by position, so the members last
    // in the list go without.
    n_short += targets.size() - n_copies;
    for (u32 c = 0; c < n_copies; c++) {
      vlib_buffer_t *cb = vlib_get_buffer(vm, copies[c]);
      vnet_buffer(cb)->sw_if_index[VLIB_TX] = targets[c];
      out.push_back(copies[c]);
    }
    n_flooded++;
  }
  if (!out.empty())
    vlib_buffer_enqueue_to_single_next(vm, node, out.data(), L2_FLOOD_NEXT_OUTPUT, (u32)out.size());
  if (!drops.empty())
    vlib_buffer_enqueue_to_single_next(vm, node, drops.data(), L2_FLOOD_NEXT_DROP,
                                       (u32)drops.size());
  // Counts frames, not copies: one frame sent to 3 members adds 1.
  if (n_flooded)
    vlib_node_increment_counter(vm, node->node_index, L2_FLOOD_ERROR_FLOODED, n_flooded);
  if (n_short)
    vlib_node_increment_counter(vm, node->node_index, L2_FLOOD_ERROR_NO_BUFFERS, n_short);
  return n;
}

VLIB_REGISTER_NODE(l2_flood_node) = {
    .function = l2_flood_node_fn,
    .name = "l2-flood",
    .vector_size = sizeof(u32),
    .format_buffer = format_ethernet_header_with_length,
    .format_trace = format_l2_flood_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = L2_FLOOD_N_ERROR,
    .error_strings = l2_flood_error_strings,
    .next_nodes = {"error-drop", "l2-output"},
};

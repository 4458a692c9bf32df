// l2-output: the last L2 step. Applies split horizon to bridged unicast
// and hands frames (sw_if_index[VLIB_TX] set) to interface-output, which
// sends them to the interface's output node.
#include "host/vlib/vlib.h"
#include "host/vnet/l2/l2_priv.h"

// Expanded twice, into the enum and into the string table, so a code and its text keep the same
// index. Order matters: SHG_DROP is counter 1, which the split horizon test reads by number.
#define foreach_l2_output_error \
  _(NONE, "no error")           \
  _(SHG_DROP, "split horizon drop")

enum l2_output_error_t {
#define _(f, s) L2_OUTPUT_ERROR_##f,
  foreach_l2_output_error
#undef _
      L2_OUTPUT_N_ERROR,
};

static const char *const l2_output_error_strings[] = {
#define _(f, s) s,
    foreach_l2_output_error
#undef _
};

// Indexes into next_nodes of the registration below, so both lists must keep the same order.
enum { L2_OUTPUT_NEXT_DROP, L2_OUTPUT_NEXT_INTERFACE_OUTPUT };

struct l2_output_trace_t {
  u32 sw_if_index;
  u8 src[6], dst[6];
};

static std::string format_l2_output_trace(std::string s, va_list *args) {
  // The first two arguments go unused but must be consumed, in this order, to reach the trace
  // record.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const l2_output_trace_t *t = va_arg(*args, const l2_output_trace_t *);
  return format(std::move(s), "l2-output: %U src %U dst %U", format_vnet_sw_if_index_name,
                vnet_get_main(), t->sw_if_index, format_mac_address, t->src,
                format_mac_address, t->dst);
}

static u16 l2_output_one(vlib_node_runtime_t *node, vlib_buffer_t *b) {
  u8 in_shg = vnet_buffer(b)->l2.shg;
  // Group 0 means no split horizon. From group 1, a bridged output in group 1 drops the frame,
  // while one in group 0 or 2 passes.
  if (in_shg) {
    l2_input_config_t *out = l2_input_config(vnet_buffer(b)->sw_if_index[VLIB_TX]);
    // An output with no config or not in bridge mode passes, whatever its group.
    if (out && out->mode == MODE_L2_BRIDGE && out->shg == in_shg) {
      b->error = vlib_node_error(node, L2_OUTPUT_ERROR_SHG_DROP);
      return L2_OUTPUT_NEXT_DROP;
    }
  }
  return L2_OUTPUT_NEXT_INTERFACE_OUTPUT;
}

static uword l2_output_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];
  u16 nexts[VLIB_FRAME_SIZE];
  vlib_get_buffers(vm, from, bufs, n);
  for (u32 i = 0; i < n; i++) {
    // The bound keeps the look-ahead inside the filled part of bufs: with n = 6, only i = 0 and 1
    // prefetch.
    if (i + 4 < n) CLIB_PREFETCH(bufs[i + 4], CLIB_CACHE_LINE_BYTES, LOAD);
    vlib_buffer_t *b = bufs[i];
    nexts[i] = l2_output_one(node, b);
    // Runs after the decision, so dropped frames are traced too.
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      auto *t = (l2_output_trace_t *)vlib_add_trace(vm, node, b, sizeof(l2_output_trace_t));
      const ethernet_header_t *e = (const ethernet_header_t *)vlib_buffer_get_current(b);
      t->sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_TX];
      memcpy(t->src, e->src_address, 6);
      memcpy(t->dst, e->dst_address, 6);
    }
  }
  vlib_buffer_enqueue_to_next(vm, node, from, nexts, n);
  return n;
}

VLIB_REGISTER_NODE(l2_output_node) = {
    .function = l2_output_node_fn,
    .name = "l2-output",
    .vector_size = sizeof(u32),
    .format_buffer = format_ethernet_header_with_length,
    .format_trace = format_l2_output_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = L2_OUTPUT_N_ERROR,
    .error_strings = l2_output_error_strings,
    .next_nodes = {"error-drop", "interface-output"},
};

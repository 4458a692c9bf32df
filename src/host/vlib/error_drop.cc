// error-drop: the end of every dropped buffer. Counts it under the error it
// carries (error 0: under this node's own "drops") and frees it.
#include "host/vlib/main_priv.h"

static const char *const error_drop_error_strings[] = {"drops"};

static uword error_drop_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  return vlib_error_drop_frame(vm, node, frame);
}

VLIB_REGISTER_NODE(vlib_error_drop_node) = {
    .function = error_drop_node_fn,
    .name = "error-drop",
    .vector_size = sizeof(u32),
    .format_trace = format_vlib_error_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = ARRAY_LEN(error_drop_error_strings),
    .error_strings = error_drop_error_strings,
};

// error-punt: buffers the dataplane hands to the control plane. This host
// has no punt path, so they are counted under their error and freed.
#include "host/vlib/main_priv.h"

static const char *const error_punt_error_strings[] = {"punts"};

static uword error_punt_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  return vlib_error_drop_frame(vm, node, frame);
}

VLIB_REGISTER_NODE(vlib_error_punt_node) = {
    .function = error_punt_node_fn,
    .name = "error-punt",
    .vector_size = sizeof(u32),
    .format_trace = format_vlib_error_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = ARRAY_LEN(error_punt_error_strings),
    .error_strings = error_punt_error_strings,
};

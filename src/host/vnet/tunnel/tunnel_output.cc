// tunnel-output: the L3 output node tunnel interfaces choose; their output
// node (set on the hardware interface) does the encapsulation, so this node
// only passes packets on to interface-output.
#include "host/vlib/vlib.h"
#include "host/vnet/interface/interface.h"

static uword tunnel_output_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                   vlib_frame_t *frame) {
  vlib_buffer_enqueue_to_single_next(vm, node, vlib_frame_vector_args(frame), 1, frame->n_vectors);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(tunnel_output_node) = {
    .function = tunnel_output_node_fn,
    .name = "tunnel-output",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
    .next_nodes = {"error-drop", "interface-output"},
};

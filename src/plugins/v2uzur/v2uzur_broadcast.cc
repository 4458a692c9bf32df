// v2uzur_broadcast-handler: floods group-addressed frames to the peers of
// their VLAN. Placeholder until the replication lands: drops what it gets.
#include "plugins/v2uzur/v2uzur.h"

static uword v2uzur_broadcast_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                      vlib_frame_t *frame) {
  vlib_buffer_enqueue_to_single_next(vm, node, vlib_frame_vector_args(frame),
                                     V2UZUR_BROADCAST_NODE_NEXT_DROP, frame->n_vectors);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(v2uzur_broadcast_node) = {
    .function = v2uzur_broadcast_node_fn,
    .name = "v2uzur_broadcast-handler",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
    .next_nodes = {"error-drop", "ip4-lookup", "ethernet-input"},
};

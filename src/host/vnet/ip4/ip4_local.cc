// ip4-local: IPv4 packets addressed to this host, handed by protocol to the
// node registered with ip4_register_protocol (current data stays at the
// IPv4 header). Fragments of a protocol someone takes go to
// ip4-local-reassembly, which sends their datagram back here once whole.
#include "host/vlib/trace.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ip4/ip4.h"

// Protocols registered later take the slots after these.
enum ip4_local_next_t : u16 {
  IP4_LOCAL_NEXT_DROP,
  IP4_LOCAL_NEXT_REASSEMBLY,
  IP4_LOCAL_N_NEXT,
};

static const char *const ip4_local_error_strings[] = {
#define _(f, s) s,
    foreach_ip4_local_error
#undef _
};

static uword ip4_local_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  return vlib_node_foreach_buffer<VLIB_NODE_PREFETCH_NONE>(
      vm, node, frame,
      [&](vlib_buffer_t *b) {
        ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);
        u32 next = ip4_main.local_next_by_ip_protocol[ip->protocol];
        if (PREDICT_FALSE(next == 0))
          b->error = vlib_node_error(node, IP4_LOCAL_ERROR_UNKNOWN_PROTOCOL);
        else if (PREDICT_FALSE(ip4_is_fragment(ip)))
          next = IP4_LOCAL_NEXT_REASSEMBLY;
        vnet_buffer(b)->l3_hdr_offset = b->current_data;
        b->flags |= VNET_BUFFER_F_L3_HDR_OFFSET_VALID;
        return (u16)next;
      },
      [&](vlib_buffer_t *b, u16 next) {
        ip4_add_trace(vm, node, b, vnet_buffer(b)->ip.fib_index, ~0u, next);
      });
}

VLIB_REGISTER_NODE(ip4_local_node) = {
    .function = ip4_local_node_fn,
    .name = "ip4-local",
    .vector_size = sizeof(u32),
    .format_buffer = format_ip4_header,
    .format_trace = format_ip4_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = IP4_LOCAL_N_ERROR,
    .error_strings = ip4_local_error_strings,
    .n_next_nodes = IP4_LOCAL_N_NEXT,
    .next_nodes = {"error-drop", "ip4-local-reassembly"},
};

// ip4-lookup: longest-prefix match of the destination in the FIB named by
// vnet_buffer (b)->sw_if_index[VLIB_TX] (a FIB index) when it is not ~0, else
// in the receive interface's FIB. Local addresses go to ip4-local, resolved
// neighbours to ip4-rewrite with ip.adj_index[VLIB_TX] set, destinations on
// a connected subnet whose neighbour is unknown to ip4-arp.
#include "host/vlib/trace.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/buffer.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/ip4/ip4.h"

enum ip4_lookup_next_t : u16 {
  IP4_LOOKUP_NEXT_DROP,
  IP4_LOOKUP_NEXT_LOCAL,
  IP4_LOOKUP_NEXT_REWRITE,
  IP4_LOOKUP_NEXT_ARP,
  IP4_LOOKUP_N_NEXT,
};

static const char *const ip4_lookup_error_strings[] = {
#define _(f, s) s,
    foreach_ip4_lookup_error
#undef _
};

static u16 ip4_lookup_one(vlib_buffer_t *b, u32 *fib_index_out, vlib_error_t *error,
                          vlib_node_runtime_t *node) {
  u32 tx = vnet_buffer(b)->sw_if_index[VLIB_TX];
  u32 fib_index =
      tx != ~0u ? tx
                : ip4_fib_table_get_index_for_sw_if_index(vnet_buffer(b)->sw_if_index[VLIB_RX]);
  *fib_index_out = fib_index;
  if (PREDICT_FALSE(b->current_length < sizeof(ip4_header_t))) {
    *error = vlib_node_error(node, IP4_LOOKUP_ERROR_TRUNCATED);
    return IP4_LOOKUP_NEXT_DROP;
  }
  if (PREDICT_FALSE(!ip4_fib_index_is_valid(fib_index))) {
    *error = vlib_node_error(node, IP4_LOOKUP_ERROR_INVALID_FIB);
    return IP4_LOOKUP_NEXT_DROP;
  }
  ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);
  vnet_buffer(b)->ip.fib_index = fib_index;
  if (PREDICT_FALSE(ip->dst_address.as_u32 == 0xffffffffu)) return IP4_LOOKUP_NEXT_LOCAL;
  const ip4_fib_result_t *r = ip4_fib_lookup(fib_index, &ip->dst_address);
  if (PREDICT_FALSE(!r)) {
    *error = vlib_node_error(node, IP4_LOOKUP_ERROR_NO_ROUTE);
    return IP4_LOOKUP_NEXT_DROP;
  }
  switch (r->type) {
    case IP4_FIB_RESULT_LOCAL:
      return IP4_LOOKUP_NEXT_LOCAL;
    case IP4_FIB_RESULT_ADJ:
      vnet_buffer(b)->ip.adj_index[VLIB_TX] = r->adj_index;
      return IP4_LOOKUP_NEXT_REWRITE;
    case IP4_FIB_RESULT_GLEAN:
      // No adjacency yet: ip4-arp asks for the destination on this interface.
      vnet_buffer(b)->ip.adj_index[VLIB_TX] = ADJ_INDEX_INVALID;
      vnet_buffer(b)->sw_if_index[VLIB_TX] = r->sw_if_index;
      return IP4_LOOKUP_NEXT_ARP;
    default:
      *error = vlib_node_error(node, IP4_LOOKUP_ERROR_DROP_ROUTE);
      return IP4_LOOKUP_NEXT_DROP;
  }
}

static uword ip4_lookup_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 fib_index = ~0u;  // of the buffer one() just looked up, for its trace
  return vlib_node_foreach_buffer<VLIB_NODE_PREFETCH_LOAD>(
      vm, node, frame,
      [&](vlib_buffer_t *b) { return ip4_lookup_one(b, &fib_index, &b->error, node); },
      [&](vlib_buffer_t *b, u16 next) {
        ip4_add_trace(
            vm, node, b, fib_index,
            next == IP4_LOOKUP_NEXT_REWRITE ? vnet_buffer(b)->ip.adj_index[VLIB_TX] : ~0u, next);
      });
}

VLIB_REGISTER_NODE(ip4_lookup_node) = {
    .function = ip4_lookup_node_fn,
    .name = "ip4-lookup",
    .vector_size = sizeof(u32),
    .format_buffer = format_ip4_header,
    .format_trace = format_ip4_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = IP4_LOOKUP_N_ERROR,
    .error_strings = ip4_lookup_error_strings,
    .n_next_nodes = IP4_LOOKUP_N_NEXT,
    .next_nodes = {"error-drop", "ip4-local", "ip4-rewrite", "ip4-arp"},
};

// ip4-arp: packets whose next hop has no MAC yet. Sends a broadcast ARP
// request for the next hop (at most one per second per next hop and thread)
// out of the output interface and holds the packet until the answer comes
// (a few per next hop, see ip4_arp_hold); the rest are dropped. The next hop is the
// adjacency's (ip.adj_index[VLIB_TX]) or, for a destination on a connected
// subnet without adjacency, the packet's destination on
// sw_if_index[VLIB_TX].
#include "host/vlib/trace.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/arp/arp.h"
#include "host/vnet/buffer.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"

enum ip4_arp_next_t : u16 {
  IP4_ARP_NEXT_DROP,
  IP4_ARP_NEXT_INTERFACE_OUTPUT,
  IP4_ARP_N_NEXT,
};

static const char *const ip4_arp_error_strings[] = {
#define _(f, s) s,
    foreach_ip4_arp_error
#undef _
};

static uword ip4_arp_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  u32 requests[VLIB_FRAME_SIZE];
  u32 drops[VLIB_FRAME_SIZE];
  u32 n_requests = 0, n_drops = 0;
  u64 n_throttled = 0, n_held = 0;
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    ip4_arp_error_t error = IP4_ARP_ERROR_PENDING;
    u32 sw_if_index;
    ip4_address_t target;
    ip_adjacency_t *adj = adj_get(vnet_buffer(b)->ip.adj_index[VLIB_TX]);
    if (adj) {
      sw_if_index = adj->sw_if_index;
      target = adj->nh.ip4;
    } else {
      sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_TX];
      target = ((ip4_header_t *)vlib_buffer_get_current(b))->dst_address;
    }
    const ip4_address_t *src = nullptr;
    if ((adj && adj->dead) || !vnet_sw_interface_is_valid(vnm, sw_if_index))
      error = IP4_ARP_ERROR_INTERFACE_GONE;
    else if (!(src = ip4_interface_address_matching_destination(sw_if_index, &target)))
      error = IP4_ARP_ERROR_NO_SOURCE_ADDRESS;
    else if (!ip4_arp_request_allowed(vm, sw_if_index, &target))
      n_throttled++;
    else {
      u32 rbi = ip4_arp_build_request(vm, sw_if_index, src, &target);
      if (rbi == ~0u)
        error = IP4_ARP_ERROR_NO_BUFFERS;
      else
        requests[n_requests++] = rbi;
    }
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED))
      ip4_add_trace(vm, node, b, ~0u, vnet_buffer(b)->ip.adj_index[VLIB_TX], IP4_ARP_NEXT_DROP);
    if (error == IP4_ARP_ERROR_PENDING && ip4_arp_hold(vm, sw_if_index, &target, from[i])) {
      n_held++;
      continue;
    }
    b->error = vlib_node_error(node, error);
    drops[n_drops++] = from[i];
  }
  if (n_drops) vlib_buffer_enqueue_to_single_next(vm, node, drops, IP4_ARP_NEXT_DROP, n_drops);
  if (n_held) vlib_node_increment_counter(vm, node->node_index, IP4_ARP_ERROR_HELD, n_held);
  if (n_requests) {
    vlib_buffer_enqueue_to_single_next(vm, node, requests, IP4_ARP_NEXT_INTERFACE_OUTPUT,
                                       n_requests);
    vlib_node_increment_counter(vm, node->node_index, IP4_ARP_ERROR_REQUESTS_SENT, n_requests);
  }
  if (n_throttled)
    vlib_node_increment_counter(vm, node->node_index, IP4_ARP_ERROR_REQUESTS_THROTTLED,
                                n_throttled);
  return n;
}

VLIB_REGISTER_NODE(ip4_arp_node) = {
    .function = ip4_arp_node_fn,
    .name = "ip4-arp",
    .vector_size = sizeof(u32),
    .format_trace = format_ip4_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = IP4_ARP_N_ERROR,
    .error_strings = ip4_arp_error_strings,
    .n_next_nodes = IP4_ARP_N_NEXT,
    .next_nodes = {"error-drop", "interface-output"},
};

// ip4-icmp-input: ICMP for this host. Echo requests to one of its addresses
// are turned around in place into echo replies and sent back through
// ip4-lookup; everything else is counted and dropped.
#include "host/vlib/trace.h"
#include "host/vnet/buffer.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_priv.h"

enum ip4_icmp_next_t : u16 {
  IP4_ICMP_NEXT_DROP,
  IP4_ICMP_NEXT_LOOKUP,
  IP4_ICMP_N_NEXT,
};

static const char *const ip4_icmp_error_strings[] = {
#define _(f, s) s,
    foreach_ip4_icmp_error
#undef _
};

static u16 ip4_icmp_one(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b) {
  ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);
  u32 header_bytes = ip4_header_bytes(ip);
  u32 total = clib_net_to_host_u16(ip->length);
  // ip4-input guarantees the header and the total length; the ICMP header
  // itself must be in the first segment to be rewritten there.
  if (PREDICT_FALSE(total < header_bytes + 8 || b->current_length < header_bytes + 8)) {
    b->error = vlib_node_error(node, IP4_ICMP_ERROR_TRUNCATED);
    return IP4_ICMP_NEXT_DROP;
  }
  icmp46_header_t *icmp = (icmp46_header_t *)((u8 *)ip + header_bytes);
  if (icmp->type != ICMP4_echo_request || icmp->code != 0) {
    b->error = vlib_node_error(node, IP4_ICMP_ERROR_UNHANDLED_TYPE);
    return IP4_ICMP_NEXT_DROP;
  }
  ip_csum_t sum;
  if (!ip4_buffer_chain_checksum(vm, b, header_bytes, total - header_bytes, &sum)) {
    b->error = vlib_node_error(node, IP4_ICMP_ERROR_TRUNCATED);
    return IP4_ICMP_NEXT_DROP;
  }
  if (ip_csum_fold(sum) != 0xffff) {
    b->error = vlib_node_error(node, IP4_ICMP_ERROR_BAD_CHECKSUM);
    return IP4_ICMP_NEXT_DROP;
  }
  u32 rx = vnet_buffer(b)->sw_if_index[VLIB_RX];
  // ip4-local delivers the host's own addresses and the limited broadcast.
  if (ip->dst_address.as_u32 == 0xffffffffu || ip4_address_is_multicast(&ip->dst_address)) {
    b->error = vlib_node_error(node, IP4_ICMP_ERROR_NOT_UNICAST);
    return IP4_ICMP_NEXT_DROP;
  }

  // The reply: type 0, checksum updated for that one byte.
  sum = icmp->checksum;
  sum = ip_csum_update(sum, (u8)ICMP4_echo_request, (u8)ICMP4_echo_reply, icmp46_header_t, type);
  icmp->type = ICMP4_echo_reply;
  icmp->checksum = ip_csum_fold(sum);

  ip4_address_t src = ip->src_address;
  ip->src_address = ip->dst_address;
  ip->dst_address = src;
  ip->ttl = ip4_main.host_config_ttl;
  ip->flags_and_fragment_offset = 0;
  ip->checksum = ip4_header_checksum(ip);

  vnet_buffer(b)->sw_if_index[VLIB_TX] = ip4_fib_table_get_index_for_sw_if_index(rx);
  b->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED;
  vlib_node_increment_counter(vm, node->node_index, IP4_ICMP_ERROR_ECHO_REPLIES_SENT, 1);
  return IP4_ICMP_NEXT_LOOKUP;
}

static uword ip4_icmp_input_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                    vlib_frame_t *frame) {
  return vlib_node_foreach_buffer<VLIB_NODE_PREFETCH_NONE>(
      vm, node, frame, [&](vlib_buffer_t *b) { return ip4_icmp_one(vm, node, b); },
      [&](vlib_buffer_t *b, u16 next) { ip4_add_trace(vm, node, b, ~0u, ~0u, next); });
}

VLIB_REGISTER_NODE(ip4_icmp_input_node) = {
    .function = ip4_icmp_input_node_fn,
    .name = "ip4-icmp-input",
    .vector_size = sizeof(u32),
    .format_buffer = format_ip4_header,
    .format_trace = format_ip4_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = IP4_ICMP_N_ERROR,
    .error_strings = ip4_icmp_error_strings,
    .n_next_nodes = IP4_ICMP_N_NEXT,
    .next_nodes = {"error-drop", "ip4-lookup"},
};

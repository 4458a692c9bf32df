// The receive side of the packet path: GRE protocol registration and
// formatting, the receive node's trace record and reasons, the handoff
// node's thread choice, and the packet-generator GRE header.
#pragma once

#include "host/infra/format.h"
#include "host/vnet/ip4/ip4_packet.h"
#include "plugins/v2uzur/v2uzur.h"

// Bytes of a GRE header with these flags (host order): the 4 fixed bytes and
// one word each for the checksum (also present with routing), key and
// sequence number. Routing entries, which follow, are not counted.
always_inline u32 v2uzur_gre_header_bytes(u16 flags_and_version) {
  u32 n = sizeof(gre_header_t);
  if (flags_and_version & (GRE_FLAGS_CHECKSUM | GRE_FLAGS_ROUTING)) n += 4;
  if (flags_and_version & GRE_FLAGS_KEY) n += 4;
  if (flags_and_version & GRE_FLAGS_SEQUENCE) n += 4;
  return n;
}
// Flag bits that the receive node cannot honour: routing, strict source
// route, recursion control and the reserved bits.
#define GRE_FLAGS_UNSUPPORTED 0x4ff8

clib_error_t *gre_input_init(vlib_main_t *vm);
void gre_register_input_protocol(vlib_main_t *vm, gre_protocol_t protocol, u32 node_index,
                                 gre_tunnel_type_t tunnel_type);
format_function_t format_gre_protocol;            // (u32 protocol, host order)
format_function_t format_gre_header_with_length;  // (gre_header_t *h, u32 max_header_bytes)
format_function_t format_gre_header;              // (gre_header_t *h)
unformat_function_t unformat_pg_gre_header;       // (pg_stream_t *s)

// Drop reasons of the receive node after the six shared counters.
#define foreach_v2uzur_decap_error              \
  _(SHORT, "packet too short")                  \
  _(BAD_OUTER_IP4, "bad outer IPv4 header")     \
  _(OUTER_FRAGMENT, "outer IPv4 fragment")      \
  _(GRE_FLAGS, "unsupported GRE flags")         \
  _(BAD_GRE_CHECKSUM, "bad GRE checksum")       \
  _(BAD_SOURCE_MAC, "group or zero source MAC") \
  _(NOT_ADMITTED, "peer not admitted")          \
  _(PEER_TABLE_FULL, "peer table full")

enum v2uzur_decap_error_t : u16 {
  V2UZUR_DECAP_ERROR_FIRST = GRE_N_ERROR - 1,
#define _(sym, str) V2UZUR_DECAP_ERROR_##sym,
  foreach_v2uzur_decap_error
#undef _
      V2UZUR_DECAP_N_ERROR,
};

enum : u8 {
  TRACE_NEXT_NODE_TYPE_ETHERNET = 0,
  TRACE_NEXT_NODE_TYPE_BROADCAST = 1,
  TRACE_NEXT_NODE_TYPE_EASTWEST = 2,
};

struct v2uzur_decap_trace_t {
  bool authorized;
  u32 length;
  ip4_address_t src;
  ip4_address_t dst;
  u8 client_mac[6];
  u8 dest_mac[6];
  u32 sw_if_index_rx;
  u16 vlan_tag;
  u8 next_node_type;
  mss_clamp_report_t mss_clamp_report;
  bool peer_table_full;  // not authorized: admitted, but no room for the peer
};
// (vlib_main_t *vm, vlib_node_t *node, v2uzur_decap_trace_t *t)
format_function_t format_v2uzur_rx_trace;

// The handoff node's frame queue towards the receive node, ~0 before init.
extern u32 v2uzur_handoff_fq_index;
clib_error_t *v2uzur_handoff_init(vlib_main_t *vm);
// The thread for an outer packet (current data at its IPv4 header): a worker
// 1..n_workers chosen by the inner flow after GRE's optional words, or
// current_thread when the first segment is too short to hash, the GRE
// version or flags are ones the receive node refuses, or there are no workers.
u16 v2uzur_handoff_pick_thread(vlib_buffer_t *b, u16 n_workers, u16 current_thread);
// x % d for any 32-bit x, with m = v2uzur_handoff_mod_multiplier(d) for
// d >= 1: the remainder from two multiplications instead of a division.
always_inline u64 v2uzur_handoff_mod_multiplier(u32 d) {
  return ~0ULL / d + 1;
}
always_inline u32 v2uzur_handoff_mod(u32 x, u64 m, u32 d) {
  return (u32)(((unsigned __int128)(m * x) * d) >> 64);
}

#define foreach_v2uzur_handoff_error    \
  _(CONGESTION_DROP, "congestion drop") \
  _(SAME_WORKER, "same worker")         \
  _(DO_HANDOFF, "do handoff")

enum v2uzur_handoff_error_t : u16 {
#define _(sym, str) V2UZUR_HANDOFF_ERROR_##sym,
  foreach_v2uzur_handoff_error
#undef _
      V2UZUR_HANDOFF_N_ERROR,
};

struct v2uzur_handoff_trace_t {
  u32 next_worker_index;
  u32 sw_if_index;
};
format_function_t format_v2uzur_handoff_trace;

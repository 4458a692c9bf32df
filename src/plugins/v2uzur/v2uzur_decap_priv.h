// v2uzur4-input's own declarations: its next nodes, its drop reasons after
// the shared GRE counters, and its trace record.
#pragma once

#include "host/infra/format.h"
#include "host/vnet/ip4/ip4_packet.h"
#include "plugins/v2uzur/v2uzur.h"

enum v2uzur_decap_next_t : u16 {
  V2UZUR_DECAP_NEXT_PUNT,
  V2UZUR_DECAP_NEXT_DROP,
  V2UZUR_DECAP_NEXT_ETHERNET_OUTPUT,
  V2UZUR_DECAP_NEXT_IP4_INPUT,
  V2UZUR_DECAP_NEXT_BROADCAST,
  V2UZUR_DECAP_NEXT_EASTWEST_XMIT_GRE,
  V2UZUR_DECAP_N_NEXT,
};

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

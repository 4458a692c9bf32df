// v2uzur_broadcast-handler's own declarations: its next nodes, counters and
// trace record.
#pragma once

#include "plugins/v2uzur/v2uzur.h"

enum v2uzur_broadcast_next_t : u16 {
  V2UZUR_BROADCAST_NODE_NEXT_DROP,
  V2UZUR_BROADCAST_NODE_NEXT_IP4_LOOKUP,
  V2UZUR_BROADCAST_NODE_NEXT_ETHERNET_OUTPUT,
  // Copies with the outer header and the peer's adjacency, as unicast
  // frames leave: no route lookup per copy.
  V2UZUR_BROADCAST_NODE_NEXT_IP4_REWRITE,
  V2UZUR_BROADCAST_NODES,
};

struct v2uzur_broadcast_trace_t {
  u32 sw_if_index_rx;
};

// (vlib_main_t *, vlib_node_t *, const v2uzur_broadcast_trace_t *)
format_function_t format_v2uzur_bcast_trace;

// Counters of the broadcast node: every drop carries one of these as its
// reason (error-drop counts it); PROCESSED and the two "not reached" ones
// are counted by the node itself.
#define foreach_v2uzur_broadcast_error                                     \
  _(PROCESSED, "V2uZUR Broadcast packets processed")                      \
  _(NO_HEADROOM, "V2uZUR Broadcast frames without room for the outer header") \
  _(NO_COPY, "V2uZUR Broadcast frames dropped: no copy could be made")   \
  _(TOO_LONG, "V2uZUR Broadcast frames too long for IPv4")                \
  _(OFFLOAD, "V2uZUR Broadcast frames with checksum offloads that cannot be completed") \
  _(NO_TUNNEL, "V2uZUR Broadcast host copies dropped: no tunnel")         \
  _(NO_ADJACENCY, "V2uZUR Broadcast copies dropped: no adjacency towards the peer") \
  _(NO_PEERS, "V2uZUR Broadcast frames from the host dropped: no peers on their VLAN") \
  _(BAD_ORIGIN, "V2uZUR Broadcast frames dropped: unknown origin")      \
  _(TOO_SHORT, "V2uZUR Broadcast frames dropped: shorter than an Ethernet header") \
  _(NO_DATABASE, "V2uZUR Broadcast frames dropped: no client database") \
  _(UNREACHED_LIMIT, "V2uZUR Broadcast peers not reached: flood limit")  \
  _(UNREACHED_NO_BUFFERS, "V2uZUR Broadcast peers not reached: no buffers")

enum v2uzur_broadcast_error_t : u16 {
#define _(sym, str) V2UZUR_BROADCAST_ERROR_##sym,
  foreach_v2uzur_broadcast_error
#undef _
      V2UZUR_BROADCAST_N_ERROR,
};

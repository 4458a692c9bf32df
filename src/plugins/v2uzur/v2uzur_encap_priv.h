// v2uzur-encap's own declarations: its next nodes, drop reasons after the
// shared GRE counters and trace record, and the hold node beside it.
#pragma once

#include "plugins/v2uzur/v2uzur.h"

enum v2uzur_encap_next_t : u16 {
  V2UZUR_ENCAP_NEXT_DROP,
  V2UZUR_ENCAP_NEXT_IP4_FRAG,
  V2UZUR_ENCAP_NEXT_BROADCAST,
  V2UZUR_ENCAP_NODES,
};

// Drop reasons of the encapsulation node after the six shared counters.
#define foreach_v2uzur_encap_error                   \
  _(TOO_SHORT, "frame too short for Ethernet")       \
  _(NO_CLIENT, "no client for the destination")      \
  _(NO_PEER, "destination client without peer")      \
  _(NO_ADJACENCY, "no adjacency towards the peer")   \
  _(NO_HEADROOM, "no headroom for the outer header") \
  _(TOO_LONG, "too long for IPv4")                   \
  _(OFFLOAD, "checksum offload that cannot be completed")

enum v2uzur_encap_error_t : u16 {
  V2UZUR_ENCAP_ERROR_FIRST = GRE_N_ERROR - 1,
#define _(sym, str) V2UZUR_ENCAP_ERROR_##sym,
  foreach_v2uzur_encap_error
#undef _
      V2UZUR_ENCAP_N_ERROR,
};

#define V2UZUR_ENCAP_TRACE_MSG_BYTES 1024
struct v2uzur_encap_trace_t {
  u32 sw_if_index_rx;
  char msg[V2UZUR_ENCAP_TRACE_MSG_BYTES];  // NUL-terminated, empty: none
  mss_clamp_report_t mss_clamp_report;
};

// (vlib_main_t *, vlib_node_t *, const v2uzur_encap_trace_t *)
format_function_t format_v2uzur_encap_trace;

// Frames towards a client that is not learned yet are held, per thread, at
// most this many and this long (seconds), and sent once it is learned.
#define V2UZUR_ENCAP_HOLD_PER_THREAD 128
#define V2UZUR_ENCAP_HOLD_TIME 0.005
// The calling thread keeps the buffer for v2uzur-encap-hold; false (the
// caller still owns it) when the thread's hold is full.
bool v2uzur_encap_hold(vlib_main_t *vm, u32 bi);
// Frames a thread holds now.
u32 v2uzur_encap_n_held(u32 thread_index);

// Counters of v2uzur-encap-hold.
#define foreach_v2uzur_encap_hold_error                         \
  _(HELD, "frames held for a client being learned")            \
  _(SENT, "held frames sent once their client was learned")    \
  _(EXPIRED, "held frames dropped: no client learned in time") \
  _(FULL, "frames for an unknown client not held: hold full")

enum v2uzur_encap_hold_error_t : u16 {
#define _(sym, str) V2UZUR_ENCAP_HOLD_ERROR_##sym,
  foreach_v2uzur_encap_hold_error
#undef _
      V2UZUR_ENCAP_HOLD_N_ERROR,
};

// v2uzur4-input-handoff's own declarations: its frame queue, thread choice,
// counters and trace record.
#pragma once

#include "plugins/v2uzur/v2uzur.h"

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

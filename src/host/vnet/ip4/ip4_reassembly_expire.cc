// ip4-reassembly-expire: gives up the datagrams whose fragments stopped
// coming on a thread that receives no more fragments (a busy thread expires
// its own table in ip4-local-reassembly). The main thread's table is
// expired here directly; a worker's under the barrier, taken only when that
// worker holds a datagram past its deadline.
#include "host/vlib/process.h"
#include "host/vlib/threads.h"
#include "host/vnet/ip4/ip4_priv.h"
#include "host/vnet/ip4/ip4_reass_priv.h"

// How often the tables are looked at: a datagram lives at most this much
// past its deadline on an idle thread.
#define IP4_REASS_EXPIRE_PERIOD 0.1

static uword ip4_reassembly_expire_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *) {
  std::vector<ip4_reass_drop_t> drops;
  for (;;) {
    vlib_process_wait_for_event_or_clock(vm, IP4_REASS_EXPIRE_PERIOD);
    vlib_process_get_events(vm, nullptr);
    f64 now = vlib_time_now(vm);
    bool workers_due = false;
    for (u32 i = 0; ip4_reass_table_t *t = ip4_reass_table(i); i++) {
      if (t->next_deadline.load(std::memory_order_acquire) > now) continue;
      if (i == 0)
        ip4_reass_expire(vm, t, now, &drops);
      else
        workers_due = true;
    }
    if (workers_due) {
      vlib_worker_barrier_guard_t barrier(vm);
      for (u32 i = 1; ip4_reass_table_t *t = ip4_reass_table(i); i++)
        ip4_reass_expire(vm, t, now, &drops);
    }
    ip4_reass_free_drops(vm, &drops);
  }
  return 0;
}

VLIB_REGISTER_NODE(ip4_reassembly_expire_node) = {
    .function = ip4_reassembly_expire_fn,
    .name = "ip4-reassembly-expire",
    .type = VLIB_NODE_TYPE_PROCESS,
};

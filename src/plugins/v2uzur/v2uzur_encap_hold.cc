// v2uzur-encap-hold: frames from the host towards a client that is not
// known yet. The answer to a new client's first frame (a DHCP offer, a
// SYN-ACK) usually comes back before the event process has learned the
// client; v2uzur-encap keeps such frames here, a bounded number per thread,
// and this input node sends them back to v2uzur-encap once the client
// exists, or drops them after V2UZUR_ENCAP_HOLD_TIME. Nothing is flooded.
//
// Each thread's hold is its own: filled by v2uzur-encap and emptied by this
// node on the same thread, so no locks. The node looks at its frames again
// only when the client table has gained clients or the oldest has expired.
#include <cstring>

#include "host/vlib/host.h"
#include "host/vlib/init.h"
#include "host/vlib/main.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_encap_priv.h"

namespace {

enum v2uzur_encap_hold_next_t : u16 {
  V2UZUR_ENCAP_HOLD_NEXT_DROP,
  V2UZUR_ENCAP_HOLD_NEXT_ENCAP,
  V2UZUR_ENCAP_HOLD_N_NEXT,
};

const char *const v2uzur_encap_hold_error_strings[] = {
#define _(sym, str) str,
    foreach_v2uzur_encap_hold_error
#undef _
};

struct alignas(CLIB_CACHE_LINE_BYTES) encap_hold_t {
  u32 n;                // frames held, oldest first
  u64 generation_seen;  // the client table's generation at the last look
  u32 buffers[V2UZUR_ENCAP_HOLD_PER_THREAD];
  f64 held_at[V2UZUR_ENCAP_HOLD_PER_THREAD];
};

encap_hold_t *holds;
u32 n_holds;

// The client a held frame is for, by its destination MAC and VLAN id as
// v2uzur-encap reads them.
client_info *held_frame_client(vlib_buffer_t *b) {
  const u8 *frame = (const u8 *)vlib_buffer_get_current(b);
  u16 vlan = 0;
  if (v2uzur_load<u16>(frame + 12) == clib_host_to_net_u16(ETHERNET_TYPE_VLAN) &&
      b->current_length >= sizeof(ethernet_header_t) + sizeof(ethernet_vlan_header_t))
    vlan = ethernet_vlan_id((const ethernet_vlan_header_t *)(frame + sizeof(ethernet_header_t)));
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_client_key(frame, vlan, &kv);
  client_info *c = db_lookup_client(&kv);
  return c && c->peer4 ? c : nullptr;
}

void encap_hold_free_all(vlib_main_t *vm, void *) {
  for (u32 t = 0; t < n_holds; t++) {
    vlib_buffer_free(vm, holds[t].buffers, holds[t].n);
    holds[t].n = 0;
  }
}

}  // namespace

bool v2uzur_encap_hold(vlib_main_t *vm, u32 bi) {
  u32 t = vm->thread_index;
  if (PREDICT_FALSE(t >= n_holds)) return false;
  encap_hold_t &h = holds[t];
  if (h.n >= V2UZUR_ENCAP_HOLD_PER_THREAD) {
    vlib_node_increment_counter(vm, v2uzur_encap_hold_node.index, V2UZUR_ENCAP_HOLD_ERROR_FULL, 1);
    return false;
  }
  if (h.n == 0) h.generation_seen = db_client_generation();
  h.buffers[h.n] = bi;
  h.held_at[h.n] = vlib_time_now(vm);
  h.n++;
  vlib_node_increment_counter(vm, v2uzur_encap_hold_node.index, V2UZUR_ENCAP_HOLD_ERROR_HELD, 1);
  return true;
}

u32 v2uzur_encap_n_held(u32 thread_index) {
  return thread_index < n_holds ? holds[thread_index].n : 0;
}

static uword v2uzur_encap_hold_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                       vlib_frame_t *) {
  u32 t = vm->thread_index;
  if (PREDICT_TRUE(t >= n_holds || holds[t].n == 0)) return 0;
  encap_hold_t &h = holds[t];
  f64 now = vlib_time_now(vm);
  u64 generation = db_client_generation();
  bool expired = now - h.held_at[0] >= V2UZUR_ENCAP_HOLD_TIME;
  if (generation == h.generation_seen && !expired) return 0;
  h.generation_seen = generation;

  u32 out[V2UZUR_ENCAP_HOLD_PER_THREAD];
  u16 nexts[V2UZUR_ENCAP_HOLD_PER_THREAD];
  u32 n_out = 0, n_sent = 0, n_kept = 0;
  for (u32 i = 0; i < h.n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, h.buffers[i]);
    if (held_frame_client(b)) {
      nexts[n_out] = V2UZUR_ENCAP_HOLD_NEXT_ENCAP;
      n_sent++;
    } else if (now - h.held_at[i] >= V2UZUR_ENCAP_HOLD_TIME) {
      b->error = vlib_node_error(node, V2UZUR_ENCAP_HOLD_ERROR_EXPIRED);
      nexts[n_out] = V2UZUR_ENCAP_HOLD_NEXT_DROP;
    } else {
      h.buffers[n_kept] = h.buffers[i];
      h.held_at[n_kept] = h.held_at[i];
      n_kept++;
      continue;
    }
    out[n_out++] = h.buffers[i];
  }
  h.n = n_kept;
  if (!n_out) return 0;
  vlib_buffer_enqueue_to_next(vm, node, out, nexts, n_out);
  // The expired ones are counted by error-drop under their error.
  if (n_sent) vlib_node_increment_counter(vm, node->node_index, V2UZUR_ENCAP_HOLD_ERROR_SENT, n_sent);
  return n_out;
}

static clib_error_t *v2uzur_encap_hold_init(vlib_main_t *) {
  if (!holds) {
    n_holds = clib_max(vlib_get_thread_main()->n_vlib_mains, 1u);
    holds = new encap_hold_t[n_holds];
    for (u32 i = 0; i < n_holds; i++) holds[i].n = 0;
    vlib_host_add_stop_hook(encap_hold_free_all, nullptr);
  }
  return 0;
}

VLIB_INIT_FUNCTION(v2uzur_encap_hold_init);

VLIB_REGISTER_NODE(v2uzur_encap_hold_node) = {
    .function = v2uzur_encap_hold_node_fn,
    .name = "v2uzur-encap-hold",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_POLLING,
    .n_errors = V2UZUR_ENCAP_HOLD_N_ERROR,
    .error_strings = v2uzur_encap_hold_error_strings,
    .n_next_nodes = V2UZUR_ENCAP_HOLD_N_NEXT,
    .next_nodes = {"error-drop", "v2uzur-encap"},
};

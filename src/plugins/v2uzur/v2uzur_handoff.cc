// v2uzur4-input-handoff: where GRE for this host enters the plug-in. Picks a
// worker for every packet by a hash of its inner flow (or of the client's
// MAC and the peer's address when the frame carries no IPv4) and passes it,
// unchanged, through the frame queue to v2uzur4-input on that worker.
//
// `set v2uzur handoff rx-queue` keeps packets on the worker that received
// them instead, for traffic that its devices already spread over the
// workers' receive queues; `set v2uzur handoff flow` is the default.
#include <atomic>

#include "host/vlib/cli.h"
#include "host/vlib/threads.h"
#include "host/vlib/trace.h"
#include "host/vlib/vlib.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_handoff_priv.h"

u32 v2uzur_handoff_fq_index = ~0u;

// Placement by receive queue: set by the CLI, read once per frame.
static std::atomic<bool> handoff_by_rx_queue{false};

static const char *const v2uzur_handoff_error_strings[V2UZUR_HANDOFF_N_ERROR] = {
#define _(sym, str) str,
    foreach_v2uzur_handoff_error
#undef _
};

std::string format_v2uzur_handoff_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const v2uzur_handoff_trace_t *t = va_arg(*args, const v2uzur_handoff_trace_t *);
  return format(std::move(s), "V2UZUR_HANDOFF: sw_if_index %d next-worker %d", (int)t->sw_if_index,
                (int)t->next_worker_index);
}


// Mixes the bits of a flow key so that nearby keys spread over the workers.
always_inline u32 handoff_finish(u32 key) {
  key ^= key >> 16;
  key *= 0x85ebca6bu;
  key ^= key >> 13;
  return key;
}

// The flow key of an outer packet, or false when the first segment is too
// short to hash.
always_inline bool handoff_flow_key(vlib_buffer_t *b, u32 *key_out) {
  const u8 *p = (const u8 *)vlib_buffer_get_current(b);
  u32 len = b->current_length;
  // Mostly: 20-byte outer header, untagged inner IPv4 without options
  // carrying TCP or UDP, all within the segment; the same key at fixed offsets.
  const u32 plain_ip = 20 + 4 + 14, plain_ports = plain_ip + 20;
  if (PREDICT_TRUE(len >= plain_ports + 4 && p[0] == 0x45 && v2uzur_load<u16>(p + 20) == 0 &&
                   v2uzur_load<u16>(p + 24 + 12) == clib_host_to_net_u16(ETHERNET_TYPE_IP4) &&
                   p[plain_ip] == 0x45 &&
                   (p[plain_ip + 9] == IP_PROTOCOL_TCP || p[plain_ip + 9] == IP_PROTOCOL_UDP))) {
    const u8 *ip = p + plain_ip;
    *key_out = handoff_finish(v2uzur_load<u32>(ip + 12) ^ v2uzur_load<u32>(ip + 16) ^ ip[9] ^
                              v2uzur_load<u32>(p + plain_ports));
    return true;
  }
  if (PREDICT_FALSE(len < 1)) return false;
  u32 h = (u32)(p[0] & 0x0f) * 4;  // outer IPv4 header; GRE at h
  if (PREDICT_FALSE(h + 4 > len)) return false;
  // The inner frame follows GRE's optional words, as the receive node finds
  // it; flags it refuses leave the packet where it is, to be dropped there.
  u16 flags = clib_net_to_host_u16(v2uzur_load<u16>(p + h));
  if (PREDICT_FALSE(flags & (GRE_VERSION_MASK | GRE_FLAGS_UNSUPPORTED))) return false;
  u32 e = h + v2uzur_gre_header_bytes(flags);  // the inner Ethernet header
  if (PREDICT_FALSE(e + 14 > len)) return false;
  const u8 *eth = p + e;
  u16 type = v2uzur_load<u16>(eth + 12);
  u32 payload = e + 14;
  if (type == clib_host_to_net_u16(ETHERNET_TYPE_VLAN)) {
    if (PREDICT_FALSE(e + 18 > len)) return false;
    type = v2uzur_load<u16>(eth + 16);
    payload = e + 18;
  }
  u32 key;
  if (PREDICT_TRUE(type == clib_host_to_net_u16(ETHERNET_TYPE_IP4))) {
    if (PREDICT_FALSE(payload + 20 > len)) {
      key = 0;
    } else {
      const u8 *ip = p + payload;
      u8 protocol = ip[9];
      key = v2uzur_load<u32>(ip + 12) ^ v2uzur_load<u32>(ip + 16) ^ protocol;
      u32 ports = payload + (u32)(ip[0] & 0x0f) * 4;
      if ((protocol == IP_PROTOCOL_TCP || protocol == IP_PROTOCOL_UDP) && ports + 4 <= len)
        key ^= v2uzur_load<u32>(p + ports);
    }
  } else {
    // Source MAC: bytes 6-9 and 10-11 of the inner frame; outer source at 12.
    key = v2uzur_load<u32>(eth + 6) ^ v2uzur_load<u16>(eth + 10) ^ v2uzur_load<u32>(p + 12);
  }
  *key_out = handoff_finish(key);
  return true;
}

// m: v2uzur_handoff_mod_multiplier(n_workers), n_workers >= 1.
always_inline u16 handoff_pick(vlib_buffer_t *b, u64 m, u16 n_workers, u16 current_thread) {
  u32 key;
  if (PREDICT_FALSE(!handoff_flow_key(b, &key))) return current_thread;
  return (u16)(1 + v2uzur_handoff_mod(key, m, n_workers));
}

u16 v2uzur_handoff_pick_thread(vlib_buffer_t *b, u16 n_workers, u16 current_thread) {
  if (PREDICT_FALSE(n_workers == 0)) return current_thread;
  return handoff_pick(b, v2uzur_handoff_mod_multiplier(n_workers), n_workers, current_thread);
}

static uword v2uzur_handoff_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                    vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];
  u16 threads[VLIB_FRAME_SIZE];
  vlib_get_buffers(vm, from, bufs, n);
  u16 current = (u16)vm->thread_index;
  u16 n_workers = (u16)(vlib_get_n_threads() - 1);
  u32 n_same = 0;

  // By receive queue, a worker keeps what it received; the main thread
  // still spreads what reaches it, as it decapsulates nothing itself. The
  // one worker of a host with one keeps everything anyway: the hash could
  // only pick it, and a packet too short to hash stays where it is.
  if (n_workers == 0 || (current != 0 && (n_workers == 1 || handoff_by_rx_queue.load(
                                                               std::memory_order_relaxed)))) {
    for (u32 i = 0; i < n; i++) threads[i] = current;
    n_same = n;
  } else {
    // The choice of v2uzur_handoff_pick_thread, with the multiplier computed once.
    u64 m = v2uzur_handoff_mod_multiplier(n_workers);
    u32 i = 0;
    for (; i + 4 < n; i++) {
      vlib_prefetch_buffer_header_and_data(bufs[i + 4], LOAD);
      threads[i] = handoff_pick(bufs[i], m, n_workers, current);
      n_same += threads[i] == current;
    }
    for (; i < n; i++) {
      threads[i] = handoff_pick(bufs[i], m, n_workers, current);
      n_same += threads[i] == current;
    }
  }

  if (PREDICT_FALSE(node->flags & VLIB_NODE_FLAG_TRACE))
    for (u32 i = 0; i < n; i++)
      if (bufs[i]->flags & VLIB_BUFFER_IS_TRACED) {
        auto *t = (v2uzur_handoff_trace_t *)vlib_add_trace(vm, node, bufs[i],
                                                           sizeof(v2uzur_handoff_trace_t));
        t->next_worker_index = threads[i];
        t->sw_if_index = vnet_buffer(bufs[i])->sw_if_index[VLIB_RX];
      }

  u32 n_queued = vlib_buffer_enqueue_to_thread(vm, node, v2uzur_handoff_fq_index, from, threads, n,
                                               1 /* drop on congestion */);
  if (n_queued < n)
    vlib_node_increment_counter(vm, node->node_index, V2UZUR_HANDOFF_ERROR_CONGESTION_DROP,
                                n - n_queued);
  if (n_same)
    vlib_node_increment_counter(vm, node->node_index, V2UZUR_HANDOFF_ERROR_SAME_WORKER, n_same);
  if (n - n_same)
    vlib_node_increment_counter(vm, node->node_index, V2UZUR_HANDOFF_ERROR_DO_HANDOFF, n - n_same);
  return n;
}

VLIB_REGISTER_NODE(v2uzur4_input_handoff_node) = {
    .function = v2uzur_handoff_node_fn,
    .name = "v2uzur4-input-handoff",
    .vector_size = sizeof(u32),
    .format_trace = format_v2uzur_handoff_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = V2UZUR_HANDOFF_N_ERROR,
    .error_strings = v2uzur_handoff_error_strings,
    .next_nodes = {"error-drop"},
};

clib_error_t *v2uzur_handoff_init(vlib_main_t *vm) {
  (void)vm;
  v2uzur_handoff_fq_index = vlib_frame_queue_main_init(v2uzur4_input_node.index, 0);
  return nullptr;
}

VLIB_INIT_FUNCTION(v2uzur_handoff_init);

static clib_error_t *set_v2uzur_handoff_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                   vlib_cli_command_t *cmd) {
  bool by_rx_queue;
  if (unformat(input, "rx-queue"))
    by_rx_queue = true;
  else if (unformat(input, "flow"))
    by_rx_queue = false;
  else
    return clib_error_return(0, "expected flow or rx-queue, got `%U'", format_unformat_error,
                             input);
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unexpected `%U'", format_unformat_error, input);
  handoff_by_rx_queue.store(by_rx_queue, std::memory_order_relaxed);
  return nullptr;
}

// mp-safe: one flag, read by the handoff node once per frame.
VLIB_CLI_COMMAND(set_v2uzur_handoff_command, static) = {
    .path = "set v2uzur handoff",
    .short_help = "set v2uzur handoff flow | rx-queue",
    .long_help = "Where v2uzur4-input-handoff sends GRE packets: `flow' (default) to a worker "
                 "chosen by the inner flow, `rx-queue' to the worker that received them.",
    .function = set_v2uzur_handoff_command_fn,
    .is_mp_safe = 1,
};

static clib_error_t *show_v2uzur_handoff_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                    vlib_cli_command_t *cmd) {
  vlib_frame_queue_stats_t st;
  vlib_frame_queue_get_stats(v2uzur_handoff_fq_index, &st);
  vlib_cli_output(vm, "placement %s, queue of %u frames per pair of threads",
                  handoff_by_rx_queue.load(std::memory_order_relaxed) ? "rx-queue" : "flow",
                  st.nelts);
  vlib_cli_output(vm, "enqueued %llu, received %llu, dropped %llu",
                  (unsigned long long)st.enqueued, (unsigned long long)st.received,
                  (unsigned long long)st.dropped);
  return nullptr;
}

VLIB_CLI_COMMAND(show_v2uzur_handoff_command, static) = {
    .path = "show v2uzur handoff",
    .short_help = nullptr,
    .long_help = nullptr,
    .function = show_v2uzur_handoff_command_fn,
    .is_mp_safe = 1,
};

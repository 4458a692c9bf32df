// ip4-local-reassembly: IPv4 fragments addressed to this host, from
// ip4-local. Each is held in this thread's table until its datagram is
// whole; the datagram (one chain, current data at a header without MF or
// offset) goes back to ip4-local for delivery by protocol. Fragments that
// cannot be reassembled go to error-drop, each under its own reason, and
// the datagrams whose deadline passed are given up here first.
#include "host/vlib/trace.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ip4/ip4_reass_priv.h"

enum ip4_reass_next_t : u16 {
  IP4_REASS_NEXT_DROP,
  IP4_REASS_NEXT_LOCAL,
  IP4_REASS_N_NEXT,
};

static const char *const ip4_reass_error_strings[] = {
#define _(f, s) s,
    foreach_ip4_reass_error
#undef _
};

static uword ip4_local_reassembly_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                          vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n_from = frame->n_vectors;
  // Reserved once per thread: a frame may give up many held fragments.
  static thread_local std::vector<u32> out_buffers;
  static thread_local std::vector<u16> out_nexts;
  static thread_local std::vector<ip4_reass_drop_t> drops;
  out_buffers.clear();
  out_nexts.clear();
  drops.clear();

  ip4_reass_table_t *t = ip4_reass_table(vlib_get_thread_index());
  if (PREDICT_FALSE(!t)) {
    vlib_buffer_free(vm, from, n_from);
    return n_from;
  }
  f64 now = vlib_time_now(vm);
  ip4_reass_expire(vm, t, now, &drops);
  u64 n_reassembled = 0;

  for (u32 i = 0; i < n_from; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    ip4_reass_trace_t *tr = nullptr;
    u32 trace_handle = b->trace_handle;
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      tr = (ip4_reass_trace_t *)vlib_add_trace(vm, node, b, sizeof(*tr));
      if (b->current_length >= sizeof(ip4_header_t)) {
        ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);
        u32 total = clib_net_to_host_u16(ip->length), header_bytes = ip4_header_bytes(ip);
        tr->src = ip->src_address;
        tr->dst = ip->dst_address;
        tr->id = ip->fragment_id;
        tr->protocol = ip->protocol;
        tr->more = ip4_get_fragment_more(ip);
        tr->offset = ip4_get_fragment_offset_bytes(ip);
        tr->length = total > header_bytes ? total - header_bytes : 0;
      }
    }
    ip4_reass_result_t r = ip4_reass_add(vm, t, from[i], now, &drops);
    if (PREDICT_FALSE(tr != nullptr)) {
      tr->outcome = r.outcome;
      tr->n_fragments = r.n_fragments;
    }
    if (r.datagram_bi != ~0u) {
      vlib_buffer_t *d = vlib_get_buffer(vm, r.datagram_bi);
      // The packet trace goes on with the datagram.
      if (tr && !(d->flags & VLIB_BUFFER_IS_TRACED)) {
        d->flags |= VLIB_BUFFER_IS_TRACED;
        d->trace_handle = trace_handle;
      }
      out_buffers.push_back(r.datagram_bi);
      out_nexts.push_back(IP4_REASS_NEXT_LOCAL);
      n_reassembled++;
    }
  }

  for (const ip4_reass_drop_t &d : drops) {
    vlib_get_buffer(vm, d.bi)->error = vlib_node_error(node, d.reason);
    out_buffers.push_back(d.bi);
    out_nexts.push_back(IP4_REASS_NEXT_DROP);
  }
  vlib_buffer_enqueue_to_next(vm, node, out_buffers.data(), out_nexts.data(), out_buffers.size());
  if (n_reassembled)
    vlib_node_increment_counter(vm, node->node_index, IP4_REASS_ERROR_REASSEMBLED, n_reassembled);
  return n_from;
}

VLIB_REGISTER_NODE(ip4_local_reassembly_node) = {
    .function = ip4_local_reassembly_node_fn,
    .name = "ip4-local-reassembly",
    .vector_size = sizeof(u32),
    .format_buffer = format_ip4_header,
    .format_trace = format_ip4_reass_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = IP4_REASS_N_ERROR,
    .error_strings = ip4_reass_error_strings,
    .n_next_nodes = IP4_REASS_N_NEXT,
    .next_nodes = {"error-drop", "ip4-local"},
};

// ip4-frag: cuts IPv4 packets longer than vnet_buffer (b)->ip_frag.mtu into
// fragments of at most that size and passes them (or a packet that fits) to
// the next node named by ip_frag.next_index. Packets with DF set that do not
// fit are dropped and counted. Fragments keep the original's metadata (the
// adjacency and FIB words included) and carry freshly computed checksums.
#include "host/vlib/trace.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_priv.h"

static const char *const ip4_frag_error_strings[] = {
#define _(f, s) s,
    foreach_ip4_frag_error
#undef _
};

namespace {

// Reads bytes sequentially from a buffer chain.
struct chain_reader {
  vlib_main_t *vm;
  vlib_buffer_t *seg;
  u32 offset;  // within seg's current data

  // Copies n bytes into the chain that ends at *last (allocating as needed);
  // false when the source runs out or no buffer is left.
  bool copy_to(vlib_buffer_t *first, vlib_buffer_t **last, u32 n) {
    while (n) {
      while (offset >= seg->current_length) {
        if (!(seg->flags & VLIB_BUFFER_NEXT_PRESENT)) return false;
        seg = vlib_get_buffer(vm, seg->next_buffer);
        offset = 0;
      }
      u32 k = clib_min(n, (u32)seg->current_length - offset);
      u8 *src = (u8 *)vlib_buffer_get_current(seg) + offset;
      if (vlib_buffer_chain_append_data_with_alloc(vm, first, last, src, k) != k) return false;
      offset += k;
      n -= k;
    }
    return true;
  }
};

// Starts a fragment buffer: the original's metadata, `header_bytes` of header.
vlib_buffer_t *fragment_start(vlib_main_t *vm, vlib_buffer_t *orig, const ip4_header_t *ip,
                              u32 header_bytes, u32 *bi) {
  if (vlib_buffer_alloc(vm, bi, 1) != 1) return nullptr;
  vlib_buffer_t *f = vlib_get_buffer(vm, *bi);
  memcpy(f->opaque, orig->opaque, sizeof(f->opaque));
  memcpy(f->opaque2, orig->opaque2, sizeof(f->opaque2));
  f->flags = orig->flags & ~(VLIB_BUFFER_NEXT_PRESENT | VLIB_BUFFER_TOTAL_LENGTH_VALID |
                             VLIB_BUFFER_EXT_HDR_VALID);
  f->trace_handle = orig->trace_handle;
  f->error = 0;
  memcpy(vlib_buffer_put_uninit(f, (u16)header_bytes), ip, header_bytes);
  vnet_buffer(f)->l3_hdr_offset = f->current_data;
  return f;
}

}  // namespace

// Fragments b into out[] (at most max_out); returns how many, 0 on failure
// with *error set. b itself is consumed only on success.
static u32 ip4_fragment(vlib_main_t *vm, vlib_buffer_t *b, u32 mtu, u32 *out, u32 max_out,
                        ip4_frag_error_t *error) {
  ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);
  u32 header_bytes = ip4_header_bytes(ip);
  u32 total = clib_net_to_host_u16(ip->length);
  u32 payload = total - header_bytes;
  u32 per_fragment = ((mtu - header_bytes) / 8) * 8;
  u16 flags = clib_net_to_host_u16(ip->flags_and_fragment_offset);
  u32 base_offset = 8u * (flags & IP4_HEADER_FRAGMENT_OFFSET_MASK);
  bool more_after = (flags & IP4_HEADER_FLAG_MORE_FRAGMENTS) != 0;
  u32 n_fragments = (payload + per_fragment - 1) / per_fragment;
  if (n_fragments > max_out || base_offset + payload > 0xffff) {
    *error = IP4_FRAG_ERROR_MALFORMED;
    return 0;
  }

  chain_reader r{vm, b, header_bytes};
  bool checksum_offloaded = (b->flags & VNET_BUFFER_F_OFFLOAD) &&
                            (vnet_buffer(b)->oflags & VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
  u32 n = 0;
  for (u32 done = 0; done < payload; done += per_fragment) {
    u32 len = clib_min(per_fragment, payload - done);
    vlib_buffer_t *f = fragment_start(vm, b, ip, header_bytes, &out[n]);
    if (!f) goto no_buffers;
    n++;
    {
      vlib_buffer_t *last = f;
      if (!r.copy_to(f, &last, len)) goto no_buffers;
      ip4_header_t *fip = (ip4_header_t *)vlib_buffer_get_current(f);
      u16 fflags = (u16)((base_offset + done) / 8);
      if (done + len < payload || more_after) fflags |= IP4_HEADER_FLAG_MORE_FRAGMENTS;
      fflags |= flags & IP4_HEADER_FLAG_CONGESTION;
      fip->flags_and_fragment_offset = clib_host_to_net_u16(fflags);
      fip->length = clib_host_to_net_u16((u16)(header_bytes + len));
      // Each fragment gets its own checksum here, so the offload request goes.
      fip->checksum = 0;
      fip->checksum = ip4_header_checksum(fip);
      if (checksum_offloaded) vnet_buffer_offload_flags_clear(f, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
    }
  }
  return n;

no_buffers:
  vlib_buffer_free(vm, out, n);
  *error = IP4_FRAG_ERROR_NO_BUFFERS;
  return 0;
}

static uword ip4_frag_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n_from = frame->n_vectors;
  // Fragments (and packets passed unchanged) go out in batches per next node.
  static thread_local std::vector<u32> out_buffers;
  static thread_local std::vector<u16> out_nexts;
  static thread_local std::vector<u32> fragments;
  out_buffers.clear();
  out_nexts.clear();
  u64 n_fragmented = 0, n_fragments_sent = 0;

  for (u32 i = 0; i < n_from; i++) {
    u32 bi = from[i];
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    u32 mtu = vnet_buffer(b)->ip_frag.mtu;
    u32 next = vnet_buffer(b)->ip_frag.next_index;
    ip4_frag_error_t error = IP4_FRAG_ERROR_NONE;
    ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);
    u32 header_bytes = b->current_length >= sizeof(ip4_header_t) ? ip4_header_bytes(ip) : 0;
    u32 total = header_bytes ? clib_net_to_host_u16(ip->length) : 0;

    if (PREDICT_FALSE(next >= IP_FRAG_N_NEXT || next == IP_FRAG_NEXT_DROP)) {
      error = IP4_FRAG_ERROR_INVALID_NEXT;
    } else if (PREDICT_FALSE(header_bytes < sizeof(ip4_header_t) ||
                             header_bytes > b->current_length || total < header_bytes ||
                             total > vlib_buffer_length_in_chain(vm, b))) {
      error = IP4_FRAG_ERROR_MALFORMED;
    } else if (mtu == 0 || total <= mtu) {
      ip4_buffer_chain_trim(vm, b, total);  // fits: on unchanged
    } else if (clib_net_to_host_u16(ip->flags_and_fragment_offset) &
               IP4_HEADER_FLAG_DONT_FRAGMENT) {
      error = IP4_FRAG_ERROR_DONT_FRAGMENT_SET;
    } else if (mtu < header_bytes + 8) {
      error = IP4_FRAG_ERROR_MTU_TOO_SMALL;
    } else {
      u32 max_fragments = (total - header_bytes + 7) / 8;
      fragments.resize(max_fragments);
      u32 n = ip4_fragment(vm, b, mtu, fragments.data(), max_fragments, &error);
      if (n) {
        if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED))
          ip4_add_trace(vm, node, b, ~0u, vnet_buffer(b)->ip.adj_index[VLIB_TX], next);
        vlib_buffer_free_one(vm, bi);
        for (u32 k = 0; k < n; k++) {
          out_buffers.push_back(fragments[k]);
          out_nexts.push_back((u16)next);
        }
        n_fragmented++;
        n_fragments_sent += n;
        continue;
      }
    }
    if (error != IP4_FRAG_ERROR_NONE) {
      b->error = vlib_node_error(node, error);
      next = IP_FRAG_NEXT_DROP;
    }
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED))
      ip4_add_trace(vm, node, b, ~0u, vnet_buffer(b)->ip.adj_index[VLIB_TX], next);
    out_buffers.push_back(bi);
    out_nexts.push_back((u16)next);
  }

  vlib_buffer_enqueue_to_next(vm, node, out_buffers.data(), out_nexts.data(), out_buffers.size());
  if (n_fragmented) {
    vlib_node_increment_counter(vm, node->node_index, IP4_FRAG_ERROR_NONE, n_fragmented);
    vlib_node_increment_counter(vm, node->node_index, IP4_FRAG_ERROR_FRAGMENTS_SENT,
                                n_fragments_sent);
  }
  return n_from;
}

VLIB_REGISTER_NODE(ip4_frag_node) = {
    .function = ip4_frag_node_fn,
    .name = "ip4-frag",
    .vector_size = sizeof(u32),
    .format_trace = format_ip4_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = IP4_FRAG_N_ERROR,
    .error_strings = ip4_frag_error_strings,
    .n_next_nodes = IP_FRAG_N_NEXT,
    .next_nodes = {"error-drop", "ip4-rewrite", "ip4-lookup"},
};

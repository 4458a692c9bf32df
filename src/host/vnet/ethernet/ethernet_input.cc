// ethernet-input: frames of L2 interfaces to l2-input, frames of L3
// interfaces to the node of their EtherType; everything else dropped with a
// counted reason. Only the first segment's bytes are read.
#include "host/vlib/vlib.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/ethernet/ethernet_priv.h"
#include "host/vnet/l2/l2.h"

// Sorts received frames by interface mode and EtherType and chooses the next node for each. The
// node function records a trace for marked buffers, then passes every buffer to
// ethernet_input_one, which checks the interface, its state and the frame length before it looks
// at addresses or types. The chosen slots are gathered in an array and the whole vector is
// enqueued at once, drops included. A small cache on the stack carries interface lookups from one
// buffer to the next. The strings come from the same list as the error enum, so a code indexes its
// own text.
static const char *const ethernet_input_error_strings[] = {
#define _(f, s) s,
    foreach_ethernet_input_error
#undef _
};

// Keeps the real first-segment length beside at most 64 copied bytes, so the trace can report 1500
// bytes while showing only the start.
struct ethernet_input_trace_t {
  u32 sw_if_index;
  u32 frame_length;  // first segment
  u8 data[64];
};

static std::string format_ethernet_input_trace(std::string s, va_list *args) {
  // The first two arguments are not used but must be read to reach the trace record.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const ethernet_input_trace_t *t = va_arg(*args, const ethernet_input_trace_t *);
  // Only this many bytes of data were filled in: 20 for a 20-byte segment, 64 for a 1500-byte one.
  u32 n = clib_min(t->frame_length, (u32)sizeof(t->data));
  s = format(std::move(s), "%U, %u bytes\n  ", format_vnet_sw_if_index_name, vnet_get_main(),
             t->sw_if_index, t->frame_length);
  // A length of 0 would mean "header assumed present" to the formatter.
  if (n == 0) {
    s += "ethernet header truncated";
    return s;
  }
  return format(std::move(s), "%U", format_ethernet_header_with_length, t->data, n);
}

// Bytes of the Ethernet header and its tags, or 0 when the segment is shorter.
always_inline u32 ethernet_l2_header_bytes(const u8 *frame, u32 length, u16 *inner_type) {
  if (length < sizeof(ethernet_header_t)) return 0;
  u16 type = clib_net_to_host_u16(((const ethernet_header_t *)frame)->type);
  u32 n = sizeof(ethernet_header_t);
  // Looks through two tags at most, giving 14, 18 or 22 bytes. A third tag's type is returned as
  // the inner type and its bytes count as payload.
  for (int tags = 0; tags < 2 && ethernet_type_is_vlan(type); tags++) {
    // A tag cut short makes the whole header short: 16 bytes with a tag type fail because 18 are
    // needed. inner_type is then left unwritten.
    if (n + sizeof(ethernet_vlan_header_t) > length) return 0;
    type = clib_net_to_host_u16(((const ethernet_vlan_header_t *)(frame + n))->type);
    n += sizeof(ethernet_vlan_header_t);
  }
  *inner_type = type;
  return n;
}

// IPv4 and ARP skip the table scan. Slot 0 doubles as "nothing registered", which the caller turns
// into the unknown type error.
static u16 ethernet_input_l3_next(const ethernet_main_t &em, u16 type, vlib_buffer_t *b) {
  if (type == ETHERNET_TYPE_IP4) {
    b->flags |= VNET_BUFFER_F_IS_IP4;
    return em.ip4_next_index;
  }
  if (type == ETHERNET_TYPE_ARP) return em.arp_next_index;
  for (const ethernet_type_next_t &t : em.l3_types)
    if (t.type == type) return t.next_index;
  return ETHERNET_INPUT_NEXT_DROP;
}

// The receive interface's records, looked up once per run of buffers from
// the same interface (frames arrive in such runs). Nothing changes them
// while a node runs.
struct ethernet_input_if_cache_t {
  // Matches no real interface, so the first buffer triggers a lookup. A buffer that itself carries
  // ~0u skips the lookup, finds si still null and is dropped as invalid.
  u32 sw_if_index = ~0u;
  vnet_sw_interface_t *si = nullptr;
  vnet_hw_interface_t *hi = nullptr;
  bool is_l2 = false;
  // Has no default; the node function must set it before the first buffer.
  u32 ethernet_class;
};

static u16 ethernet_input_one(vlib_main_t *vm, vlib_node_runtime_t *node, vnet_main_t *vnm,
                              const ethernet_main_t &em, ethernet_input_if_cache_t &ic,
                              vlib_buffer_t *b) {
  u32 sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_RX];
  u32 error = ETHERNET_ERROR_NONE;
  u32 counter = VNET_INTERFACE_COUNTER_DROP;
  u16 next = ETHERNET_INPUT_NEXT_DROP;
  // A failed lookup is cached as well, as a null si, so a run of buffers from a deleted interface
  // costs one lookup.
  if (PREDICT_FALSE(sw_if_index != ic.sw_if_index)) {
    ic.sw_if_index = sw_if_index;
    ic.si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
    ic.hi = ic.si ? vnet_get_hw_interface(vnm, ic.si->hw_if_index) : nullptr;
    l2_input_config_t *l2 = l2_input_config(sw_if_index);
    ic.is_l2 = l2 && l2->mode != MODE_L3;
  }
  vnet_sw_interface_t *si = ic.si;
  // Counted on the node only, as there is no interface to charge the drop to.
  if (PREDICT_FALSE(!si)) {
    b->error = vlib_node_error(node, ETHERNET_ERROR_INVALID_INTERFACE);
    return ETHERNET_INPUT_NEXT_DROP;
  }
  vnet_hw_interface_t *hi = ic.hi;
  const u8 *frame = (const u8 *)vlib_buffer_get_current(b);
  u16 inner_type = 0;
  // Computed ahead of the checks but judged after them: a 13-byte frame on a downed interface
  // counts as interface down, not as truncated.
  u32 l2_len = ethernet_l2_header_bytes(frame, b->current_length, &inner_type);
  const ethernet_header_t *e = (const ethernet_header_t *)frame;

  if (PREDICT_FALSE(hi->hw_class_index != ic.ethernet_class)) {
    error = ETHERNET_ERROR_NOT_ETHERNET;
  } else if (PREDICT_FALSE(!(si->flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP))) {
    error = ETHERNET_ERROR_INTERFACE_DOWN;
  } else if (PREDICT_FALSE(l2_len == 0)) {
    error = ETHERNET_ERROR_TRUNCATED;
    counter = VNET_INTERFACE_COUNTER_RX_ERROR;
  } else {
    // Must be saved before the L3 path advances current_data past the header.
    vnet_buffer(b)->l2_hdr_offset = b->current_data;
    if (ic.is_l2) {
      // With current_data 0 and one tag this is 18. Current data itself stays on the Ethernet
      // header for l2-input.
      vnet_buffer(b)->l3_hdr_offset = (i16)(b->current_data + l2_len);
      vnet_buffer(b)->l2.l2_len = (u8)l2_len;
      b->flags |= VNET_BUFFER_F_L2_HDR_OFFSET_VALID | VNET_BUFFER_F_L3_HDR_OFFSET_VALID;
      return ETHERNET_INPUT_NEXT_L2_INPUT;
    }
    // Any length other than 14 means that at least one tag was found.
    if (PREDICT_FALSE(l2_len != sizeof(ethernet_header_t))) {
      error = ETHERNET_ERROR_VLAN_ON_L3;
    } else if (PREDICT_FALSE(!mac_address_is_group(e->dst_address) &&
                             memcmp(e->dst_address, hi->hw_address, 6) != 0)) {
      error = ETHERNET_ERROR_L3_MAC_MISMATCH;
    } else {
      next = ethernet_input_l3_next(em, inner_type, b);
      if (PREDICT_FALSE(next == ETHERNET_INPUT_NEXT_DROP)) error = ETHERNET_ERROR_UNKNOWN_TYPE;
    }
    if (error == ETHERNET_ERROR_NONE) {
      // Advance first, then record: current_data now points at the payload, so a frame that began
      // at 0 gets an L3 offset of 14.
      vlib_buffer_advance(b, sizeof(ethernet_header_t));
      vnet_buffer(b)->l3_hdr_offset = b->current_data;
      b->flags |= VNET_BUFFER_F_L2_HDR_OFFSET_VALID | VNET_BUFFER_F_L3_HDR_OFFSET_VALID;
      return next;
    }
  }
  // Shared exit for refused frames with a known interface: the reason goes to the node, and one
  // drop or receive error goes to the interface.
  b->error = vlib_node_error(node, error);
  vnet_interface_counter_add_simple(vnm, vm->thread_index, counter, sw_if_index, 1);
  return ETHERNET_INPUT_NEXT_DROP;
}

static uword ethernet_input_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                    vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  const ethernet_main_t &em = ethernet_main_get();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];
  u16 nexts[VLIB_FRAME_SIZE];
  ethernet_input_if_cache_t ic;
  ic.ethernet_class = ethernet_hw_interface_class_index();
  vlib_get_buffers(vm, from, bufs, n);
  for (u32 i = 0; i < n; i++) {
    // Warms the buffer four places ahead; the bound keeps the index inside the n pointers that
    // were filled in.
    if (i + 4 < n) vlib_prefetch_buffer_header_and_data(bufs[i + 4], LOAD);
    vlib_buffer_t *b = bufs[i];
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      // Recorded before the header is stripped.
      auto *t =
          (ethernet_input_trace_t *)vlib_add_trace(vm, node, b, sizeof(ethernet_input_trace_t));
      t->sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_RX];
      t->frame_length = b->current_length;
      memcpy(t->data, vlib_buffer_get_current(b),
             clib_min((u32)b->current_length, (u32)sizeof(t->data)));
    }
    nexts[i] = ethernet_input_one(vm, node, vnm, em, ic, b);
  }
  vlib_buffer_enqueue_to_next(vm, node, from, nexts, n);
  return n;
}

// The next nodes must keep the order of the ETHERNET_INPUT_NEXT enum: slot 0 drops, slot 1 is L2.
// Nodes registered for an EtherType get their slots at run time.
VLIB_REGISTER_NODE(ethernet_input_node) = {
    .function = ethernet_input_node_fn,
    .name = "ethernet-input",
    .vector_size = sizeof(u32),
    .format_buffer = format_ethernet_header_with_length,
    .format_trace = format_ethernet_input_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = ETHERNET_N_ERROR,
    .error_strings = ethernet_input_error_strings,
    .next_nodes = {"error-drop", "l2-input"},
};

// interface-output: the common transmit step. Checks the transmit
// interface, counts, completes offloaded IPv4 header checksums the device
// cannot compute, and hands each buffer to its interface's output node.
#include "host/vlib/vlib.h"
#include "host/vnet/interface/interface.h"

// Single list of the node's errors, expanded once into enum values and once into strings, so codes
// and texts cannot drift apart. Add new errors here only.
#define foreach_interface_output_error                          \
  _(NONE, "no error")                                           \
  _(INVALID_INTERFACE, "unknown or deleted transmit interface") \
  _(INTERFACE_DOWN, "interface is down")                        \
  _(NO_OUTPUT, "interface has no transmit path")                \
  _(BAD_OFFLOAD, "offloaded checksum header outside the buffer")

// NONE has to stay first so that it is 0. The last value is the number of errors, which the node
// registration passes on.
enum interface_output_error_t {
#define _(f, s) INTERFACE_OUTPUT_ERROR_##f,
  foreach_interface_output_error
#undef _
      INTERFACE_OUTPUT_N_ERROR,
};

static const char *const interface_output_error_strings[] = {
#define _(f, s) s,
    foreach_interface_output_error
#undef _
};

// Slot 0 matches "error-drop", the first entry of next_nodes in the registration below. Slots for
// device output nodes come from each hardware interface's output_next_index.
enum { INTERFACE_OUTPUT_NEXT_DROP, INTERFACE_OUTPUT_N_NEXT };

// Keeps the index and not the name. The name is looked up when the trace is printed, so an
// interface deleted in between shows as deleted.
struct interface_output_trace_t {
  u32 sw_if_index;
  u32 length;
};

static std::string format_interface_output_trace(std::string s, va_list *args) {
  // The first two arguments are not used but must be pulled off the list to reach the trace
  // record.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const interface_output_trace_t *t = va_arg(*args, const interface_output_trace_t *);
  return format(std::move(s), "%U, %u bytes", format_vnet_sw_if_index_name, vnet_get_main(),
                t->sw_if_index, t->length);
}

// The device has no IPv4 checksum offload: compute the header checksum here.
static bool interface_output_ip4_checksum(vlib_buffer_t *b) {
  // Offsets count from the start of b->data and are signed, since current_data can be negative
  // when headers were prepended.
  i32 l3 = vnet_buffer(b)->l3_hdr_offset;
  i32 end = b->current_data + b->current_length;
  // The fixed 20 bytes must lie inside this buffer before the header length can be read. With
  // current_data 0 and l3 at 14, a length of 34 passes and 33 fails.
  if (l3 < b->current_data || l3 + (i32)sizeof(ip4_header_t) > end) return false;
  ip4_header_t *ip = (ip4_header_t *)(b->data + l3);
  // Now checks the length the header itself claims: 24 bytes with options would need 38 in that
  // example, and a claim below 20 is malformed.
  if (l3 + (i32)ip4_header_bytes(ip) > end || ip4_header_bytes(ip) < sizeof(ip4_header_t))
    return false;
  // The sum covers the checksum field, so it has to be zero while the sum is taken.
  ip->checksum = 0;
  ip->checksum = ip4_header_checksum(ip);
  // Cleared so that nothing further on treats the checksum as still to be done.
  vnet_buffer_offload_flags_clear(b, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
  return true;
}

// The transmit interface's records and its transmit count, kept over a run
// of buffers to the same interface (frames arrive in such runs): one lookup
// and one counter update per run. Nothing changes them while a node runs.
struct interface_output_run_t {
  // ~0u with null records is the state before the first buffer. A buffer whose transmit index is
  // itself ~0u matches it and is reported as invalid without a lookup.
  u32 sw_if_index = ~0u;
  vnet_sw_interface_t *si = nullptr;
  vnet_hw_interface_t *hi = nullptr;
  u64 packets = 0, bytes = 0;
};

// Has to run before the run's index changes and once after the last buffer, or packets would be
// credited to the wrong interface or lost. An empty run makes no counter call, which also covers
// the initial ~0u index.
always_inline void interface_output_run_flush(vlib_main_t *vm, vnet_main_t *vnm,
                                              interface_output_run_t &r) {
  if (r.packets)
    vnet_interface_counter_add_combined(vnm, vm->thread_index, VNET_INTERFACE_COUNTER_TX,
                                        r.sw_if_index, r.packets, r.bytes);
  r.packets = r.bytes = 0;
}

static u16 interface_output_one(vlib_main_t *vm, vlib_node_runtime_t *node, vnet_main_t *vnm,
                                interface_output_run_t &r, vlib_buffer_t *b) {
  u32 sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_TX];
  u32 error = INTERFACE_OUTPUT_ERROR_NONE;
  u16 next = INTERFACE_OUTPUT_NEXT_DROP;
  // Buffers bound for interfaces 5, 5, 5, 7 cost two lookups and two transmit counter updates, the
  // first of them for three packets.
  if (PREDICT_FALSE(sw_if_index != r.sw_if_index)) {
    interface_output_run_flush(vm, vnm, r);
    r.sw_if_index = sw_if_index;
    r.si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
    r.hi = r.si ? vnet_get_hw_interface(vnm, r.si->hw_if_index) : nullptr;
  }
  vnet_sw_interface_t *si = r.si;
  if (PREDICT_FALSE(!si)) {
    error = INTERFACE_OUTPUT_ERROR_INVALID_INTERFACE;
  } else {
    vnet_hw_interface_t *hi = r.hi;
    // The checksum step comes last because it writes to the packet, and its own conditions are
    // ordered so that it runs only when requested and not supported by the device.
    if (PREDICT_FALSE(!(si->flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP)))
      error = INTERFACE_OUTPUT_ERROR_INTERFACE_DOWN;
    else if (PREDICT_FALSE(hi->output_next_index == ~0u))
      error = INTERFACE_OUTPUT_ERROR_NO_OUTPUT;
    else if (PREDICT_FALSE((b->flags & VNET_BUFFER_F_OFFLOAD) &&
                           (vnet_buffer(b)->oflags & VNET_BUFFER_OFFLOAD_F_IP_CKSUM) &&
                           !(hi->caps & VNET_HW_IF_CAP_TX_IP4_CKSUM) &&
                           !interface_output_ip4_checksum(b)))
      error = INTERFACE_OUTPUT_ERROR_BAD_OFFLOAD;
    else
      next = (u16)hi->output_next_index;
    if (PREDICT_TRUE(error == INTERFACE_OUTPUT_ERROR_NONE)) {
      r.packets++;
      r.bytes += vlib_buffer_length_in_chain(vm, b);
    } else {
      // Unlike the transmit count this is added at once, errors being rare. A buffer with no valid
      // interface skips it, having no interface to charge, and carries only the node error.
      vnet_interface_counter_add_simple(vnm, vm->thread_index, VNET_INTERFACE_COUNTER_TX_ERROR,
                                        sw_if_index, 1);
    }
  }
  if (PREDICT_FALSE(error != INTERFACE_OUTPUT_ERROR_NONE)) b->error = vlib_node_error(node, error);
  if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
    auto *t =
        (interface_output_trace_t *)vlib_add_trace(vm, node, b, sizeof(interface_output_trace_t));
    t->sw_if_index = sw_if_index;
    t->length = (u32)vlib_buffer_length_in_chain(vm, b);
  }
  return next;
}

// Error codes and next slots are relative to the node passed in, so a caller other than
// interface-output needs the same errors and drop slot. A frame may hold at most VLIB_FRAME_SIZE
// buffers.
uword vnet_interface_output_frame(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];
  u16 nexts[VLIB_FRAME_SIZE];
  interface_output_run_t run;
  vlib_get_buffers(vm, from, bufs, n);
  for (u32 i = 0; i < n; i++) {
    if (i + 4 < n) CLIB_PREFETCH(bufs[i + 4], CLIB_CACHE_LINE_BYTES, LOAD);
    nexts[i] = interface_output_one(vm, node, vnm, run, bufs[i]);
  }
  // The last run has no following interface change to flush it.
  interface_output_run_flush(vm, vnm, run);
  vlib_buffer_enqueue_to_next(vm, node, from, nexts, n);
  return n;
}

static uword interface_output_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                      vlib_frame_t *frame) {
  return vnet_interface_output_frame(vm, node, frame);
}

VLIB_REGISTER_NODE(interface_output_node) = {
    .function = interface_output_node_fn,
    .name = "interface-output",
    .vector_size = sizeof(u32),
    .format_trace = format_interface_output_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = INTERFACE_OUTPUT_N_ERROR,
    .error_strings = interface_output_error_strings,
    .next_nodes = {"error-drop"},
};

u32 vnet_interface_output_node_index(void) {
  return interface_output_node.index;
}

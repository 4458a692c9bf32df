// af-packet-input: reads the receive rings of the AF_PACKET interfaces
// placed on this thread and hands their frames to ethernet-input.
#include <linux/if_ether.h>

#include "host/vlib/node.h"
#include "host/vlib/trace.h"
#include "host/vnet/devices/af_packet_priv.h"
#include "host/vnet/devices/rx_queue.h"
#include "host/vnet/ethernet/ethernet.h"

namespace {

// The strings keep the order of the error list, and the node registration pairs them with
// AF_PACKET_N_ERROR, so a new error goes into the list and not here.
const char *const af_packet_input_error_strings[] = {
#define _(f, s) s,
    foreach_af_packet_error
#undef _
};

// Ring index after i. A compare stands in for a modulo, so i must already be below n_frames; on a
// ring of 4 frames, 3 goes to 0.
always_inline u32 ring_next(const af_packet_ring_t *r, u32 i) {
  return i + 1 == r->n_frames ? 0 : i + 1;
}

// Books n lost frames in three places: the node's error counter, the interface's own error count
// and its drop counter. Callers pass their totals unchecked, and a total of zero touches none of
// them.
void af_packet_input_count(vlib_main_t *vm, vlib_node_runtime_t *node, af_packet_if_t *apif,
                           af_packet_error_t e, u32 n) {
  if (!n) return;
  vlib_node_increment_counter(vm, node->node_index, e, n);
  af_packet_count_error(apif, e, n);
  vnet_interface_counter_add_simple(vnet_get_main(), vm->thread_index, VNET_INTERFACE_COUNTER_DROP,
                                    apif->sw_if_index, n);
}

// Copies one ring frame into buffer bi, putting back a VLAN tag the kernel
// took out. False when the chain could not be completed (the buffer is freed).
bool af_packet_copy_frame(vlib_main_t *vm, tpacket2_hdr *h, u32 bi) {
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  const u8 *data = (const u8 *)h + h->tp_mac;
  u32 n = h->tp_snaplen;
  // The tag belongs behind the two 6-byte MAC addresses, so a capture shorter than 12 bytes is
  // copied without it.
  bool put_tag = (h->tp_status & TP_STATUS_VLAN_VALID) && n >= 12;
  u32 data_size = vlib_buffer_get_default_data_size(vm);
  if (PREDICT_TRUE(!put_tag && n <= data_size)) {
    memcpy(b->data, data, n);
    b->current_length = (u16)n;
    return true;
  }
  vlib_buffer_t *last = b;
  // want is the length the finished chain must have. The append calls return the bytes they
  // placed, so running out of buffers shows as copied falling short of want.
  u32 want = n, copied = 0;
  if (put_tag) {
    // Without its own status flag the tag type in the header cannot be relied on, and 802.1Q is
    // assumed.
    u16 tpid = (h->tp_status & TP_STATUS_VLAN_TPID_VALID) ? h->tp_vlan_tpid : ETH_P_8021Q;
    u16 tag[2] = {clib_host_to_net_u16(tpid), clib_host_to_net_u16(h->tp_vlan_tci)};
    // A 96-byte capture with its tag taken out gives want = 100, filled by appends of 12, 4 and 84
    // bytes.
    want += sizeof tag;
    copied += vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)data, 12);
    copied += vlib_buffer_chain_append_data_with_alloc(vm, b, &last, tag, sizeof tag);
    copied += vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)(data + 12), n - 12);
  } else {
    copied = vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)data, n);
  }
  if (copied == want) return true;
  // The caller must forget bi after a false return, or the buffer would be freed twice.
  vlib_buffer_free(vm, &bi, 1);
  return false;
}

}  // namespace

// Polls one interface. It counts the ready frames, allocates that many buffers in one call, then
// copies frame by frame in ring order and gives each ring slot back to the kernel. The result
// counts delivered frames only, so it is 0 for an interface that was merely drained.
uword af_packet_device_input(vlib_main_t *vm, vlib_node_runtime_t *node, af_packet_if_t *apif) {
  af_packet_ring_t *rx = &apif->rx;
  u32 n_ready = 0;
  // Once around at most: a full ring smaller than a frame must not wrap.
  u32 max_ready = clib_min((u32)VLIB_FRAME_SIZE, rx->n_frames);
  for (u32 i = rx->next; n_ready < max_ready; i = ring_next(rx, i)) {
    // The kernel fills the ring in order, so the first frame it still owns ends the run. The
    // acquire load of the status makes the header and data written before it visible here.
    if (!(af_packet_frame_status(af_packet_ring_frame(rx, i)) & TP_STATUS_USER)) break;
    n_ready++;
  }
  if (n_ready == 0) return 0;

  vnet_main_t *vnm = vnet_get_main();
  u32 sw_if_index = apif->sw_if_index;
  if (PREDICT_FALSE(!vnet_sw_interface_is_admin_up(vnm, sw_if_index))) {
    // Drained, so that stale traffic is not delivered when it comes up.
    for (u32 k = 0; k < n_ready; k++, rx->next = ring_next(rx, rx->next))
      af_packet_frame_set_status(af_packet_ring_frame(rx, rx->next), TP_STATUS_KERNEL);
    af_packet_input_count(vm, node, apif, AF_PACKET_ERROR_RX_ADMIN_DOWN, n_ready);
    return 0;
  }

  u32 buffers[VLIB_FRAME_SIZE], to_next[VLIB_FRAME_SIZE];
  // May give fewer than n_ready. Slot k has a buffer only while k < n_alloc; ready frames beyond
  // that are counted as having no buffer, and their ring slots still go back to the kernel.
  u32 n_alloc = vlib_buffer_alloc(vm, buffers, n_ready);
  u32 n_trace = vlib_get_trace_count(vm, node);
  u32 n_rx = 0, n_truncated = 0, n_no_buffer = 0;
  u64 n_bytes = 0;
  for (u32 k = 0; k < n_ready; k++, rx->next = ring_next(rx, rx->next)) {
    tpacket2_hdr *h = af_packet_ring_frame(rx, rx->next);
    auto *sll = (const sockaddr_ll *)((u8 *)h + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
    if (PREDICT_FALSE(sll->sll_pkttype == PACKET_OUTGOING)) {
      // Kernels without PACKET_IGNORE_OUTGOING show us what is sent here.
    } else if (PREDICT_FALSE(h->tp_snaplen < h->tp_len)) {
      // A frame cut to the ring frame's size is dropped whole: with 2000 of 3000 bytes captured,
      // nothing is passed on.
      n_truncated++;
    } else if (PREDICT_FALSE(k >= n_alloc) || !af_packet_copy_frame(vm, h, buffers[k])) {
      n_no_buffer++;
      if (k < n_alloc) buffers[k] = VLIB_BUFFER_INVALID_INDEX;  // freed by the copy
    } else {
      vlib_buffer_t *b = vlib_get_buffer(vm, buffers[k]);
      vnet_buffer(b)->sw_if_index[VLIB_RX] = sw_if_index;
      vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
      n_bytes += vlib_buffer_length_in_chain(vm, b);
      if (PREDICT_FALSE(n_trace > 0)) {
        vlib_trace_buffer(vm, node, AF_PACKET_INPUT_NEXT_ETHERNET_INPUT, b, 0);
        auto *t =
            (af_packet_input_trace_t *)vlib_add_trace(vm, node, b, sizeof(af_packet_input_trace_t));
        t->next_index = AF_PACKET_INPUT_NEXT_ETHERNET_INPUT;
        t->hw_if_index = apif->hw_if_index;
        t->len = h->tp_len;
        t->snaplen = h->tp_snaplen;
        t->vlan_tci = h->tp_vlan_tci;
        t->status = h->tp_status;
        n_trace--;
      }
      to_next[n_rx++] = buffers[k];
      // The buffer now belongs to to_next. Marking the slot keeps the freeing loop below away from
      // it.
      buffers[k] = VLIB_BUFFER_INVALID_INDEX;
      // Comes after the trace has read the header, because the kernel may overwrite the frame from
      // here on.
      af_packet_frame_set_status(h, TP_STATUS_KERNEL);
      continue;
    }
    // Skipped and lost frames give their slot back too; a slot that stayed with us would stall the
    // ring when the kernel came round to it.
    af_packet_frame_set_status(h, TP_STATUS_KERNEL);
  }
  // Buffers allocated for frames that were not delivered.
  for (u32 k = 0; k < n_alloc; k++)
    if (buffers[k] != VLIB_BUFFER_INVALID_INDEX) vlib_buffer_free_one(vm, buffers[k]);
  vlib_set_trace_count(vm, node, n_trace);

  af_packet_input_count(vm, node, apif, AF_PACKET_ERROR_RX_TRUNCATED, n_truncated);
  af_packet_input_count(vm, node, apif, AF_PACKET_ERROR_RX_NO_BUFFER, n_no_buffer);
  if (n_rx) {
    vnet_interface_counter_add_combined(vnm, vm->thread_index, VNET_INTERFACE_COUNTER_RX,
                                        sw_if_index, n_rx, n_bytes);
    vlib_buffer_enqueue_to_single_next(vm, node, to_next, AF_PACKET_INPUT_NEXT_ETHERNET_INPUT,
                                       n_rx);
  }
  return n_rx;
}

// Adds up the frames from this node's queues on this thread. The word kept with each queue is used
// as its af_packet_if_t pointer, so whoever adds a queue for this node must store that pointer.
static uword af_packet_input_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  uword n = 0;
  for (uword q : vnet_rx_queues_polled(vm->thread_index, node->node_index))
    n += af_packet_device_input(vm, node, (af_packet_if_t *)q);
  return n;
}

static std::string format_af_packet_input_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  auto *t = va_arg(*args, af_packet_input_trace_t *);
  s = format(std::move(s), "af_packet: %U, next %u, len %u, snaplen %u",
             format_vnet_hw_if_index_name, vnet_get_main(), t->hw_if_index, t->next_index, t->len,
             t->snaplen);
  if (t->status & TP_STATUS_VLAN_VALID)
    s = format(std::move(s), ", vlan tci 0x%04x restored", t->vlan_tci);
  return s;
}

// The order of next_nodes must match the AF_PACKET_INPUT_NEXT values, since frames are enqueued by
// that index.
VLIB_REGISTER_NODE(af_packet_input_node) = {
    .function = af_packet_input_fn,
    .name = "af-packet-input",
    .vector_size = sizeof(u32),
    .format_buffer = nullptr,
    .unformat_buffer = nullptr,
    .format_trace = format_af_packet_input_trace,
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_DISABLED,
    .flags = 0,
    .n_errors = AF_PACKET_N_ERROR,
    .error_strings = af_packet_input_error_strings,
    .n_next_nodes = AF_PACKET_INPUT_N_NEXT,
    .next_nodes = {"error-drop", "ethernet-input"},
    .runtime_data_bytes = 0,
    .process_log2_n_stack_bytes = 0,
    .index = 0,
    .next_registration = nullptr,
};

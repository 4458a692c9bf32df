// af-packet-input: reads the receive rings of the AF_PACKET interfaces
// placed on this thread and hands their frames to ethernet-input.
#include <linux/if_ether.h>
#include <sys/socket.h>

#include <vector>

#include "host/infra/time.h"

#include "host/vlib/node.h"
#include "host/vlib/trace.h"
#include "host/vnet/devices/af_packet_offload.h"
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

// Buffers of one poll once offload work made more frames than ring frames.
std::vector<u32> &thread_out(void) {
  static thread_local std::vector<u32> v;
  return v;
}

// Ring index after i. A compare stands in for a modulo, so i must already be below n_frames; on a
// ring of 4 frames, 3 goes to 0.
always_inline u32 ring_next(const af_packet_ring_t *r, u32 i) {
  return i + 1 == r->n_frames ? 0 : i + 1;
}

// Drops of this node's own, counted on the node, the interface's driver
// figures and its drop counter.
void af_packet_input_count(vlib_main_t *vm, vlib_node_runtime_t *node, af_packet_if_t *apif,
                           af_packet_error_t e, u32 n) {
  if (!n) return;
  vlib_node_increment_counter(vm, node->node_index, e, n);
  af_packet_count_error(apif, e, n);
  vnet_interface_counter_add_simple(vnet_get_main(), vm->thread_index, VNET_INTERFACE_COUNTER_DROP,
                                    apif->sw_if_index, n);
}

// Work done on frames that were delivered: counted, not a drop.
void af_packet_input_note(vlib_main_t *vm, vlib_node_runtime_t *node, af_packet_if_t *apif,
                          af_packet_error_t e, u32 n) {
  if (!n) return;
  vlib_node_increment_counter(vm, node->node_index, e, n);
  af_packet_count_error(apif, e, n);
}

// A tag the kernel took out of a frame, to be put back after the addresses.
struct vlan_tag_t {
  bool present;
  u8 bytes[4];
};

vlan_tag_t frame_vlan_tag(const tpacket2_hdr *h) {
  vlan_tag_t t = {};
  if (!(h->tp_status & TP_STATUS_VLAN_VALID)) return t;
  u16 tpid = (h->tp_status & TP_STATUS_VLAN_TPID_VALID) ? h->tp_vlan_tpid : ETH_P_8021Q;
  t.present = true;
  t.bytes[0] = (u8)(tpid >> 8);
  t.bytes[1] = (u8)tpid;
  t.bytes[2] = (u8)(h->tp_vlan_tci >> 8);
  t.bytes[3] = (u8)h->tp_vlan_tci;
  return t;
}

// Copies n bytes of a frame into buffer bi, putting back a VLAN tag. False
// when the chain could not be completed (the buffer is freed).
bool af_packet_copy_data(vlib_main_t *vm, const u8 *data, u32 n, const vlan_tag_t &tag, u32 bi) {
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  bool put_tag = tag.present && n >= 12;
  u32 data_size = vlib_buffer_get_default_data_size(vm);
  if (PREDICT_TRUE(!put_tag && n <= data_size)) {
    memcpy(b->data, data, n);
    b->current_length = (u16)n;
    return true;
  }
  vlib_buffer_t *last = b;
  u32 want = n, copied = 0;
  if (put_tag) {
    want += sizeof tag.bytes;
    copied += vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)data, 12);
    copied += vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)tag.bytes,
                                                       sizeof tag.bytes);
    copied += vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)(data + 12), n - 12);
  } else {
    copied = vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)data, n);
  }
  if (copied == want) return true;
  vlib_buffer_free(vm, &bi, 1);
  return false;
}

// Frames made from one ring frame that needed software offload work: its
// segments, or the frame itself with its checksum completed.
struct offload_out_t {
  vlib_main_t *vm;
  const vlan_tag_t *tag;
  std::vector<u32> *out;
  u32 n_no_buffer;
};

void offload_emit(void *ctx, const u8 *frame, u32 len) {
  auto *o = (offload_out_t *)ctx;
  u32 bi;
  if (vlib_buffer_alloc(o->vm, &bi, 1) != 1 || !af_packet_copy_data(o->vm, frame, len, *o->tag, bi)) {
    o->n_no_buffer++;
    return;
  }
  o->out->push_back(bi);
}

// Per-thread room for frames read whole from the socket and their segments.
struct af_packet_offload_scratch_t {
  std::vector<u8> frame, segment;
  std::vector<u32> out;
  af_packet_offload_scratch_t()
      : frame(sizeof(virtio_net_hdr) + AF_PACKET_OFFLOAD_MAX_FRAME),
        segment(AF_PACKET_OFFLOAD_MAX_FRAME) {}
};

af_packet_offload_scratch_t &offload_scratch(void) {
  static thread_local af_packet_offload_scratch_t s;
  return s;
}

// Frames one poll hands on at most once large frames are segmented.
constexpr size_t AF_PACKET_MAX_RX_PER_POLL = 4 * VLIB_FRAME_SIZE;

// How often the polling thread reads the kernel's drop figures.
constexpr f64 AF_PACKET_STATS_INTERVAL = 0.1;

}  // namespace

void af_packet_read_kernel_stats(vlib_main_t *vm, af_packet_rxq_t *rxq) {
  tpacket_stats st = {};
  socklen_t len = sizeof st;
  if (rxq->fd < 0 || getsockopt(rxq->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return;
  // tp_packets counts what reached the ring and what was dropped before it.
  rxq->kernel_packets.fetch_add(st.tp_packets, std::memory_order_relaxed);
  if (!st.tp_drops) return;
  rxq->kernel_drops.fetch_add(st.tp_drops, std::memory_order_relaxed);
  af_packet_if_t *apif = rxq->apif;
  af_packet_count_error(apif, AF_PACKET_ERROR_RX_KERNEL_DROP, st.tp_drops);
  vlib_node_increment_counter(vm, af_packet_input_node.index, AF_PACKET_ERROR_RX_KERNEL_DROP,
                              st.tp_drops);
  vnet_interface_counter_add_simple(vnet_get_main(), vm->thread_index,
                                    VNET_INTERFACE_COUNTER_RX_MISS, apif->sw_if_index,
                                    st.tp_drops);
}

uword af_packet_device_input(vlib_main_t *vm, vlib_node_runtime_t *node, af_packet_rxq_t *rxq) {
  af_packet_if_t *apif = rxq->apif;
  af_packet_ring_t *rx = &rxq->rx;
  u64 now = clib_cpu_time_now();
  if (PREDICT_FALSE(now >= rxq->next_stats_clock)) {
    rxq->next_stats_clock = now + (u64)(AF_PACKET_STATS_INTERVAL * clib_cpu_clocks_per_second());
    af_packet_read_kernel_stats(vm, rxq);
  }
  u32 n_ready = 0;
  // Once around at most: a full ring smaller than a frame must not wrap.
  u32 max_ready = clib_min((u32)VLIB_FRAME_SIZE, rx->n_frames);
  for (u32 i = rx->next; n_ready < max_ready; i = ring_next(rx, i)) {
    if (!(af_packet_frame_status(af_packet_ring_frame(rx, i)) & TP_STATUS_USER)) break;
    n_ready++;
  }
  if (n_ready == 0) return 0;

  vnet_main_t *vnm = vnet_get_main();
  u32 sw_if_index = apif->sw_if_index;
  if (PREDICT_FALSE(!vnet_sw_interface_is_admin_up(vnm, sw_if_index))) {
    // Drained, so that stale traffic is not delivered when it comes up.
    for (u32 k = 0; k < n_ready; k++, rx->next = ring_next(rx, rx->next)) {
      tpacket2_hdr *h = af_packet_ring_frame(rx, rx->next);
      if (h->tp_status & TP_STATUS_COPY) (void)recv(rxq->fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
      af_packet_frame_set_status(h, TP_STATUS_KERNEL);
    }
    af_packet_input_count(vm, node, apif, AF_PACKET_ERROR_RX_ADMIN_DOWN, n_ready);
    return 0;
  }

  u32 buffers[VLIB_FRAME_SIZE];
  std::vector<u32> *to_next = nullptr;  // once a frame became several
  u32 direct[VLIB_FRAME_SIZE];
  u32 n_direct = 0;
  u32 n_alloc = vlib_buffer_alloc(vm, buffers, n_ready);
  u32 n_trace = vlib_get_trace_count(vm, node);
  u32 n_truncated = 0, n_no_buffer = 0, n_bad = 0, n_segmented = 0, n_csum = 0;
  u64 n_bytes = 0;
  u32 data_offset = TPACKET_ALIGN(sizeof(tpacket2_hdr));
  auto deliver = [&](u32 bi, const tpacket2_hdr *h) {
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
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
    if (PREDICT_FALSE(to_next != nullptr))
      to_next->push_back(bi);
    else
      direct[n_direct++] = bi;
  };
  for (u32 k = 0; k < n_ready; k++, rx->next = ring_next(rx, rx->next)) {
    // Segments of large frames can outnumber the ring frames many times:
    // the rest waits in the ring for the next poll.
    if (PREDICT_FALSE(to_next && to_next->size() >= AF_PACKET_MAX_RX_PER_POLL)) break;
    tpacket2_hdr *h = af_packet_ring_frame(rx, rx->next);
    auto *sll = (const sockaddr_ll *)((u8 *)h + data_offset);
    u8 *data = (u8 *)h + h->tp_mac;
    u32 n = h->tp_snaplen;
    const virtio_net_hdr *vh =
        rxq->vnet_hdr ? (const virtio_net_hdr *)(data - sizeof(virtio_net_hdr)) : nullptr;
    bool whole = !(h->tp_status & TP_STATUS_COPY);
    if (PREDICT_FALSE(sll->sll_pkttype == PACKET_OUTGOING)) {
      // Kernels without PACKET_IGNORE_OUTGOING show us what is sent here.
      if (!whole) (void)recv(rxq->fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
    } else if (PREDICT_FALSE(!whole || (vh && (vh->flags || vh->gso_type)))) {
      // Offload work: the frame from the socket's queue when the ring has
      // only its head, then checksums and segments in software.
      af_packet_offload_scratch_t &sc = offload_scratch();
      virtio_net_hdr hdr = vh ? *vh : virtio_net_hdr{};
      if (!whole) {
        iovec iov[2] = {{&hdr, rxq->vnet_hdr ? sizeof hdr : 0},
                        {sc.frame.data(), sc.frame.size()}};
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t got = recvmsg(rxq->fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
        size_t vlen = iov[0].iov_len;
        if (got < (ssize_t)vlen || (msg.msg_flags & MSG_TRUNC) ||
            (size_t)got - vlen != h->tp_len) {
          n_truncated++;
          af_packet_frame_set_status(h, TP_STATUS_KERNEL);
          continue;
        }
        data = sc.frame.data();
        n = (u32)(got - vlen);
      }
      vlan_tag_t tag = frame_vlan_tag(h);
      sc.out.clear();
      offload_out_t o = {vm, &tag, &sc.out, 0};
      af_packet_offload_result_t r =
          rxq->vnet_hdr ? af_packet_offload_frame(data, n, hdr, sc.segment.data(), offload_emit, &o)
                        : (offload_emit(&o, data, n), AF_PACKET_OFFLOAD_OK);
      n_no_buffer += o.n_no_buffer;
      if (r != AF_PACKET_OFFLOAD_OK) {
        n_bad++;
      } else {
        if (hdr.gso_type != VIRTIO_NET_HDR_GSO_NONE)
          n_segmented++;
        else if (hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)
          n_csum++;
        if (!to_next) {
          // From here on the frame's buffers go to a list without a bound.
          to_next = &thread_out();
          to_next->assign(direct, direct + n_direct);
        }
        for (u32 bi : sc.out) deliver(bi, h);
      }
    } else if (PREDICT_FALSE(h->tp_snaplen < h->tp_len)) {
      n_truncated++;
    } else if (PREDICT_FALSE(k >= n_alloc) ||
               !af_packet_copy_data(vm, data, n, frame_vlan_tag(h), buffers[k])) {
      n_no_buffer++;
      if (k < n_alloc) buffers[k] = VLIB_BUFFER_INVALID_INDEX;  // freed by the copy
    } else {
      deliver(buffers[k], h);
      buffers[k] = VLIB_BUFFER_INVALID_INDEX;
    }
    af_packet_frame_set_status(h, TP_STATUS_KERNEL);
  }
  // Buffers allocated for frames that were not delivered.
  for (u32 k = 0; k < n_alloc; k++)
    if (buffers[k] != VLIB_BUFFER_INVALID_INDEX) vlib_buffer_free_one(vm, buffers[k]);
  vlib_set_trace_count(vm, node, n_trace);

  af_packet_input_count(vm, node, apif, AF_PACKET_ERROR_RX_TRUNCATED, n_truncated);
  af_packet_input_count(vm, node, apif, AF_PACKET_ERROR_RX_NO_BUFFER, n_no_buffer);
  af_packet_input_count(vm, node, apif, AF_PACKET_ERROR_RX_OFFLOAD_BAD, n_bad);
  af_packet_input_note(vm, node, apif, AF_PACKET_ERROR_RX_SEGMENTED, n_segmented);
  af_packet_input_note(vm, node, apif, AF_PACKET_ERROR_RX_CSUM_COMPLETED, n_csum);
  u32 *out = to_next ? to_next->data() : direct;
  u32 n_rx = to_next ? (u32)to_next->size() : n_direct;
  if (n_rx) {
    vnet_interface_counter_add_combined(vnm, vm->thread_index, VNET_INTERFACE_COUNTER_RX,
                                        sw_if_index, n_rx, n_bytes);
    vlib_buffer_enqueue_to_single_next(vm, node, out, AF_PACKET_INPUT_NEXT_ETHERNET_INPUT, n_rx);
  }
  return n_rx;
}

static uword af_packet_input_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  uword n = 0;
  for (uword q : vnet_rx_queues_polled(vm->thread_index, node->node_index))
    n += af_packet_device_input(vm, node, (af_packet_rxq_t *)q);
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

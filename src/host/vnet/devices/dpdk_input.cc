// dpdk-input: receives bursts from the DPDK receive queues placed on this
// thread and hands the frames, in the same buffers, to ethernet-input.
#include <rte_ethdev.h>

#include "host/infra/time.h"
#include "host/vlib/node.h"
#include "host/vlib/trace.h"
#include "host/vnet/devices/dpdk_priv.h"
#include "host/vnet/devices/rx_queue.h"
#include "host/vnet/ethernet/ethernet.h"

namespace {

// Receives a burst from a port queue polled by the calling thread, turns the mbufs into host
// buffers in place, and enqueues their indices to ethernet-input. The node function walks the
// thread's queues and calls dpdk_device_input for each; that call converts the mbufs with
// dpdk_mbuf_to_host, then adds traces and counters. The host buffer lies directly behind its mbuf,
// so conversion rewrites metadata and leaves the packet bytes where they are. If the interface is
// administratively down, the burst is freed and counted instead of converted.
const char *const dpdk_input_error_strings[] = {
#define _(f, s) s,
    foreach_dpdk_error
#undef _
};

// Host metadata of a received mbuf: lengths, the chain, checksum results.
// Returns the frame's length.
always_inline u32 dpdk_mbuf_to_host(vlib_main_t *vm, dpdk_device_t *xd, rte_mbuf *m,
                                    u32 sw_if_index) {
  vlib_buffer_t *b = dpdk_mbuf_to_buffer(m);
  dpdk_tsan_acquire(m);
  if (PREDICT_FALSE(xd->rx_mbufs_recycled)) {
    // Not fresh from the pool: its host metadata is from an earlier life.
    u8 ref = b->ref_count;
    // The clear stops at pre_data, so the headroom and the received bytes behind it survive.
    // ref_count lies in the cleared range and is carried across.
    memset(b, 0, offsetof(vlib_buffer_t, pre_data));
    b->ref_count = ref;
  }
  // data_off counts from the start of pre-data, current_data from b->data. Default headroom
  // therefore gives 0, and a smaller data_off gives a negative value, hence the signed cast.
  b->current_data = (i16)(m->data_off - VLIB_BUFFER_PRE_DATA_SIZE);
  b->current_length = m->data_len;
  u32 flags = 0;
  u64 ol = m->ol_flags;
  if ((ol & RTE_MBUF_F_RX_L4_CKSUM_MASK) == RTE_MBUF_F_RX_L4_CKSUM_GOOD)
    flags |= VNET_BUFFER_F_L4_CHECKSUM_COMPUTED | VNET_BUFFER_F_L4_CHECKSUM_CORRECT;
  vnet_buffer(b)->sw_if_index[VLIB_RX] = sw_if_index;
  vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
  if (PREDICT_TRUE(m->nb_segs == 1)) {
    b->flags = flags;
    return m->data_len;
  }
  // A chain: link the host buffers the same way, and leave each mbuf as a
  // single segment, as the pool expects of the buffers it takes back.
  b->flags = flags | VLIB_BUFFER_NEXT_PRESENT | VLIB_BUFFER_TOTAL_LENGTH_VALID;
  // pkt_len spans the chain, data_len just this segment: 3000 bytes in segments of 1000 store 2000
  // here and return 3000.
  b->total_length_not_including_first_buffer = m->pkt_len - m->data_len;
  u32 len = m->pkt_len;
  vlib_buffer_t *prev = b;
  rte_mbuf *s = m->next;
  m->next = nullptr;
  m->nb_segs = 1;
  while (s) {
    dpdk_tsan_acquire(s);
    vlib_buffer_t *sb = dpdk_mbuf_to_buffer(s);
    if (PREDICT_FALSE(xd->rx_mbufs_recycled)) sb->ref_count = 1;
    sb->current_data = (i16)(s->data_off - VLIB_BUFFER_PRE_DATA_SIZE);
    sb->current_length = s->data_len;
    sb->flags = 0;
    prev->next_buffer = vlib_get_buffer_index(vm, sb);
    // On the first pass prev is the head, which already has the flag. The last segment keeps flags
    // 0, and that ends the chain, since its next_buffer is not written.
    prev->flags |= VLIB_BUFFER_NEXT_PRESENT;
    prev = sb;
    // next must be read before the link is cut, or the rest of the chain would be lost.
    rte_mbuf *next = s->next;
    s->next = nullptr;
    s->nb_segs = 1;
    s = next;
  }
  return len;
}

}  // namespace

uword dpdk_device_input(vlib_main_t *vm, vlib_node_runtime_t *node, dpdk_device_t *xd, u16 queue) {
  // Tying this to queue 0 reads the port's missed count once per interval, however many queues it
  // has. It comes before the burst so that idle polls refresh it too.
  if (queue == 0) {
    u64 now = clib_cpu_time_now();
    if (PREDICT_FALSE(now >= xd->next_missed_clock)) {
      xd->next_missed_clock = now + (u64)(0.1 * clib_cpu_clocks_per_second());
      dpdk_read_rx_missed(vm, xd);
    }
  }
  rte_mbuf *mbufs[VLIB_FRAME_SIZE];
  u16 n = rte_eth_rx_burst(xd->port_id, queue, mbufs, VLIB_FRAME_SIZE);
  if (n == 0) return 0;
  vnet_main_t *vnm = vnet_get_main();
  u32 sw_if_index = xd->sw_if_index;
  // The queue is still emptied while the interface is down, so old frames do not wait in it and
  // come through once it is set up.
  if (PREDICT_FALSE(!vnet_sw_interface_is_admin_up(vnm, sw_if_index))) {
    for (u16 i = 0; i < n; i++) dpdk_tsan_acquire(mbufs[i]);
    rte_pktmbuf_free_bulk(mbufs, n);
    vlib_node_increment_counter(vm, node->node_index, DPDK_ERROR_RX_ADMIN_DOWN, n);
    dpdk_count_error(xd, DPDK_ERROR_RX_ADMIN_DOWN, n);
    vnet_interface_counter_add_simple(vnm, vm->thread_index, VNET_INTERFACE_COUNTER_DROP,
                                      sw_if_index, n);
    return 0;
  }
  u32 bi[VLIB_FRAME_SIZE];
  u64 n_bytes = 0;
  u32 i = 0;
  // With n = 10 the passes start at 0 and 4, and the loop below takes 8 and 9. Only the first pass
  // prefetches, because 4 + 8 exceeds 10.
  for (; i + 4 <= n; i += 4) {
    if (i + 8 <= n)
      for (u32 k = 4; k < 8; k++) {
        CLIB_PREFETCH(mbufs[i + k], CLIB_CACHE_LINE_BYTES, LOAD);
        CLIB_PREFETCH(dpdk_mbuf_to_buffer(mbufs[i + k]), CLIB_CACHE_LINE_BYTES, STORE);
      }
    for (u32 k = 0; k < 4; k++) {
      n_bytes += dpdk_mbuf_to_host(vm, xd, mbufs[i + k], sw_if_index);
      bi[i + k] = vlib_get_buffer_index(vm, dpdk_mbuf_to_buffer(mbufs[i + k]));
    }
  }
  for (; i < n; i++) {
    n_bytes += dpdk_mbuf_to_host(vm, xd, mbufs[i], sw_if_index);
    bi[i] = vlib_get_buffer_index(vm, dpdk_mbuf_to_buffer(mbufs[i]));
  }
  if (PREDICT_FALSE(vlib_get_trace_count(vm, node) > 0)) {
    u32 n_trace = vlib_get_trace_count(vm, node);
    for (u32 k = 0; k < n && n_trace > 0; k++, n_trace--) {
      vlib_buffer_t *b = vlib_get_buffer(vm, bi[k]);
      vlib_trace_buffer(vm, node, DPDK_INPUT_NEXT_ETHERNET_INPUT, b, 0);
      auto *t = (dpdk_input_trace_t *)vlib_add_trace(vm, node, b, sizeof(dpdk_input_trace_t));
      t->hw_if_index = xd->hw_if_index;
      t->queue_id = queue;
      // Conversion has already reset the mbuf's nb_segs to 1, so the host flag is used instead: 2
      // means chained, not a count, and a three-segment frame also records 2.
      t->nb_segs = (u16)(1 + !!(b->flags & VLIB_BUFFER_NEXT_PRESENT));
      t->pkt_len = (u32)vlib_buffer_length_in_chain(vm, b);
      t->ol_flags = mbufs[k]->ol_flags;
    }
    // Writes back what is left of the trace budget, so later bursts continue from there.
    vlib_set_trace_count(vm, node, n_trace);
  }
  vnet_interface_counter_add_combined(vnm, vm->thread_index, VNET_INTERFACE_COUNTER_RX, sw_if_index,
                                      n, n_bytes);
  vlib_buffer_enqueue_to_single_next(vm, node, bi, DPDK_INPUT_NEXT_ETHERNET_INPUT, n);
  return n;
}

static uword dpdk_input_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  uword n = 0;
  for (uword q : vnet_rx_queues_polled(vm->thread_index, node->node_index)) {
    auto *rxq = (dpdk_rx_queue_t *)q;
    n += dpdk_device_input(vm, node, rxq->xd, rxq->queue_id);
  }
  return n;
}

static std::string format_dpdk_input_trace(std::string s, va_list *args) {
  // Both leading arguments must be consumed to reach the trace record, though neither is used.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  auto *t = va_arg(*args, dpdk_input_trace_t *);
  return format(std::move(s), "dpdk: %U queue %u, %u bytes%s, ol_flags 0x%llx",
                format_vnet_hw_if_index_name, vnet_get_main(), t->hw_if_index, t->queue_id,
                t->pkt_len, t->nb_segs > 1 ? " (chained)" : "", (unsigned long long)t->ol_flags);
}

VLIB_REGISTER_NODE(dpdk_input_node) = {
    .function = dpdk_input_fn,
    .name = "dpdk-input",
    .vector_size = sizeof(u32),
    .format_buffer = nullptr,
    .unformat_buffer = nullptr,
    .format_trace = format_dpdk_input_trace,
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_DISABLED,
    .flags = 0,
    .n_errors = DPDK_N_ERROR,
    .error_strings = dpdk_input_error_strings,
    .n_next_nodes = DPDK_INPUT_N_NEXT,
    .next_nodes = {"error-drop", "ethernet-input"},
    .runtime_data_bytes = 0,
    .process_log2_n_stack_bytes = 0,
    .index = 0,
    .next_registration = nullptr,
};

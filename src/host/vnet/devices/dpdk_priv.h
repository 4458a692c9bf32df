// Conversions between host buffers and the mbufs in front of them, shared
// by the DPDK device, its input node and tests.
// Include it, or DPDK's headers, before any host header: the host's
// always_inline macro would rewrite their attributes.
#pragma once

#include <rte_mbuf.h>

#include "host/vlib/buffer.h"
#include "host/vnet/devices/dpdk.h"

// The mbuf's data room starts at the buffer's pre-data, so the default
// headroom puts a received frame at b->data[0].
static_assert(RTE_PKTMBUF_HEADROOM == VLIB_BUFFER_PRE_DATA_SIZE);
static_assert(sizeof(rte_mbuf) == 128);
// The buffer's metadata lines are the mbuf's private area.
#define DPDK_MBUF_PRIV_SIZE offsetof(vlib_buffer_t, pre_data)

always_inline vlib_buffer_t *dpdk_mbuf_to_buffer(rte_mbuf *m) {
  return (vlib_buffer_t *)(m + 1);
}
always_inline rte_mbuf *dpdk_buffer_to_mbuf(vlib_buffer_t *b) {
  return (rte_mbuf *)b - 1;
}

// What the driver delivered is annotated for the thread sanitizer: the
// drivers' own rings are not instrumented, so the hand-over between the
// thread that filled an mbuf and the one that reads it is invisible to it.
#if defined(__SANITIZE_THREAD__)
#define DPDK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DPDK_TSAN 1
#endif
#endif
#ifdef DPDK_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
always_inline void dpdk_tsan_acquire(rte_mbuf *m) {
  __tsan_acquire(m);
}
always_inline void dpdk_tsan_release(rte_mbuf *m) {
  __tsan_release(m);
}
#else
always_inline void dpdk_tsan_acquire(rte_mbuf *) {}
always_inline void dpdk_tsan_release(rte_mbuf *) {}
#endif

always_inline void dpdk_count_error(dpdk_device_t *xd, dpdk_error_t e, u64 n) {
  xd->errors[e].fetch_add(n, std::memory_order_relaxed);
}

uword dpdk_device_input(vlib_main_t *vm, vlib_node_runtime_t *node, dpdk_device_t *xd, u16 queue);

struct dpdk_input_trace_t {
  u32 hw_if_index;
  u16 queue_id;
  u16 nb_segs;
  u32 pkt_len;
  u64 ol_flags;
};
struct dpdk_tx_trace_t {
  u32 sw_if_index;
  u16 queue_id;
  u32 len;
};

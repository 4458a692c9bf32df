// Ring access shared by the AF_PACKET device and its input node.
#pragma once

#include <linux/if_packet.h>

#include "host/vnet/devices/af_packet.h"

always_inline tpacket2_hdr *af_packet_ring_frame(af_packet_ring_t *r, u32 i) {
  return (tpacket2_hdr *)(r->base + (uword)i * r->frame_size);
}
// The kernel writes tp_status last on receive and reads it first on transmit.
always_inline u32 af_packet_frame_status(const tpacket2_hdr *h) {
  return __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
}
always_inline void af_packet_frame_set_status(tpacket2_hdr *h, u32 status) {
  __atomic_store_n(&h->tp_status, status, __ATOMIC_RELEASE);
}
always_inline void af_packet_count_error(af_packet_if_t *apif, af_packet_error_t e, u64 n) {
  apif->errors[e].fetch_add(n, std::memory_order_relaxed);
}

// Where transmitted data starts in a tx frame (no PACKET_TX_HAS_OFF).
#define AF_PACKET_TX_DATA_OFFSET TPACKET_ALIGN(sizeof(tpacket2_hdr))

// Trace records.
struct af_packet_input_trace_t {
  u32 next_index;
  u32 hw_if_index;
  u32 len;       // bytes on the wire
  u32 snaplen;   // bytes in the ring
  u16 vlan_tci;  // valid with TP_STATUS_VLAN_VALID
  u32 status;
};
struct af_packet_tx_trace_t {
  u32 sw_if_index;
  u32 len;
};

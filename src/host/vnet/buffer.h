// vnet's per-buffer metadata, overlaid on vlib_buffer_t::opaque, and the
// vnet buffer flags (bits 4 and up of vlib_buffer_t::flags).
//
// Layout of the 40 opaque bytes (offsets in bytes):
//    0  sw_if_index[VLIB_RX], 4 sw_if_index[VLIB_TX]
//    8  l2_hdr_offset, 10 l3_hdr_offset, 12 l4_hdr_offset (i16, from data[0])
//   14  feature_arc_index, 15 oflags (VNET_BUFFER_OFFLOAD_F_*)
//   16  one union of 24 bytes, by path:
//       ip:      16 adj_index[VLIB_RX], 20 adj_index[VLIB_TX], 24 flow_hash,
//                28 save_protocol / icmp words, 32 fib_index
//       ip_frag: 16 pad[2] (over ip.adj_index, so the adjacency survives
//                fragmentation), 24 mtu, 26 next_index, 27 flags (over
//                ip.flow_hash: whoever fills the fragmentation parameters
//                has consumed flow_hash first)
//       l2:      16 feature_bitmap, 20 bd_index, 22 shg, 23 bd_sn, 24 l2_len
//                (the L2 path owns these words between ethernet-input and
//                interface-output)
// A plug-in may keep its own words in ip.adj_index[] / ip.flow_hash between
// its own nodes; no host node reads them on the way.
#pragma once

#include "host/infra/types.h"
#include "host/vlib/buffer.h"

enum vlib_rx_or_tx_t { VLIB_RX = 0, VLIB_TX = 1, VLIB_N_RX_TX = 2 };

// vnet buffer flags: bit n of the list is 1 << (32 - n), so they stay clear
// of vlib's own low flags; AVAIL1 is 0x2000.
#define VNET_BUFFER_FLAG_BIT(n) (1u << (32 - (n)))
#define foreach_vnet_buffer_flag                    \
  _(1, L4_CHECKSUM_COMPUTED, "l4-cksum-computed")   \
  _(2, L4_CHECKSUM_CORRECT, "l4-cksum-correct")     \
  _(3, VLAN_2_DEEP, "vlan-2-deep")                  \
  _(4, VLAN_1_DEEP, "vlan-1-deep")                  \
  _(5, SPAN_CLONE, "span-clone")                    \
  _(6, LOOP_COUNTER_VALID, "loop-counter-valid")    \
  _(7, LOCALLY_ORIGINATED, "local")                 \
  _(8, IS_IP4, "ip4")                               \
  _(9, IS_IP6, "ip6")                               \
  _(10, OFFLOAD, "offload")                         \
  _(11, IS_NATED, "natted")                         \
  _(12, L2_HDR_OFFSET_VALID, "l2-hdr-offset-valid") \
  _(13, L3_HDR_OFFSET_VALID, "l3-hdr-offset-valid") \
  _(14, L4_HDR_OFFSET_VALID, "l4-hdr-offset-valid") \
  _(15, FLOW_REPORT, "flow-report")                 \
  _(16, IS_DVR, "dvr")                              \
  _(17, QOS_DATA_VALID, "qos-data-valid")           \
  _(18, GSO, "gso")                                 \
  _(19, AVAIL1, "avail1")                           \
  _(20, AVAIL2, "avail2")                           \
  _(21, AVAIL3, "avail3")                           \
  _(22, AVAIL4, "avail4")                           \
  _(23, AVAIL5, "avail5")                           \
  _(24, AVAIL6, "avail6")                           \
  _(25, AVAIL7, "avail7")                           \
  _(26, AVAIL8, "avail8")                           \
  _(27, AVAIL9, "avail9")                           \
  _(28, AVAIL10, "avail10")

enum : u32 {
#define _(bit, name, str) VNET_BUFFER_F_##name = VNET_BUFFER_FLAG_BIT(bit),
  foreach_vnet_buffer_flag
#undef _
};
static_assert(VNET_BUFFER_F_AVAIL1 == 0x2000, "plug-ins rely on this value");
static_assert((VNET_BUFFER_F_AVAIL10 & VLIB_BUFFER_FLAGS_ALL) == 0, "clear of vlib flags");

// Offload requests (vnet_buffer (b)->oflags), valid with VNET_BUFFER_F_OFFLOAD.
enum : u8 {
  VNET_BUFFER_OFFLOAD_F_IP_CKSUM = 1 << 0,
  VNET_BUFFER_OFFLOAD_F_TCP_CKSUM = 1 << 1,
  VNET_BUFFER_OFFLOAD_F_UDP_CKSUM = 1 << 2,
  VNET_BUFFER_OFFLOAD_F_OUTER_IP_CKSUM = 1 << 3,
  VNET_BUFFER_OFFLOAD_F_OUTER_UDP_CKSUM = 1 << 4,
  VNET_BUFFER_OFFLOAD_F_TNL_VXLAN = 1 << 5,
  VNET_BUFFER_OFFLOAD_F_TNL_IPIP = 1 << 6,
};

struct vnet_buffer_opaque_t {
  u32 sw_if_index[VLIB_N_RX_TX];
  i16 l2_hdr_offset;
  i16 l3_hdr_offset;
  i16 l4_hdr_offset;
  u8 feature_arc_index;
  u8 oflags;
  union {
    struct {
      u32 adj_index[VLIB_N_RX_TX];
      union {
        struct {
          u32 flow_hash;
          union {
            u32 save_protocol;
            u32 save_rewrite_length;
          };
          u32 fib_index;
        };
        struct {
          u8 type;
          u8 code;
          u32 data;
        } icmp;
      };
    } ip;

    // Parameters of ip4-frag: the MTU to cut to and the next node (an
    // ip4-frag next slot, IP_FRAG_NEXT_*) that receives the fragments.
    struct {
      u32 pad[2];
      u16 mtu;
      u8 next_index;
      u8 flags;
    } ip_frag;

    struct {
      u32 feature_bitmap;
      u16 bd_index;
      u8 shg;  // split-horizon group of the receive port
      u8 bd_sn;
      u8 l2_len;  // Ethernet header and tags
      u8 pad[3];
    } l2;

    u32 unused[6];
  };
};
static_assert(sizeof(vnet_buffer_opaque_t) <= sizeof(((vlib_buffer_t *)0)->opaque),
              "vnet metadata fits the opaque area");
static_assert(offsetof(vnet_buffer_opaque_t, ip.adj_index) == 16);
static_assert(offsetof(vnet_buffer_opaque_t, ip.flow_hash) == 24);
static_assert(offsetof(vnet_buffer_opaque_t, ip_frag.mtu) == 24);

#define vnet_buffer(b) ((vnet_buffer_opaque_t *)(b)->opaque)

always_inline void vnet_buffer_offload_flags_set(vlib_buffer_t *b, u8 oflags) {
  if (b->flags & VNET_BUFFER_F_OFFLOAD) {
    vnet_buffer(b)->oflags |= oflags;
  } else {
    vnet_buffer(b)->oflags = oflags;
    b->flags |= VNET_BUFFER_F_OFFLOAD;
  }
}

always_inline void vnet_buffer_offload_flags_clear(vlib_buffer_t *b, u8 oflags) {
  vnet_buffer(b)->oflags &= ~oflags;
  if (vnet_buffer(b)->oflags == 0) b->flags &= ~VNET_BUFFER_F_OFFLOAD;
}

// (u32 flags): the vnet flag names, space separated.
format_function_t format_vnet_buffer_flags;
// (vlib_buffer_t *b): vnet metadata (interfaces, offsets, flags) on one line.
format_function_t format_vnet_buffer;

// What Linux leaves undone in frames it hands a packet socket with its
// default offloads on, described by the virtio-net header in front of each
// frame (PACKET_VNET_HDR): a TCP or UDP checksum left to the device
// (CHECKSUM_PARTIAL, seen from a sender on the same machine), and frames
// larger than the wire allows (GRO, LRO, or TSO/USO of a local sender over
// veth). Both are finished here in software so that what leaves through a
// tunnel or another port is what a NIC would have put on the wire.
//
// Pure functions of the frame bytes, without the host: also fuzzed.
#pragma once

#include "host/infra/types.h"

// The virtio-net header as a packet socket writes it in front of a frame
// (little-endian fields on the machines we run on).
struct __attribute__((packed)) virtio_net_hdr {
  u8 flags;
  u8 gso_type;
  u16 hdr_len;
  u16 gso_size;
  u16 csum_start;
  u16 csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
enum : u8 {
  VIRTIO_NET_HDR_F_NEEDS_CSUM = 1,
  VIRTIO_NET_HDR_F_DATA_VALID = 2,
  VIRTIO_NET_HDR_GSO_NONE = 0,
  VIRTIO_NET_HDR_GSO_TCPV4 = 1,
  VIRTIO_NET_HDR_GSO_UDP = 3,
  VIRTIO_NET_HDR_GSO_TCPV6 = 4,
  VIRTIO_NET_HDR_GSO_UDP_L4 = 5,
  VIRTIO_NET_HDR_GSO_ECN = 0x80,
};

enum af_packet_offload_result_t {
  AF_PACKET_OFFLOAD_OK,
  AF_PACKET_OFFLOAD_BAD,  // the header does not describe this frame
};

// Largest frame a packet socket can hand over whole (64 KiB of IP plus
// link-layer headers and tags).
constexpr u32 AF_PACKET_OFFLOAD_MAX_FRAME = 65536 + 64;

// Completes a checksum left to offload: the ones'-complement sum of
// frame[csum_start, len), whose checksum field already holds the pseudo
// header's sum, is stored at csum_start + csum_offset.
af_packet_offload_result_t af_packet_offload_complete_csum(u8 *frame, u32 len, u32 csum_start,
                                                           u32 csum_offset);

// Called once per segment, in order; the bytes are valid during the call.
typedef void(af_packet_segment_fn_t)(void *ctx, const u8 *frame, u32 len);

// Cuts a GSO frame (TCP over IPv4 or IPv6, or UDP with L4 segmentation)
// into frames of at most gso_size bytes of payload each, with their own
// lengths, IPv4 identifications, TCP sequence numbers and flags, and
// complete checksums; a frame with no more payload than gso_size comes out
// as one frame with its checksums completed. scratch holds one segment
// (at least AF_PACKET_OFFLOAD_MAX_FRAME bytes). Nothing is emitted on BAD.
af_packet_offload_result_t af_packet_offload_segment(const u8 *frame, u32 len,
                                                     const virtio_net_hdr &h, u8 *scratch,
                                                     af_packet_segment_fn_t *emit, void *ctx);

// Finishes one received frame as its header asks: segments GSO frames,
// completes a checksum left to offload, and passes any other frame as it
// is. frame may be modified. Emits every resulting frame.
af_packet_offload_result_t af_packet_offload_frame(u8 *frame, u32 len, const virtio_net_hdr &h,
                                                   u8 *scratch, af_packet_segment_fn_t *emit,
                                                   void *ctx);

// The packets the plug-in reads and writes: byte order and unaligned loads
// and stores, the GRE and outer headers, the TCP header and its MSS clamp,
// the inner frame's VLAN and IPv4.
#pragma once

#include <cstddef>
#include <cstring>

#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/ip4/ip4_packet.h"

// Outer header sizes of the tunnel.
#define V2UZUR_IP4_OVERHEAD 24  // outer IPv4 + GRE
#define V2UZUR_IP6_OVERHEAD 44  // outer IPv6 + GRE

// Packet words at any alignment, in the processor's byte order.
template <typename T>
always_inline T v2uzur_load(const void *p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Byte order. The wire is big-endian; everything the plug-in computes with
// is in the processor's order. One family carries values between the two:
//   - v2uzur_be16_t / v2uzur_be32_t: a multi-byte field of a wire header,
//     read with host(), written with set(), its bits tested with any();
//   - v2uzur_be(raw): a field of the host's headers (a raw integer in wire
//     order) seen as one of those;
//   - v2uzur_load_be16/32, v2uzur_store_be16: wire-order bytes at any offset;
//   - v2uzur_to_be16/32: a value in wire order, for a word built in a register.
// Comparing host() with a constant costs nothing: the compiler compares the
// raw word with the swapped constant.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
constexpr u16 v2uzur_to_be16(u16 v) { return __builtin_bswap16(v); }
constexpr u32 v2uzur_to_be32(u32 v) { return __builtin_bswap32(v); }
template <typename T>
struct __attribute__((packed)) v2uzur_be_t {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  T wire;
  static constexpr T swap(T v) {
    if constexpr (sizeof(T) == 2)
      return v2uzur_to_be16(v);
    else
      return v2uzur_to_be32(v);
  }
  constexpr T host() const { return swap(wire); }
  constexpr void set(T v) { wire = swap(v); }
  // Whether any of the bits (in host order) is set, tested in wire order.
  constexpr bool any(T bits) const { return (wire & swap(bits)) != 0; }
};
using v2uzur_be16_t = v2uzur_be_t<u16>;
using v2uzur_be32_t = v2uzur_be_t<u32>;
static_assert(sizeof(v2uzur_be16_t) == 2 && alignof(v2uzur_be16_t) == 1);
static_assert(sizeof(v2uzur_be32_t) == 4 && alignof(v2uzur_be32_t) == 1);
template <typename T>
constexpr v2uzur_be_t<T> v2uzur_be(T raw) {
  return v2uzur_be_t<T>{raw};
}
always_inline u16 v2uzur_load_be16(const void *p) { return v2uzur_load<v2uzur_be16_t>(p).host(); }
always_inline u32 v2uzur_load_be32(const void *p) { return v2uzur_load<v2uzur_be32_t>(p).host(); }
always_inline void v2uzur_store_be16(void *p, u16 v) {
  v2uzur_be16_t f;
  f.set(v);
  memcpy(p, &f, sizeof(f));
}
// A ones'-complement sum of big-endian words folded to 16 bits.
always_inline u16 v2uzur_fold_be16(u64 s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (u16)s;
}

// The 4-byte GRE header: flags and version, then the protocol type.
struct __attribute__((packed)) gre_header_t {
  v2uzur_be16_t flags_and_version;
  v2uzur_be16_t protocol;
};
static_assert(sizeof(gre_header_t) == 4);
static_assert(offsetof(gre_header_t, flags_and_version) == 0 && offsetof(gre_header_t, protocol) == 2);

// The 24-byte outer header: IPv4 without options, then GRE.
struct __attribute__((packed)) ip4_and_gre_header_t {
  ip4_header_t ip4;
  gre_header_t gre;
};
static_assert(sizeof(ip4_and_gre_header_t) == V2UZUR_IP4_OVERHEAD);

// GRE flag bits (host order) that add words after the 4-byte header, and the version.
#define GRE_FLAGS_CHECKSUM 0x8000
#define GRE_FLAGS_ROUTING 0x4000
#define GRE_FLAGS_KEY 0x2000
#define GRE_FLAGS_SEQUENCE 0x1000
#define GRE_VERSION_MASK 0x0007

// Bytes of a GRE header with these flags (host order): the 4 fixed bytes and
// one word each for the checksum (also present with routing), key and
// sequence number. Routing entries, which follow, are not counted.
always_inline u32 v2uzur_gre_header_bytes(u16 flags_and_version) {
  u32 n = sizeof(gre_header_t);
  if (flags_and_version & (GRE_FLAGS_CHECKSUM | GRE_FLAGS_ROUTING)) n += 4;
  if (flags_and_version & GRE_FLAGS_KEY) n += 4;
  if (flags_and_version & GRE_FLAGS_SEQUENCE) n += 4;
  return n;
}
// Flag bits that the receive node cannot honour: routing, strict source
// route, recursion control and the reserved bits.
#define GRE_FLAGS_UNSUPPORTED 0x4ff8

struct __attribute__((packed)) tcp_header_t {
  v2uzur_be16_t src_port;
  v2uzur_be16_t dst_port;
  v2uzur_be32_t seq_number;
  v2uzur_be32_t ack_number;
  u8 data_offset_and_reserved;  // header length in words, upper nibble
  u8 flags;
  v2uzur_be16_t window;
  v2uzur_be16_t checksum;
  v2uzur_be16_t urgent_pointer;
};
static_assert(sizeof(tcp_header_t) == 20);
static_assert(offsetof(tcp_header_t, data_offset_and_reserved) == 12 &&
              offsetof(tcp_header_t, checksum) == 16);
#define TCP_FLAG_FIN 0x01
#define TCP_FLAG_SYN 0x02
#define TCP_FLAG_RST 0x04
#define TCP_FLAG_ACK 0x10
#define TCP_OPTION_EOL 0
#define TCP_OPTION_NOOP 1
#define TCP_OPTION_MSS 2


// The inner frame's 802.1Q tag. frame: the Ethernet header, its 14 bytes
// present. Tagged: the EtherType at bytes 12-13 is 0x8100 (0x88a8 and any
// other are untagged). The tag's VLAN id is the low 12 bits of bytes 14-15
// (priority and DEI ignored); the caller has checked that they are present.
#define V2UZUR_TAGGED_HEADER_BYTES (sizeof(ethernet_header_t) + sizeof(ethernet_vlan_header_t))
always_inline bool v2uzur_frame_tagged(const u8 *frame) {
  return v2uzur_load_be16(frame + 12) == ETHERNET_TYPE_VLAN;
}
always_inline u16 v2uzur_frame_tag_vlan(const u8 *frame) {
  return ethernet_vlan_id((const ethernet_vlan_header_t *)(frame + sizeof(ethernet_header_t)));
}
// The VLAN id of a frame of len bytes (at least 14): the tag's, or 0 when it
// is untagged or the tag is cut short.
always_inline u16 v2uzur_frame_vlan(const u8 *frame, u32 len) {
  return v2uzur_frame_tagged(frame) && len >= V2UZUR_TAGGED_HEADER_BYTES
             ? v2uzur_frame_tag_vlan(frame)
             : 0;
}

// What the MSS clamp saw in one packet, copied into the node traces.
struct mss_clamp_report_t {
  bool is_tcp_syn;
  bool is_tcp_synack;
  bool is_mss_set;
  bool mss_changed;
  u16 mss_before;
  u16 mss_after;
};

// Lowers every MSS option above mss_clamping (host order, not 0) of a SYN or
// SYN+ACK to the clamp and updates the TCP checksum incrementally. The walk
// stays within the n_bytes bytes that are present from the start of the TCP
// header (the first segment's end, bounded by the IPv4 total length): a
// header whose data offset runs past them is left alone, and a malformed
// option list (an MSS option of any length but 4 included) ends the walk.
// report may be null.
void v2uzur_encap_mss_fixup(tcp_header_t *tcp0, u16 mss_clamping, mss_clamp_report_t *report,
                            u32 n_bytes);
// (const mss_clamp_report_t *): the MSS line of the node traces, or nothing.
format_function_t format_v2uzur_mss_report;

// The inner frame as the receive and encapsulation nodes read it: VLAN id
// and, when the first segment holds them, the inner IPv4 and TCP headers.
struct v2uzur_inner_t {
  u16 vlan_tag;
  ip4_header_t *ip4;   // null: none (not IPv4, or not within the segment)
  tcp_header_t *tcp;   // null: none
  u32 tcp_bytes;       // bytes present from the TCP header on, for the MSS walk
};

// frame: the inner Ethernet header; n_bytes: what the first segment holds
// from there (at least 14). An 802.1Q tag gives the VLAN id (priority and
// DEI ignored); any other EtherType, 0x88a8 included, is untagged.
always_inline void v2uzur_parse_inner(u8 *frame, u32 n_bytes, v2uzur_inner_t *in) {
  in->vlan_tag = 0;
  in->ip4 = nullptr;
  in->tcp = nullptr;
  in->tcp_bytes = 0;
  const ethernet_header_t *eth = (const ethernet_header_t *)frame;
  u16 type = v2uzur_be(eth->type).host();
  u32 l3 = sizeof(ethernet_header_t);
  if (v2uzur_frame_tagged(frame)) {
    if (n_bytes < V2UZUR_TAGGED_HEADER_BYTES) return;
    const ethernet_vlan_header_t *tag = (const ethernet_vlan_header_t *)(eth + 1);
    in->vlan_tag = v2uzur_frame_tag_vlan(frame);
    type = v2uzur_be(tag->type).host();
    l3 += sizeof(ethernet_vlan_header_t);
  }
  if (type != ETHERNET_TYPE_IP4 || n_bytes < l3 + sizeof(ip4_header_t)) return;
  ip4_header_t *ip4 = (ip4_header_t *)(frame + l3);
  in->ip4 = ip4;
  u32 ihl = ip4_header_bytes(ip4);
  if (ip4->protocol != IP_PROTOCOL_TCP || ihl < sizeof(ip4_header_t)) return;
  // Only a version 4 header whose lengths fit the bytes present carries a
  // TCP header worth clamping; the walk ends with the IPv4 packet.
  if (ip4_header_version(ip4) != 4) return;
  u32 ip_len = v2uzur_be(ip4->length).host();
  if (ip_len > n_bytes - l3 || ihl + sizeof(tcp_header_t) > ip_len) return;
  u32 end = ip_len;
  in->tcp = (tcp_header_t *)((u8 *)ip4 + ihl);
  in->tcp_bytes = end - ihl;
}

// The MSS clamp of one direction for a parsed frame: marks SYN / SYN+ACK in
// the report and, with a clamp, rewrites the option. Fragments are left alone.
always_inline void v2uzur_mss_clamp(const v2uzur_inner_t *in, u16 clamp,
                                    mss_clamp_report_t *report) {
  if (!in->tcp || ip4_is_fragment(in->ip4) || !(in->tcp->flags & TCP_FLAG_SYN)) return;
  if (in->tcp->flags & TCP_FLAG_ACK)
    report->is_tcp_synack = true;
  else
    report->is_tcp_syn = true;
  if (clamp) v2uzur_encap_mss_fixup(in->tcp, clamp, report, in->tcp_bytes);
}

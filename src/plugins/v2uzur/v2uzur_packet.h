// The packets the plug-in reads and writes: the GRE and outer headers, the
// TCP header and its MSS clamp, the inner frame's VLAN and IPv4, and
// unaligned and big-endian loads and stores.
#pragma once

#include <cstring>

#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/ip4/ip4_packet.h"

// Outer header sizes of the tunnel.
#define V2UZUR_IP4_OVERHEAD 24  // outer IPv4 + GRE
#define V2UZUR_IP6_OVERHEAD 44  // outer IPv6 + GRE

// The 4-byte GRE header: flags and version, then the protocol type.
struct __attribute__((packed)) gre_header_t {
  u16 flags_and_version;  // network order
  u16 protocol;           // network order
};
static_assert(sizeof(gre_header_t) == 4);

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
  u16 src_port;
  u16 dst_port;
  u32 seq_number;
  u32 ack_number;
  u8 data_offset_and_reserved;  // header length in words, upper nibble
  u8 flags;
  u16 window;
  u16 checksum;
  u16 urgent_pointer;
};
static_assert(sizeof(tcp_header_t) == 20);
#define TCP_FLAG_FIN 0x01
#define TCP_FLAG_SYN 0x02
#define TCP_FLAG_RST 0x04
#define TCP_FLAG_ACK 0x10
#define TCP_OPTION_EOL 0
#define TCP_OPTION_NOOP 1
#define TCP_OPTION_MSS 2

// Packet words at any alignment: in the processor's byte order, or big-endian.
template <typename T>
always_inline T v2uzur_load(const u8 *p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}
always_inline u16 v2uzur_load_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
always_inline void v2uzur_store_be16(u8 *p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
// A ones'-complement sum of big-endian words folded to 16 bits.
always_inline u16 v2uzur_fold_be16(u64 s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (u16)s;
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
  u16 type = clib_net_to_host_u16(eth->type);
  u32 l3 = sizeof(ethernet_header_t);
  if (type == ETHERNET_TYPE_VLAN) {
    if (n_bytes < sizeof(ethernet_header_t) + sizeof(ethernet_vlan_header_t)) return;
    const ethernet_vlan_header_t *tag = (const ethernet_vlan_header_t *)(eth + 1);
    in->vlan_tag = ethernet_vlan_id(tag);
    type = clib_net_to_host_u16(tag->type);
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
  u32 ip_len = clib_net_to_host_u16(ip4->length);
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

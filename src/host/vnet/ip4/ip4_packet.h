// IPv4 / IPv6 addresses and the IPv4 header, with checksum helpers.
// Wire fields are kept in network byte order; nothing converts implicitly.
#pragma once

#include <cstddef>

#include "host/infra/format.h"
#include "host/infra/types.h"

// Wire types have byte alignment: headers sit at whatever offset the link
// header leaves them (IPv4 after Ethernet starts at an odd 16-bit word).
union __attribute__((packed)) ip4_address_t {
  u8 data[4];
  u8 as_u8[4];
  u16 as_u16[2];
  u32 data_u32;  // network order
  u32 as_u32;
};
static_assert(sizeof(ip4_address_t) == 4 && alignof(ip4_address_t) == 1);

union ip6_address_t {
  u8 as_u8[16];
  u16 as_u16[8];
  u32 as_u32[4];
  u64 as_u64[2];
};
static_assert(sizeof(ip6_address_t) == 16);

// An IPv4 address sits in the last four bytes, the first twelve zero.
union ip46_address_t {
  struct {
    u32 pad[3];
    ip4_address_t ip4;
  };
  ip6_address_t ip6;
  u8 as_u8[16];
  u16 as_u16[8];
  u32 as_u32[4];
  u64 as_u64[2];
};
static_assert(sizeof(ip46_address_t) == 16);

enum ip46_type_t : u8 {
  IP46_TYPE_ANY = 0,
  IP46_TYPE_IP4 = 1,
  IP46_TYPE_IP6 = 2,
};

always_inline bool ip46_address_is_ip4(const ip46_address_t *a) {
  return a->pad[0] == 0 && a->pad[1] == 0 && a->pad[2] == 0;
}
always_inline void ip46_address_set_ip4(ip46_address_t *a, const ip4_address_t *ip4) {
  a->as_u64[0] = 0;
  a->pad[2] = 0;
  a->ip4 = *ip4;
}
always_inline bool ip46_address_is_equal(const ip46_address_t *a, const ip46_address_t *b) {
  return a->as_u64[0] == b->as_u64[0] && a->as_u64[1] == b->as_u64[1];
}
always_inline bool ip46_address_is_zero(const ip46_address_t *a) {
  return a->as_u64[0] == 0 && a->as_u64[1] == 0;
}

struct __attribute__((packed)) ip4_header_t {
  u8 ip_version_and_header_length;
  u8 tos;
  u16 length;  // network order
  u16 fragment_id;
  u16 flags_and_fragment_offset;  // network order
  u8 ttl;
  u8 protocol;
  u16 checksum;
  ip4_address_t src_address;
  ip4_address_t dst_address;
};
static_assert(sizeof(ip4_header_t) == 20 && alignof(ip4_header_t) == 1);

// Bits of flags_and_fragment_offset in host order; the offset counts 8-byte units.
#define IP4_HEADER_FLAG_MORE_FRAGMENTS (1 << 13)
#define IP4_HEADER_FLAG_DONT_FRAGMENT (1 << 14)
#define IP4_HEADER_FLAG_CONGESTION (1 << 15)
#define IP4_HEADER_FRAGMENT_OFFSET_MASK 0x1fff

enum ip_protocol_t : u8 {
  IP_PROTOCOL_ICMP = 1,
  IP_PROTOCOL_IGMP = 2,
  IP_PROTOCOL_TCP = 6,
  IP_PROTOCOL_UDP = 17,
  IP_PROTOCOL_IPV6 = 41,
  IP_PROTOCOL_GRE = 47,
  IP_PROTOCOL_ICMP6 = 58,
};

struct __attribute__((packed)) icmp46_header_t {
  u8 type;
  u8 code;
  u16 checksum;
};
static_assert(sizeof(icmp46_header_t) == 4);

#define ICMP4_echo_reply 0
#define ICMP4_destination_unreachable 3
#define ICMP4_echo_request 8
#define ICMP4_time_exceeded 11

always_inline u32 ip4_header_bytes(const ip4_header_t *i) {
  return (u32)(i->ip_version_and_header_length & 0xf) * 4;
}
always_inline u8 ip4_header_version(const ip4_header_t *i) {
  return i->ip_version_and_header_length >> 4;
}
// Fragment offset in 8-byte units.
always_inline u16 ip4_get_fragment_offset(const ip4_header_t *i) {
  return clib_net_to_host_u16(i->flags_and_fragment_offset) & IP4_HEADER_FRAGMENT_OFFSET_MASK;
}
always_inline u32 ip4_get_fragment_offset_bytes(const ip4_header_t *i) {
  return 8u * ip4_get_fragment_offset(i);
}
always_inline bool ip4_get_fragment_more(const ip4_header_t *i) {
  return (clib_net_to_host_u16(i->flags_and_fragment_offset) & IP4_HEADER_FLAG_MORE_FRAGMENTS) != 0;
}
always_inline bool ip4_is_fragment(const ip4_header_t *i) {
  return (clib_net_to_host_u16(i->flags_and_fragment_offset) &
          (IP4_HEADER_FLAG_MORE_FRAGMENTS | IP4_HEADER_FRAGMENT_OFFSET_MASK)) != 0;
}
always_inline bool ip4_address_is_multicast(const ip4_address_t *a) {
  return (a->as_u8[0] & 0xf0) == 0xe0;
}

// One's-complement checksum arithmetic on a 64-bit accumulator. The sums
// run over 16-bit words as they lie in memory, which gives the same folded
// result in either byte order, so wire words are never converted.
//
// The update helpers are named for their effect on a checksum *field*
// (which holds the complement of the sum): when the field is the running
// sum, a word going from x to 0 adds x to it and a word going from 0 to x
// subtracts x. ip_csum_update (field, old, new) therefore adds the old value
// and subtracts the new one; ip_csum_fold of the result is stored as is.
typedef u64 ip_csum_t;
always_inline ip_csum_t ip_csum_with_carry(ip_csum_t sum, ip_csum_t x) {
  ip_csum_t t = sum + x;
  return t + (t < x);
}
// A field word changing from x to 0: the running sum loses x (with borrow).
always_inline ip_csum_t ip_csum_add_even(ip_csum_t c, ip_csum_t x) {
  ip_csum_t d = c - x;
  d -= d > c;
  return d;
}
// A field word changing from 0 to x: the running sum gains x (with carry).
always_inline ip_csum_t ip_csum_sub_even(ip_csum_t c, ip_csum_t x) {
  return ip_csum_with_carry(c, x);
}
always_inline ip_csum_t ip_csum_update_inline(ip_csum_t sum, ip_csum_t old, ip_csum_t new_,
                                              u32 field_byte_offset, u32 field_n_bytes) {
  // A lone byte at an odd offset is the high half of its little-endian word.
  if ((field_n_bytes % 2) && (field_byte_offset % 2) == 1) {
    old <<= 8;
    new_ <<= 8;
  }
  sum = ip_csum_sub_even(sum, old);
  return ip_csum_add_even(sum, new_);
}
// Replaces the value of `field` (a member of header struct `type`) from old
// to new_ in a running sum that starts as the packet's checksum field.
#define ip_csum_update(sum, old, new_, type, field)                                        \
  ip_csum_update_inline((sum), (ip_csum_t)(old), (ip_csum_t)(new_), offsetof(type, field), \
                        sizeof(((type *)0)->field))
always_inline u16 ip_csum_fold(ip_csum_t c) {
  c = (c & 0xffffffffull) + (c >> 32);
  c = (c & 0xffffffffull) + (c >> 32);
  c = (c & 0xffff) + (c >> 16);
  c = (c & 0xffff) + (c >> 16);
  return (u16)c;
}
// One's-complement sum of n_bytes of data added to sum, unfolded and not
// complemented; an odd last byte counts as a word padded with zero.
ip_csum_t ip_incremental_checksum(ip_csum_t sum, const void *data, uword n_bytes);
// The checksum field value for the header as it stands (its own checksum
// field taken as zero), over ip4_header_bytes (i) bytes: the caller makes
// sure they are there.
u16 ip4_header_checksum(const ip4_header_t *i);
// The header's words, its checksum included, sum to all ones.
bool ip4_header_checksum_is_valid(const ip4_header_t *i);

// Network-order mask of a prefix length (0 gives 0, 32 or more all ones).
always_inline u32 ip4_preflen_to_mask_u32(u8 pref_len) {
  if (pref_len == 0) return 0;
  if (pref_len >= 32) return 0xffffffffu;
  return clib_host_to_net_u32(~0u << (32 - pref_len));
}
void ip4_preflen_to_mask(u8 pref_len, ip4_address_t *ip);

// (ip4_address_t *a), also accepts a pointer to four bytes
format_function_t format_ip4_address;
// (ip4_address_t *a, u32 prefix_len)
format_function_t format_ip4_address_and_length;
// (ip6_address_t *a): RFC 5952 text, longest run of zero words as "::"
format_function_t format_ip6_address;
// (ip46_address_t *a, int type): IP46_TYPE_ANY picks the family from the address
format_function_t format_ip46_address;
// (u32 protocol): name from the IP protocol table, else the number
format_function_t format_ip_protocol;
// (ip4_header_t *h, u32 max_header_bytes): header fields, then the protocol's
// formatter for the bytes after the header when max_header_bytes covers them.
// max_header_bytes 0 formats the fixed header only.
format_function_t format_ip4_header;
// (ip4_address_t *a)
unformat_function_t unformat_ip4_address;
// (ip6_address_t *a)
unformat_function_t unformat_ip6_address;
// (ip46_address_t *a, int type): IPv4 (stored as in ip46_address_t) or IPv6
unformat_function_t unformat_ip46_address;
// (ip4_address_t *a, u32 *prefix_len): A.B.C.D/N with N 0..32
unformat_function_t unformat_ip4_address_and_length;

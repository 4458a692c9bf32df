// IPv4 / IPv6 addresses and the IPv4 header, with checksum helpers.
// Wire fields are kept in network byte order; nothing converts implicitly.
#pragma once

#include "host/infra/format.h"
#include "host/infra/types.h"

union ip4_address_t {
  u8 data[4];
  u32 data_u32;  // network order
  u32 as_u32;
};
static_assert(sizeof(ip4_address_t) == 4);

union ip6_address_t {
  u8 as_u8[16];
  u16 as_u16[8];
  u32 as_u32[4];
  u64 as_u64[2];
};
static_assert(sizeof(ip6_address_t) == 16);

union ip46_address_t {
  struct {
    u32 pad[3];
    ip4_address_t ip4;
  };
  ip6_address_t ip6;
  u8 as_u8[16];
  u64 as_u64[2];
};
static_assert(sizeof(ip46_address_t) == 16);

struct ip4_header_t {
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
static_assert(sizeof(ip4_header_t) == 20);

#define IP4_HEADER_FLAG_MORE_FRAGMENTS (1 << 13)
#define IP4_HEADER_FLAG_DONT_FRAGMENT (1 << 14)
#define IP4_HEADER_FLAG_CONGESTION (1 << 15)

enum ip_protocol_t : u8 {
  IP_PROTOCOL_ICMP = 1,
  IP_PROTOCOL_IGMP = 2,
  IP_PROTOCOL_TCP = 6,
  IP_PROTOCOL_UDP = 17,
  IP_PROTOCOL_IPV6 = 41,
  IP_PROTOCOL_GRE = 47,
  IP_PROTOCOL_ICMP6 = 58,
};

always_inline u32 ip4_header_bytes(const ip4_header_t *i) {
  return (u32)(i->ip_version_and_header_length & 0xf) * 4;
}
always_inline u16 ip4_get_fragment_offset(const ip4_header_t *i) {
  return clib_net_to_host_u16(i->flags_and_fragment_offset) & 0x1fff;
}
always_inline bool ip4_is_fragment(const ip4_header_t *i) {
  return (clib_net_to_host_u16(i->flags_and_fragment_offset) &
          (IP4_HEADER_FLAG_MORE_FRAGMENTS | 0x1fff)) != 0;
}

// One's-complement checksum arithmetic on a wide accumulator.
typedef u64 ip_csum_t;
always_inline ip_csum_t ip_csum_with_carry(ip_csum_t sum, ip_csum_t x) {
  ip_csum_t t = sum + x;
  return t + (t < x);
}
// Replaces `old` by `new_` (fields of `width` bytes at any offset) in a sum.
#define ip_csum_update(sum, old, new_, type, field) \
  ip_csum_add_even(ip_csum_sub_even((sum), (ip_csum_t)(old)), (ip_csum_t)(new_))
always_inline ip_csum_t ip_csum_add_even(ip_csum_t c, ip_csum_t x) {
  return ip_csum_with_carry(c, x);
}
always_inline ip_csum_t ip_csum_sub_even(ip_csum_t c, ip_csum_t x) {
  return ip_csum_with_carry(c, ~x);
}
always_inline u16 ip_csum_fold(ip_csum_t c) {
  c = (c & 0xffffffffull) + (c >> 32);
  c = (c & 0xffffffffull) + (c >> 32);
  c = (c & 0xffff) + (c >> 16);
  c = (c & 0xffff) + (c >> 16);
  return (u16)c;
}
// Full checksum of a buffer (the bitwise complement is not taken).
ip_csum_t ip_incremental_checksum(ip_csum_t sum, const void *data, uword n_bytes);
// The checksum field value for the header as it stands (its own checksum
// field taken as zero).
u16 ip4_header_checksum(const ip4_header_t *i);
bool ip4_header_checksum_is_valid(const ip4_header_t *i);

// Network-order mask of a prefix length (0 gives 0, 32 all ones).
always_inline u32 ip4_preflen_to_mask_u32(u8 pref_len) {
  return pref_len == 0 ? 0 : clib_host_to_net_u32(~0u << (32 - pref_len));
}
void ip4_preflen_to_mask(u8 pref_len, ip4_address_t *ip);

// (ip4_address_t *a)
format_function_t format_ip4_address;
// (ip4_address_t *a, u32 prefix_len)
format_function_t format_ip4_address_and_length;
format_function_t format_ip6_address;
format_function_t format_ip46_address;  // (ip46_address_t *a, int type: 0 any, 1 ip4, 2 ip6)
// (ip4_header_t *h, u32 max_header_bytes): header fields, then the protocol's formatter
format_function_t format_ip4_header;
// (ip4_address_t *a)
unformat_function_t unformat_ip4_address;
unformat_function_t unformat_ip6_address;

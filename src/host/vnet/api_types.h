// Wire types shared by binary API messages: addresses, interface indices and
// the tunnel enumerations, laid out exactly as they travel (packed).
#pragma once

#include "host/infra/types.h"
#include "host/vnet/ip4/ip4_packet.h"

typedef u32 vl_api_interface_index_t;

enum vl_api_address_family_t : u8 {
  ADDRESS_IP4 = 0,
  ADDRESS_IP6 = 1,
};

typedef u8 vl_api_ip4_address_t[4];
typedef u8 vl_api_ip6_address_t[16];

union vl_api_address_union_t {
  vl_api_ip4_address_t ip4;
  vl_api_ip6_address_t ip6;
};
static_assert(sizeof(vl_api_address_union_t) == 16);

struct __attribute__((packed)) vl_api_address_t {
  vl_api_address_family_t af;
  vl_api_address_union_t un;
};
static_assert(sizeof(vl_api_address_t) == 17);

enum vl_api_tunnel_mode_t : u8 {
  TUNNEL_API_MODE_P2P = 0,
  TUNNEL_API_MODE_MP = 1,
};

enum vl_api_tunnel_encap_decap_flags_t : u8 {
  TUNNEL_API_ENCAP_DECAP_FLAG_NONE = 0,
  TUNNEL_API_ENCAP_DECAP_FLAG_ENCAP_COPY_DF = 0x01,
  TUNNEL_API_ENCAP_DECAP_FLAG_ENCAP_SET_DF = 0x02,
  TUNNEL_API_ENCAP_DECAP_FLAG_ENCAP_COPY_DSCP = 0x04,
  TUNNEL_API_ENCAP_DECAP_FLAG_ENCAP_COPY_ECN = 0x08,
  TUNNEL_API_ENCAP_DECAP_FLAG_DECAP_COPY_ECN = 0x10,
  TUNNEL_API_ENCAP_DECAP_FLAG_ENCAP_INNER_HASH = 0x20,
  TUNNEL_API_ENCAP_DECAP_FLAG_ENCAP_COPY_HOP_LIMIT = 0x40,
  TUNNEL_API_ENCAP_DECAP_FLAG_ENCAP_COPY_FLOW_LABEL = 0x80,
};

// Encodes an address for the wire: IP46_TYPE_ANY picks the family from the
// address; the union bytes past the address are zero.
void ip_address_encode(const ip46_address_t *in, ip46_type_t type, vl_api_address_t *out);
// Decodes a wire address (IPv4 into the last four bytes); returns its family
// as IP46_TYPE_IP4 / IP46_TYPE_IP6, IP46_TYPE_ANY for an unknown family
// (out is then zero).
ip46_type_t ip_address_decode(const vl_api_address_t *in, ip46_address_t *out);

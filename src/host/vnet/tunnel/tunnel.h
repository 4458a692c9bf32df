// Tunnel mode and encap/decap flags, with their text and wire forms.
#pragma once

#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vnet/api_types.h"

#define foreach_tunnel_mode \
  _(P2P, "point-to-point")  \
  _(MP, "multi-point")

enum tunnel_mode_t : u8 {
  TUNNEL_MODE_P2P = 0,
  TUNNEL_MODE_MP = 1,
};

// (name, text, bit)
#define foreach_tunnel_encap_decap_flag                 \
  _(NONE, "none", 0x00)                                 \
  _(ENCAP_COPY_DF, "encap-copy-df", 0x01)               \
  _(ENCAP_SET_DF, "encap-set-df", 0x02)                 \
  _(ENCAP_COPY_DSCP, "encap-copy-dscp", 0x04)           \
  _(ENCAP_COPY_ECN, "encap-copy-ecn", 0x08)             \
  _(DECAP_COPY_ECN, "decap-copy-ecn", 0x10)             \
  _(ENCAP_INNER_HASH, "encap-inner-hash", 0x20)         \
  _(ENCAP_COPY_HOP_LIMIT, "encap-copy-hop-limit", 0x40) \
  _(ENCAP_COPY_FLOW_LABEL, "encap-copy-flow-label", 0x80)

enum tunnel_encap_decap_flags_t : u8 {
#define _(a, b, c) TUNNEL_ENCAP_DECAP_FLAG_##a = c,
  foreach_tunnel_encap_decap_flag
#undef _
};

#define TUNNEL_ENCAP_DECAP_FLAG_MASK 0xff

// (tunnel_encap_decap_flags_t *f): ORs in the flags named by one word, a
// flag name or a comma-separated list of them ("encap-copy-df,decap-copy-ecn").
// Names match exactly; an unknown name consumes nothing and fails.
unformat_function_t unformat_tunnel_encap_decap_flags;
// (int flags): "none", or the names of the set bits separated by blanks
format_function_t format_tunnel_encap_decap_flags;
// (tunnel_mode_t *m): "p2p" / "point-to-point", "mp" / "multi-point"
unformat_function_t unformat_tunnel_mode;
// (int mode)
format_function_t format_tunnel_mode;

vl_api_tunnel_mode_t tunnel_mode_encode(tunnel_mode_t mode);
// False (and *out unchanged) for a value that is no mode.
bool tunnel_mode_decode(vl_api_tunnel_mode_t in, tunnel_mode_t *out);
vl_api_tunnel_encap_decap_flags_t tunnel_encap_decap_flags_encode(tunnel_encap_decap_flags_t f);
tunnel_encap_decap_flags_t tunnel_encap_decap_flags_decode(vl_api_tunnel_encap_decap_flags_t f);

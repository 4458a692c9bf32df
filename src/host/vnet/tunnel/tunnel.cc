// Tunnel mode and encap/decap flags: parse, print, and the wire encodings.
#include "host/vnet/tunnel/tunnel.h"

#include <cctype>

namespace {

struct flag_name {
  const char *name;
  u8 bit;
};
constexpr flag_name flag_names[] = {
#define _(a, b, c) {b, c},
    foreach_tunnel_encap_decap_flag
#undef _
};

// The next white-space-delimited word at the input position, not consumed.
std::string peek_word(const unformat_input_t *in, size_t *start, size_t *end) {
  // start and end are absolute offsets into in->buffer, so a caller consumes the word by storing
  // end in in->index. With only white space left, both equal the buffer size and the word is
  // empty.
  size_t p = in->index;
  while (p < in->buffer.size() && isspace((unsigned char)in->buffer[p])) p++;
  size_t q = p;
  while (q < in->buffer.size() && !isspace((unsigned char)in->buffer[q])) q++;
  *start = p;
  *end = q;
  return in->buffer.substr(p, q - p);
}

bool flag_by_name(const std::string &name, u8 *bit) {
  // The table includes "none" with bit 0, so that name is accepted and adds nothing.
  for (const flag_name &f : flag_names)
    if (name == f.name) {
      *bit = f.bit;
      return true;
    }
  return false;
}

}  // namespace

uword unformat_tunnel_encap_decap_flags(unformat_input_t *input, va_list *args) {
  tunnel_encap_decap_flags_t *f = va_arg(*args, tunnel_encap_decap_flags_t *);
  size_t start, end;
  std::string word = peek_word(input, &start, &end);
  if (word.empty()) return 0;
  // Bits gather here first, so a bad name late in the list leaves both *f and the input position
  // untouched. Success ORs into *f, so the caller must have initialised it.
  u8 bits = 0;
  size_t pos = 0;
  // The bound is <= so that the empty name after a trailing comma is looked up too, and fails. For
  // "encap-copy-df,encap-set-df" (26 characters) pos goes 0, 14, 27 and bits ends as 0x03.
  while (pos <= word.size()) {
    size_t comma = word.find(',', pos);
    if (comma == std::string::npos) comma = word.size();
    u8 bit;
    if (!flag_by_name(word.substr(pos, comma - pos), &bit)) return 0;
    bits |= bit;
    pos = comma + 1;
  }
  *f = (tunnel_encap_decap_flags_t)(*f | bits);
  input->index = end;
  return 1;
}

std::string format_tunnel_encap_decap_flags(std::string s, va_list *args) {
  // A u8 enum is promoted to int when passed through varargs, so it must be read as int.
  u8 f = (u8)va_arg(*args, int);
  if (f == TUNNEL_ENCAP_DECAP_FLAG_NONE) {
    s += "none";
    return s;
  }
  bool first = true;
  for (const flag_name &n : flag_names) {
    // The "none" entry has no bit to test; zero flags were handled above.
    if (n.bit == 0 || !(f & n.bit)) continue;
    if (!first) s += ' ';
    s += n.name;
    first = false;
  }
  return s;
}

uword unformat_tunnel_mode(unformat_input_t *input, va_list *args) {
  tunnel_mode_t *m = va_arg(*args, tunnel_mode_t *);
  size_t start, end;
  std::string word = peek_word(input, &start, &end);
  if (word == "p2p" || word == "point-to-point")
    *m = TUNNEL_MODE_P2P;
  else if (word == "mp" || word == "multi-point")
    *m = TUNNEL_MODE_MP;
  else
    return 0;
  input->index = end;
  return 1;
}

std::string format_tunnel_mode(std::string s, va_list *args) {
  int m = va_arg(*args, int);
  switch (m) {
#define _(n, txt)       \
  case TUNNEL_MODE_##n: \
    s += txt;           \
    return s;
    foreach_tunnel_mode
#undef _
  }
  // Reached only for values outside the mode list: 7 gives "unknown mode 7".
  return format(std::move(s), "unknown mode %d", m);
}

vl_api_tunnel_mode_t tunnel_mode_encode(tunnel_mode_t mode) {
  // Any value other than MP is sent as P2P.
  return mode == TUNNEL_MODE_MP ? TUNNEL_API_MODE_MP : TUNNEL_API_MODE_P2P;
}

bool tunnel_mode_decode(vl_api_tunnel_mode_t in, tunnel_mode_t *out) {
  switch (in) {
    case TUNNEL_API_MODE_P2P:
      *out = TUNNEL_MODE_P2P;
      return true;
    case TUNNEL_API_MODE_MP:
      *out = TUNNEL_MODE_MP;
      return true;
  }
  return false;
}

// Every host flag has the same bit on the wire.
vl_api_tunnel_encap_decap_flags_t tunnel_encap_decap_flags_encode(tunnel_encap_decap_flags_t f) {
  return (vl_api_tunnel_encap_decap_flags_t)(u8)f;
}

tunnel_encap_decap_flags_t tunnel_encap_decap_flags_decode(vl_api_tunnel_encap_decap_flags_t f) {
  // The eight flags fill all of 0x01 to 0x80, so no u8 value needs rejecting.
  return (tunnel_encap_decap_flags_t)(u8)f;
}

void ip_address_encode(const ip46_address_t *in, ip46_type_t type, vl_api_address_t *out) {
  // An untyped address gets its family from its contents.
  if (type == IP46_TYPE_ANY) type = ip46_address_is_ip4(in) ? IP46_TYPE_IP4 : IP46_TYPE_IP6;
  // Cleared first because an IPv4 address fills only 4 bytes, and the rest must not carry old
  // data.
  memset(&out->un, 0, sizeof(out->un));
  if (type == IP46_TYPE_IP4) {
    out->af = ADDRESS_IP4;
    memcpy(out->un.ip4, in->ip4.data, 4);
  } else {
    out->af = ADDRESS_IP6;
    memcpy(out->un.ip6, in->ip6.as_u8, 16);
  }
}

ip46_type_t ip_address_decode(const vl_api_address_t *in, ip46_address_t *out) {
  memset(out, 0, sizeof(*out));
  switch (in->af) {
    case ADDRESS_IP4:
      memcpy(out->ip4.data, in->un.ip4, 4);
      return IP46_TYPE_IP4;
    case ADDRESS_IP6:
      memcpy(out->ip6.as_u8, in->un.ip6, 16);
      return IP46_TYPE_IP6;
  }
  // An unknown family yields this type with *out all zero, so callers must check the result to
  // tell it from a real zero address.
  return IP46_TYPE_ANY;
}

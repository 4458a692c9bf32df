// Checksums, prefix masks and the text forms of IPv4 / IPv6 addresses and headers.
#include "host/vnet/ip4/ip4_packet.h"

#include <cctype>

#include "host/vnet/ip4/ip4.h"

ip_csum_t ip_incremental_checksum(ip_csum_t sum, const void *data, uword n_bytes) {
  const u8 *p = (const u8 *)data;
  // Four 16-bit words at a time keep the carries in the upper half of the
  // accumulator; they are folded back once at the end.
  while (n_bytes >= 8) {
    u64 w;
    memcpy(&w, p, 8);
    sum = ip_csum_with_carry(sum, (w & 0xffffffffull) + (w >> 32));
    p += 8;
    n_bytes -= 8;
  }
  while (n_bytes >= 2) {
    u16 w;
    memcpy(&w, p, 2);
    sum = ip_csum_with_carry(sum, w);
    p += 2;
    n_bytes -= 2;
  }
  if (n_bytes) {
    // The odd byte is the first byte of a zero-padded word (low half on little endian).
    sum = ip_csum_with_carry(sum, p[0]);
  }
  return sum;
}

u16 ip4_header_checksum(const ip4_header_t *i) {
  u32 n = ip4_header_bytes(i);
  ip_csum_t sum = ip_incremental_checksum(0, i, offsetof(ip4_header_t, checksum));
  const u8 *rest = (const u8 *)i + offsetof(ip4_header_t, checksum) + 2;
  if (n > offsetof(ip4_header_t, checksum) + 2)
    sum = ip_incremental_checksum(sum, rest, n - offsetof(ip4_header_t, checksum) - 2);
  u16 csum = (u16)~ip_csum_fold(sum);
  // 0 and 0xffff are the same one's-complement value: keep what is there.
  if (csum == 0 && i->checksum == 0xffff) csum = 0xffff;
  return csum;
}

bool ip4_header_checksum_is_valid(const ip4_header_t *i) {
  return ip_csum_fold(ip_incremental_checksum(0, i, ip4_header_bytes(i))) == 0xffff;
}

void ip4_preflen_to_mask(u8 pref_len, ip4_address_t *ip) {
  ip->as_u32 = ip4_preflen_to_mask_u32(pref_len);
}

// ---------------------------------------------------------------------------
// Formatting

std::string format_ip4_address(std::string s, va_list *args) {
  const u8 *a = va_arg(*args, const u8 *);
  return format(std::move(s), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

std::string format_ip4_address_and_length(std::string s, va_list *args) {
  const u8 *a = va_arg(*args, const u8 *);
  u32 len = va_arg(*args, u32);
  return format(std::move(s), "%d.%d.%d.%d/%u", a[0], a[1], a[2], a[3], len);
}

std::string format_ip6_address(std::string s, va_list *args) {
  const ip6_address_t *a = va_arg(*args, const ip6_address_t *);
  u16 w[8];
  for (int i = 0; i < 8; i++) w[i] = clib_net_to_host_u16(a->as_u16[i]);
  // The longest run of two or more zero words (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      s += "::";
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best + best_len) s += ':';
    s = format(std::move(s), "%x", w[i]);
  }
  return s;
}

std::string format_ip46_address(std::string s, va_list *args) {
  const ip46_address_t *a = va_arg(*args, const ip46_address_t *);
  int type = va_arg(*args, int);
  bool is_ip4 = type == IP46_TYPE_IP4 || (type == IP46_TYPE_ANY && ip46_address_is_ip4(a));
  if (is_ip4) return format(std::move(s), "%U", format_ip4_address, &a->ip4);
  return format(std::move(s), "%U", format_ip6_address, &a->ip6);
}

std::string format_ip_protocol(std::string s, va_list *args) {
  u32 protocol = va_arg(*args, u32);
  ip_protocol_info_t *pi = ip_get_protocol_info(&ip_main, protocol);
  if (pi && pi->name) return format(std::move(s), "%s", pi->name);
  return format(std::move(s), "unknown %u", protocol);
}

// Characters after the last newline: where a continuation line lines up.
static u32 format_get_indent(const std::string &s) {
  size_t nl = s.rfind('\n');
  return (u32)(nl == std::string::npos ? s.size() : s.size() - nl - 1);
}

std::string format_ip4_header(std::string s, va_list *args) {
  const ip4_header_t *ip = va_arg(*args, const ip4_header_t *);
  u32 max_header_bytes = va_arg(*args, u32);
  if (max_header_bytes != 0 && max_header_bytes < sizeof(ip4_header_t)) {
    s += "ip4 header truncated";
    return s;
  }

  u32 indent = format_get_indent(s);
  u32 version = ip4_header_version(ip);
  u32 header_bytes = ip4_header_bytes(ip);
  s = format(std::move(s), "%U: %U -> %U", format_ip_protocol, (u32)ip->protocol,
             format_ip4_address, &ip->src_address, format_ip4_address, &ip->dst_address);
  if (version != 4 || header_bytes != sizeof(ip4_header_t))
    s = format(std::move(s), "\n%Uversion %u, header length %u", format_white_space, (uword)indent,
               version, header_bytes);
  s = format(std::move(s), "\n%Utos 0x%02x, ttl %u, length %u, checksum 0x%04x", format_white_space,
             (uword)indent, ip->tos, ip->ttl, clib_net_to_host_u16(ip->length),
             clib_net_to_host_u16(ip->checksum));
  // The checksum is judged only over bytes known to be there.
  u32 available = max_header_bytes ? max_header_bytes : (u32)sizeof(ip4_header_t);
  if (header_bytes < sizeof(ip4_header_t))
    s += " (bad header length)";
  else if (header_bytes > available)
    s += " (header truncated)";
  else if (!ip4_header_checksum_is_valid(ip))
    s = format(std::move(s), " (should be 0x%04x)", clib_net_to_host_u16(ip4_header_checksum(ip)));

  u32 f = clib_net_to_host_u16(ip->flags_and_fragment_offset);
  u32 offset = 8 * (f & IP4_HEADER_FRAGMENT_OFFSET_MASK);
  s = format(std::move(s), "\n%Ufragment id 0x%04x", format_white_space, (uword)indent,
             clib_net_to_host_u16(ip->fragment_id));
  if (offset) s = format(std::move(s), " offset %u", offset);
  if (f & ~(u32)IP4_HEADER_FRAGMENT_OFFSET_MASK) {
    s += ", flags";
    if (f & IP4_HEADER_FLAG_MORE_FRAGMENTS) s += " MORE_FRAGMENTS";
    if (f & IP4_HEADER_FLAG_DONT_FRAGMENT) s += " DONT_FRAGMENT";
    if (f & IP4_HEADER_FLAG_CONGESTION) s += " CONGESTION";
  }

  // The next header, for a first (or only) fragment whose header is complete.
  if (max_header_bytes != 0 && header_bytes >= sizeof(ip4_header_t) &&
      header_bytes < max_header_bytes && offset == 0) {
    ip_protocol_info_t *pi = ip_get_protocol_info(&ip_main, ip->protocol);
    if (pi && pi->format_header)
      s = format(std::move(s), "\n%U%U", format_white_space, (uword)(indent + 2), pi->format_header,
                 (const u8 *)ip + header_bytes, (u32)(max_header_bytes - header_bytes));
  }
  return s;
}

// ---------------------------------------------------------------------------
// Parsing. Addresses are read character by character from the input's text so
// that "1.2.3.4" is taken whole or not at all.

// Where the next word starts; the input itself does not move until a parse succeeds.
static size_t first_non_white(const unformat_input_t *in) {
  size_t p = in->index;
  while (p < in->buffer.size() && isspace((unsigned char)in->buffer[p])) p++;
  return p;
}

// Reads a decimal number at pos (at most ten digits); false when there is
// none or it exceeds max.
static bool read_decimal(unformat_input_t *in, size_t &pos, u32 max, u32 *value) {
  const std::string &t = in->buffer;
  size_t start = pos;
  u64 v = 0;
  while (pos < t.size() && isdigit((unsigned char)t[pos]) && pos - start < 10) {
    v = v * 10 + (u64)(t[pos] - '0');
    pos++;
  }
  if (pos == start || v > max) return false;
  *value = (u32)v;
  return true;
}

// Parses A.B.C.D at pos; on success moves pos past it.
static bool parse_ip4_at(unformat_input_t *in, size_t &pos, ip4_address_t *a) {
  size_t p = pos;
  u8 bytes[4];
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (p >= in->buffer.size() || in->buffer[p] != '.') return false;
      p++;
    }
    u32 v;
    if (!read_decimal(in, p, 255, &v)) return false;
    bytes[i] = (u8)v;
  }
  // "1.2.3.4.5" and "1.2.3.45x" are not addresses followed by junk we silently ignore
  // only when the next character could continue a number or another dot-quad.
  if (p < in->buffer.size() && (isdigit((unsigned char)in->buffer[p]) || in->buffer[p] == '.'))
    return false;
  memcpy(a->data, bytes, 4);
  pos = p;
  return true;
}

uword unformat_ip4_address(unformat_input_t *in, va_list *args) {
  ip4_address_t *a = va_arg(*args, ip4_address_t *);
  size_t pos = first_non_white(in);
  ip4_address_t r;
  if (!parse_ip4_at(in, pos, &r)) return 0;
  *a = r;
  in->index = pos;
  return 1;
}

uword unformat_ip4_address_and_length(unformat_input_t *in, va_list *args) {
  ip4_address_t *a = va_arg(*args, ip4_address_t *);
  u32 *len = va_arg(*args, u32 *);
  size_t pos = first_non_white(in);
  ip4_address_t r;
  u32 l;
  if (!parse_ip4_at(in, pos, &r)) return 0;
  if (pos >= in->buffer.size() || in->buffer[pos] != '/') return 0;
  pos++;
  if (!read_decimal(in, pos, 32, &l)) return 0;
  if (pos < in->buffer.size() && isdigit((unsigned char)in->buffer[pos])) return 0;
  *a = r;
  *len = l;
  in->index = pos;
  return 1;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses an IPv6 address (with "::" and an optional dotted IPv4 tail) at pos.
static bool parse_ip6_at(unformat_input_t *in, size_t &pos, ip6_address_t *a) {
  const std::string &t = in->buffer;
  size_t p = pos;
  u16 head[8], tail[8];
  int n_head = 0, n_tail = 0;
  bool seen_gap = false;
  if (p + 1 < t.size() && t[p] == ':' && t[p + 1] == ':') {
    seen_gap = true;
    p += 2;
  }
  while (n_head + n_tail < 8) {
    // A dotted IPv4 tail takes the last two words.
    size_t q = p;
    ip4_address_t v4;
    if (n_head + n_tail <= 6 && parse_ip4_at(in, q, &v4)) {
      u16 *words = seen_gap ? tail : head;
      int &n = seen_gap ? n_tail : n_head;
      words[n++] = (u16)(v4.data[0] << 8 | v4.data[1]);
      words[n++] = (u16)(v4.data[2] << 8 | v4.data[3]);
      p = q;
      break;
    }
    int digits = 0;
    u32 v = 0;
    while (p < t.size() && digits < 4 && hex_value(t[p]) >= 0) {
      v = v << 4 | (u32)hex_value(t[p]);
      p++;
      digits++;
    }
    if (digits == 0) {
      if (seen_gap && n_tail == 0) break;  // "a::" ends here
      return false;
    }
    if (p < t.size() && hex_value(t[p]) >= 0) return false;  // more than four digits
    if (seen_gap)
      tail[n_tail++] = (u16)v;
    else
      head[n_head++] = (u16)v;
    if (p < t.size() && t[p] == ':') {
      if (p + 1 < t.size() && t[p + 1] == ':') {
        if (seen_gap) return false;
        seen_gap = true;
        p += 2;
        continue;
      }
      if (n_head + n_tail == 8) return false;
      p++;
      continue;
    }
    break;
  }
  if (seen_gap ? n_head + n_tail > 7 : n_head != 8) return false;
  if (p < t.size() && (t[p] == ':' || t[p] == '.' || hex_value(t[p]) >= 0)) return false;
  u16 w[8] = {0};
  for (int i = 0; i < n_head; i++) w[i] = head[i];
  for (int i = 0; i < n_tail; i++) w[8 - n_tail + i] = tail[i];
  for (int i = 0; i < 8; i++) a->as_u16[i] = clib_host_to_net_u16(w[i]);
  pos = p;
  return true;
}

uword unformat_ip6_address(unformat_input_t *in, va_list *args) {
  ip6_address_t *a = va_arg(*args, ip6_address_t *);
  size_t pos = first_non_white(in);
  ip6_address_t r;
  if (!parse_ip6_at(in, pos, &r)) return 0;
  *a = r;
  in->index = pos;
  return 1;
}

uword unformat_ip46_address(unformat_input_t *in, va_list *args) {
  ip46_address_t *a = va_arg(*args, ip46_address_t *);
  int type = va_arg(*args, int);
  size_t pos = first_non_white(in);
  if (type != IP46_TYPE_IP6) {
    ip4_address_t v4;
    if (parse_ip4_at(in, pos, &v4)) {
      ip46_address_set_ip4(a, &v4);
      in->index = pos;
      return 1;
    }
  }
  if (type != IP46_TYPE_IP4) {
    ip6_address_t v6;
    if (parse_ip6_at(in, pos, &v6)) {
      a->ip6 = v6;
      in->index = pos;
      return 1;
    }
  }
  return 0;
}

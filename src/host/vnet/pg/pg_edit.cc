// Packet-generator header parsers (Ethernet and 802.1Q/802.1ad tags, IPv4,
// UDP, TCP, ICMP, payload) and the per-packet fix-ups of lengths and
// checksums. Each parser returns 1 once its own header is parsed and hands
// the rest of the input to the parser of the next header; whatever nobody
// parses is left for the caller to refuse.
#include <cctype>

#include "host/vlib/vlib.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/pg/pg_priv.h"

namespace {

// Longest payload clause; keeps a hostile description from asking for
// gigabytes.
constexpr u32 PG_MAX_PAYLOAD = 65535;

// Copies only the kind and the two bounds. Where the field sits in the header stays as the
// destination had it, so the target must be given its place with pg_edit_init or a relative; the
// source, a parsed local, has none.
void edit_assign(pg_edit_t *to, const pg_edit_t &from) {
  to->type = from.type;
  to->values[PG_EDIT_LO] = from.values[PG_EDIT_LO];
  to->values[PG_EDIT_HI] = from.values[PG_EDIT_HI];
}

// An edit that was given, or the default when it was not.
void edit_assign_or(pg_edit_t *to, const pg_edit_t &from, u64 fixed_default) {
  // The parsers start from value-initialised edits, so a clause that was not in the description
  // still has the invalid type here and the default is taken.
  if (from.type != PG_EDIT_INVALID_TYPE)
    edit_assign(to, from);
  else
    pg_edit_set_fixed(to, fixed_default);
}

// Ones'-complement sum of big-endian 16-bit words.
u32 csum_add(u32 sum, const u8 *p, u32 n) {
  // Stops one short of the end so that a lone last byte is never paired with memory behind the
  // buffer.
  for (u32 i = 0; i + 1 < n; i += 2) sum += (u32)(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero: 01 02 03 gives 0x0102 +
  // 0x0300 = 0x0402. A sum can therefore be continued with more data only after an even number of
  // bytes.
  if (n & 1) sum += (u32)p[n - 1] << 8;
  // Carries stay in the upper half until csum_fold. 65535 bytes are 32768 words of at most 0xffff
  // each, which still fits in 32 bits.
  return sum;
}
// Adds the carries back in and complements the result. It loops because one addition can carry
// again: 0x1ffff becomes 0x10000, then 0x0001, and 0xfffe is returned.
u16 csum_fold(u32 sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (u16)~sum;
}
// Writes in network order byte by byte, so neither the host's byte order nor the alignment of p
// matters.
void put16(u8 *p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}

// Reads a word of letters, digits, '_' and '-' (upper-cased).
bool read_token(unformat_input_t *in, std::string *word) {
  // Skips white space in front of the word.
  unformat_check_input(in);
  word->clear();
  while (!unformat_is_eof(in)) {
    int c = (int)unformat_get_input(in);
    if (!isalnum(c) && c != '_' && c != '-') {
      // The character that ends the word goes back, since the caller's format still has to match
      // it, such as the ':' of "UDP:".
      unformat_put_input(in);
      break;
    }
    *word += (char)toupper(c);
  }
  return !word->empty();
}

// (u32 *protocol): a name (UDP, TCP, ICMP, GRE, or one from ip_main's
// table) or a number.
uword unformat_pg_ip_protocol(unformat_input_t *in, va_list *args) {
  // Tries a number, then the names below, then ip_main's table. The value is stored only on
  // success.
  u32 *proto = va_arg(*args, u32 *);
  size_t save = in->index;
  u32 v;
  if (unformat(in, "%u", &v)) {
    // The protocol field of an IPv4 header is one byte, so 256 and above are refused and the input
    // is put back.
    if (v <= 255) {
      *proto = v;
      return 1;
    }
    in->index = save;
    return 0;
  }
  std::string word;
  if (!read_token(in, &word)) return 0;
  // Compared with the upper-cased word, so "udp" and "Udp" match as well. These names are found
  // even when ip_main's table lacks them.
  static const std::pair<const char *, u32> names[] = {
      {"ICMP", IP_PROTOCOL_ICMP}, {"IGMP", IP_PROTOCOL_IGMP}, {"TCP", IP_PROTOCOL_TCP},
      {"UDP", IP_PROTOCOL_UDP},   {"GRE", IP_PROTOCOL_GRE},   {"IPV6", IP_PROTOCOL_IPV6},
  };
  for (auto &[name, p] : names)
    if (word == name) {
      *proto = p;
      return 1;
    }
  // The table is searched with the lower-case form of the word, whatever case the description
  // used.
  std::string lower;
  for (char c : word) lower += (char)tolower(c);
  if (ip_protocol_info_t *pi = ip_get_protocol_info_by_name(&ip_main, lower.c_str())) {
    *proto = pi->protocol;
    return 1;
  }
  in->index = save;
  return 0;
}

// Accepts a number or one of the names below. The result is a u64 because unformat_pg_edit passes
// the address of a u64 bound to whichever value parser it is given. A number is not checked
// against the 8-bit field here.
uword unformat_pg_icmp_type(unformat_input_t *in, va_list *args) {
  u64 *type = va_arg(*args, u64 *);
  size_t save = in->index;
  if (unformat(in, "%lu", type)) return 1;
  std::string word;
  if (!read_token(in, &word)) return 0;
  // Names are matched after upper-casing. The hyphenated ones work because read_token takes '-' as
  // part of a word.
  static const std::pair<const char *, u64> names[] = {
      {"ECHO-REPLY", 0},     {"ECHO_REPLY", 0},     {"DESTINATION-UNREACHABLE", 3},
      {"UNREACHABLE", 3},    {"ECHO-REQUEST", 8},   {"ECHO_REQUEST", 8},
      {"TIME-EXCEEDED", 11}, {"TIME_EXCEEDED", 11},
  };
  for (auto &[name, t] : names)
    if (word == name) {
      *type = t;
      return 1;
    }
  in->index = save;
  return 0;
}

// Start of the IPv4 header just before a new group, ~0 when there is none.
uword ip4_group_before(pg_stream_t *s);

// ---------------------------------------------------------------------------
// Fix-ups.

#define PG_FIX_LENGTH (1 << 0)
// The flags say which fields the description left out and the fix-up must fill in. They share
// edit_function_opaque with the IPv4 offset, so flags must stay below bit 8.
#define PG_FIX_CHECKSUM (1 << 1)
// Upper bits of an L4 group's opaque: start of its IPv4 header + 1 (0: none).
#define PG_IP4_START_SHIFT 8

// Runs on a packet whose edits are already written; n is the length of the whole packet, not of
// this header.
void pg_ip4_fixup(pg_stream_t *s, pg_edit_group_t *g, u8 *packet, u32 n) {
  u8 *ip = packet + g->start_byte_offset;
  // The total length runs from this header to the end of the packet: 42 bytes with the header at
  // 14 give 28. It has to be stored before the checksum, which covers it.
  if (g->edit_function_opaque & PG_FIX_LENGTH) put16(ip + 2, (u16)(n - g->start_byte_offset));
  if (g->edit_function_opaque & PG_FIX_CHECKSUM) {
    // The checksum is defined over a header whose checksum field is zero, so whatever the field
    // holds must be cleared before summing.
    put16(ip + 10, 0);
    // 20 bytes is the whole header, because the parser always writes a header length of 5 words
    // and offers no options.
    put16(ip + 10, csum_fold(csum_add(0, ip, 20)));
  }
}

// Sum of the IPv4 pseudo header for an L4 segment of `length` bytes.
u32 pseudo_header_sum(const u8 *packet, uword opaque, u8 protocol, u32 length) {
  // The offset was stored plus one, so 0 can mean that no IPv4 header came directly before. The
  // checksum then covers the segment alone.
  uword ip_start = opaque >> PG_IP4_START_SHIFT;
  if (!ip_start) return 0;
  const u8 *ip = packet + ip_start - 1;
  u32 sum = csum_add(0, ip + 12, 8);
  // Protocol and length are added as plain words; for UDP and 18 bytes the sum above becomes
  // 0x1502 + 0x11 + 0x12 = 0x1525. The length comes from the caller, not from the IPv4 header, so
  // it does not matter whether that header's length was fixed up yet.
  return sum + protocol + length;
}

// Shared work of the three wrappers below, which supply the protocol and the place of its checksum
// because an edit function has no parameter for them.
void pg_l4_fixup(pg_stream_t *s, pg_edit_group_t *g, u8 *packet, u32 n, u8 protocol,
                 u32 checksum_offset) {
  u8 *l4 = packet + g->start_byte_offset;
  // Everything behind the start of the header counts, payload and padding included: a 65-byte
  // packet with its L4 header at 34 gives 31.
  u32 length = n - g->start_byte_offset;
  // Of the three protocols only UDP has a length field. It is written first because the checksum
  // covers it.
  if (protocol == IP_PROTOCOL_UDP && (g->edit_function_opaque & PG_FIX_LENGTH))
    put16(l4 + 4, (u16)length);
  // A checksum given in the description was written by its edit and must stay as it is, even when
  // it does not match the packet.
  if (!(g->edit_function_opaque & PG_FIX_CHECKSUM)) return;
  put16(l4 + checksum_offset, 0);
  // ICMP over IPv4 sums only its own message; UDP and TCP also cover the addresses, protocol and
  // length.
  u32 sum = protocol == IP_PROTOCOL_ICMP
                ? 0
                : pseudo_header_sum(packet, g->edit_function_opaque, protocol, length);
  u16 c = csum_fold(csum_add(sum, l4, length));
  // In UDP a checksum of zero means that none was computed. 0xffff is the same value in
  // ones'-complement arithmetic, so it is sent instead.
  if (protocol == IP_PROTOCOL_UDP && c == 0) c = 0xffff;
  put16(l4 + checksum_offset, c);
}

// The UDP checksum is at byte 6 of the header.
void pg_udp_fixup(pg_stream_t *s, pg_edit_group_t *g, u8 *packet, u32 n) {
  pg_l4_fixup(s, g, packet, n, IP_PROTOCOL_UDP, 6);
}
// The TCP checksum is at byte 16 of the header.
void pg_tcp_fixup(pg_stream_t *s, pg_edit_group_t *g, u8 *packet, u32 n) {
  pg_l4_fixup(s, g, packet, n, IP_PROTOCOL_TCP, 16);
}
// The ICMP checksum is at byte 2 of the header.
void pg_icmp_fixup(pg_stream_t *s, pg_edit_group_t *g, u8 *packet, u32 n) {
  pg_l4_fixup(s, g, packet, n, IP_PROTOCOL_ICMP, 2);
}

// Must be called before the L4 header creates its own group, since it looks at the last one. An
// IPv4 group is recognised by its fix-up function. The result is the offset plus one, 15 for a
// header at byte 14, and 0 when the last group is something else or there is none.
uword ip4_group_before(pg_stream_t *s) {
  if (s->edit_groups.empty()) return 0;
  const pg_edit_group_t &g = s->edit_groups.back();
  return g.edit_function == pg_ip4_fixup ? g.start_byte_offset + 1 : 0;
}

// The rest of the input after an L4 header: payload clauses only.
void parse_payload(unformat_input_t *in, pg_stream_t *s) {
  // Clauses add up, one edit group each, in the order written. The first word that is no payload
  // clause ends the loop and stays in the input. After a nested header parser has run, this
  // usually finds nothing left.
  while (unformat_user(in, unformat_pg_payload, s))
    ;
}

}  // namespace

// ---------------------------------------------------------------------------
// Values and edits.

uword unformat_pg_number(unformat_input_t *in, va_list *args) {
  // Takes the full 64 bits without regard to the field it is meant for; a port of 70000 still
  // parses here.
  u64 *v = va_arg(*args, u64 *);
  return unformat(in, "%lu", v);
}

// Yields the address as a number, so that a range of addresses can be stepped like any other
// range.
uword unformat_pg_mac(unformat_input_t *in, va_list *args) {
  u64 *v = va_arg(*args, u64 *);
  u8 a[6];
  if (!unformat_user(in, unformat_ethernet_address, a)) return 0;
  *v = mac_address_as_u64(a);
  return 1;
}

uword unformat_pg_ip4(unformat_input_t *in, va_list *args) {
  u64 *v = va_arg(*args, u64 *);
  ip4_address_t a;
  if (!unformat_user(in, unformat_ip4_address, &a)) return 0;
  *v = clib_net_to_host_u32(a.as_u32);
  return 1;
}

// Parses "A" or "A - B" with the value parser f, which must store into a u64. Sets only the kind
// and bounds of the edit; the caller places it in a header later. The order of the bounds is not
// checked here.
uword unformat_pg_edit(unformat_input_t *in, va_list *args) {
  unformat_function_t *f = va_arg(*args, unformat_function_t *);
  pg_edit_t *e = va_arg(*args, pg_edit_t *);
  size_t save = in->index;
  u64 lo, hi;
  if (!unformat_user(in, f, &lo)) return 0;
  // Remembered because looking for the '-' skips white space, which is given back when no range
  // follows.
  size_t after = in->index;
  // "A - B" is a range; "A -> B" is the next clause of a header.
  if (unformat_check_input(in) == '-' && in->index + 1 < in->buffer.size() &&
      in->buffer[in->index + 1] != '>') {
    in->index++;
    // A '-' without a valid upper bound fails the whole edit rather than leaving a fixed value and
    // a stray sign.
    if (!unformat_user(in, f, &hi)) {
      in->index = save;
      return 0;
    }
    e->type = PG_EDIT_INCREMENT;
    e->values[PG_EDIT_LO] = lo;
    e->values[PG_EDIT_HI] = hi;
    return 1;
  }
  in->index = after;
  pg_edit_set_fixed(e, lo);
  return 1;
}

// Appends one group of constant bytes to the stream for "incrementing N", "fill N BYTE" or "hex
// STRING". The input is rewound before each further form is tried, since a failed attempt may have
// consumed part of it.
uword unformat_pg_payload(unformat_input_t *in, va_list *args) {
  pg_stream_t *s = va_arg(*args, pg_stream_t *);
  std::vector<u8> bytes;
  u32 n, fill;
  std::string hex;
  size_t save = in->index;
  // The limit is tested before the resize, so an oversized count never allocates. It falls through
  // to the other forms, which do not match either, and the clause is left unparsed.
  if (unformat(in, "incrementing %u", &n) && n <= PG_MAX_PAYLOAD) {
    bytes.resize(n);
    // The cast makes the pattern start again at 0 after byte 255.
    for (u32 i = 0; i < n; i++) bytes[i] = (u8)i;
  } else if ((in->index = save, unformat(in, "fill %u %u", &n, &fill)) && n <= PG_MAX_PAYLOAD &&
             fill <= 0xff) {
    // Count first, then value: "fill 3 255" is three bytes of 0xff.
    bytes.assign(n, (u8)fill);
  } else if ((in->index = save, unformat(in, "hex %U", unformat_hex_string, &hex)) &&
             hex.size() <= PG_MAX_PAYLOAD) {
    bytes.assign(hex.begin(), hex.end());
  } else {
    in->index = save;
    return 0;
  }
  u32 gi;
  // No edits, only a length. The size is read here, before the vector is moved away on the next
  // line.
  pg_create_edit_group(s, 0, (int)bytes.size(), &gi);
  s->edit_groups[gi].fixed_data = std::move(bytes);
  return 1;
}

// ---------------------------------------------------------------------------
// Ethernet.

uword unformat_pg_ethernet_header(unformat_input_t *in, va_list *args) {
  // Parses "TYPE: SRC -> DST", then tags, then whatever the type calls for. Nothing is added to
  // the stream until the addresses have parsed. After that the result is 1 even if the next header
  // does not parse.
  pg_stream_t *s = va_arg(*args, pg_stream_t *);
  size_t save = in->index;
  u16 type;
  pg_edit_t src{}, dst{};
  if (!unformat(in, "%U: %U -> %U", unformat_ethernet_type_host_byte_order, &type, unformat_pg_edit,
                unformat_pg_mac, &src, unformat_pg_edit, unformat_pg_mac, &dst)) {
    in->index = save;
    return 0;
  }
  // Tags are collected before any group is created, because the type field of each header must
  // name the tag that follows it.
  struct tag_t {
    pg_edit_t id;
    u16 tpid;
    u32 priority;
    bool dei;
  };
  std::vector<tag_t> tags;
  while (true) {
    tag_t t{};
    if (unformat(in, "vlan %U", unformat_pg_edit, unformat_pg_number, &t.id))
      t.tpid = ETHERNET_TYPE_VLAN;
    else if (unformat(in, "dot1ad %U", unformat_pg_edit, unformat_pg_number, &t.id))
      t.tpid = ETHERNET_TYPE_DOT1AD;
    else
      break;
    // Options may come in either order and belong to the tag just read; a repeated one replaces
    // the earlier value.
    while (true) {
      if (unformat(in, "priority %u", &t.priority) && t.priority <= 7)
        ;
      else if (unformat(in, "dei"))
        t.dei = true;
      else
        break;
    }
    tags.push_back(t);
  }

  pg_edit_t *e = (pg_edit_t *)pg_create_edit_group(s, 3 * sizeof(pg_edit_t), 14, nullptr);
  pg_edit_init(&e[0], ethernet_header_t, dst_address);
  pg_edit_init(&e[1], ethernet_header_t, src_address);
  pg_edit_init(&e[2], ethernet_header_t, type);
  // The description names the source first, while the header on the wire starts with the
  // destination.
  edit_assign(&e[0], dst);
  edit_assign(&e[1], src);
  // The type before the colon moves behind the last tag. With "0x88b5: ... dot1ad 10 vlan 20" the
  // Ethernet header carries 0x88a8, the first tag 0x8100 and the second 0x88b5.
  pg_edit_set_fixed(&e[2], tags.empty() ? type : tags[0].tpid);
  for (size_t i = 0; i < tags.size(); i++) {
    pg_edit_t *v = (pg_edit_t *)pg_create_edit_group(s, 4 * sizeof(pg_edit_t), 4, nullptr);
    // Arguments are the lowest bit and the width within the 16-bit word: priority on top, then one
    // bit, then the 12-bit id. Priority 1 with id 100 gives 0x2064.
    pg_edit_init_bitfield(&v[0], ethernet_vlan_header_t, priority_cfi_and_id, 13, 3);
    pg_edit_init_bitfield(&v[1], ethernet_vlan_header_t, priority_cfi_and_id, 12, 1);
    pg_edit_init_bitfield(&v[2], ethernet_vlan_header_t, priority_cfi_and_id, 0, 12);
    pg_edit_init(&v[3], ethernet_vlan_header_t, type);
    pg_edit_set_fixed(&v[0], tags[i].priority);
    pg_edit_set_fixed(&v[1], tags[i].dei);
    edit_assign(&v[2], tags[i].id);
    pg_edit_set_fixed(&v[3], i + 1 < tags.size() ? tags[i + 1].tpid : type);
  }

  if (type == ETHERNET_TYPE_IP4) {
    unformat_function_t *ip4 = nullptr;
    // The parser attached to the ip4-input node wins, so another one can be installed there;
    // without a node or a parser the built-in one is used.
    if (vlib_node_t *n = vlib_get_node_by_name(vlib_get_main(), "ip4-input"))
      ip4 = pg_get_node(n->index)->unformat_edit;
    // The result is ignored on purpose: a description may give the IPv4 type and go straight on to
    // a payload clause.
    unformat_user(in, ip4 ? ip4 : unformat_pg_ip4_header, s);
  } else if (type == ETHERNET_TYPE_TRANSPARENT_BRIDGING) {
    // Bridged Ethernet: the next header is a complete Ethernet header again, with its own tags and
    // type.
    unformat_user(in, unformat_pg_ethernet_header, s);
  }
  parse_payload(in, s);
  return 1;
}

// ---------------------------------------------------------------------------
// IPv4.

uword unformat_pg_ip4_header(unformat_input_t *in, va_list *args) {
  // Parses "PROTOCOL: SRC -> DST" and its options. The word before the colon fills the protocol
  // field and also selects the parser of the next header.
  pg_stream_t *s = va_arg(*args, pg_stream_t *);
  size_t save = in->index;
  u32 protocol;
  pg_edit_t src{}, dst{}, ttl{}, tos{}, id{}, offset{}, length{}, checksum{};
  bool df = false, mf = false;
  if (!unformat(in, "%U: %U -> %U", unformat_pg_ip_protocol, &protocol, unformat_pg_edit,
                unformat_pg_ip4, &src, unformat_pg_edit, unformat_pg_ip4, &dst)) {
    in->index = save;
    return 0;
  }
  // Options come in any order; when one is repeated the last one counts.
  while (true) {
    if (unformat(in, "ttl %U", unformat_pg_edit, unformat_pg_number, &ttl) ||
        unformat(in, "tos %U", unformat_pg_edit, unformat_pg_number, &tos) ||
        unformat(in, "id %U", unformat_pg_edit, unformat_pg_number, &id) ||
        unformat(in, "offset %U", unformat_pg_edit, unformat_pg_number, &offset) ||
        unformat(in, "length %U", unformat_pg_edit, unformat_pg_number, &length) ||
        unformat(in, "checksum %U", unformat_pg_edit, unformat_pg_number, &checksum))
      ;
    else if (unformat(in, "df"))
      df = true;
    else if (unformat(in, "mf"))
      mf = true;
    else
      break;
  }
  enum { VER, IHL, TOS, LEN, ID, FLAGS, OFF, TTL, PROTO, CSUM, SRC, DST, N };
  pg_edit_t *e = (pg_edit_t *)pg_create_edit_group(s, N * sizeof(pg_edit_t), 20, nullptr);
  pg_edit_init_bitfield(&e[VER], ip4_header_t, ip_version_and_header_length, 4, 4);
  pg_edit_init_bitfield(&e[IHL], ip4_header_t, ip_version_and_header_length, 0, 4);
  pg_edit_init(&e[TOS], ip4_header_t, tos);
  pg_edit_init(&e[LEN], ip4_header_t, length);
  pg_edit_init(&e[ID], ip4_header_t, fragment_id);
  pg_edit_init_bitfield(&e[FLAGS], ip4_header_t, flags_and_fragment_offset, 13, 3);
  pg_edit_init_bitfield(&e[OFF], ip4_header_t, flags_and_fragment_offset, 0, 13);
  pg_edit_init(&e[TTL], ip4_header_t, ttl);
  pg_edit_init(&e[PROTO], ip4_header_t, protocol);
  pg_edit_init(&e[CSUM], ip4_header_t, checksum);
  pg_edit_init(&e[SRC], ip4_header_t, src_address);
  pg_edit_init(&e[DST], ip4_header_t, dst_address);
  pg_edit_set_fixed(&e[VER], 4);
  // Five 32-bit words, matching the 20-byte group above and the 20 bytes that pg_ip4_fixup sums.
  // The three must change together.
  pg_edit_set_fixed(&e[IHL], 5);
  edit_assign_or(&e[TOS], tos, 0);
  edit_assign_or(&e[ID], id, 0);
  // These are the top three bits of the 16-bit word: df alone makes it 0x4000, mf alone 0x2000,
  // and mf with "offset 2" 0x2002.
  pg_edit_set_fixed(&e[FLAGS], (df ? 2 : 0) | (mf ? 1 : 0));
  edit_assign_or(&e[OFF], offset, 0);
  edit_assign_or(&e[TTL], ttl, 64);
  pg_edit_set_fixed(&e[PROTO], protocol);
  edit_assign(&e[SRC], src);
  edit_assign(&e[DST], dst);
  // Valid only until the next group is created, since growing the vector may move its elements; it
  // must not be used after the next parser is called.
  pg_edit_group_t &g = s->edit_groups.back();
  // Also marks the group as IPv4 for ip4_group_before.
  g.edit_function = pg_ip4_fixup;
  g.edit_function_opaque = 0;
  // An omitted length is computed for each packet; a given one is written as it stands, so a wrong
  // length can be sent deliberately.
  if (length.type == PG_EDIT_INVALID_TYPE)
    g.edit_function_opaque |= PG_FIX_LENGTH;
  else
    edit_assign(&e[LEN], length);
  if (checksum.type == PG_EDIT_INVALID_TYPE)
    g.edit_function_opaque |= PG_FIX_CHECKSUM;
  else
    edit_assign(&e[CSUM], checksum);

  unformat_function_t *next = nullptr;
  // A parser registered in ip_main's table goes before the built-in one. With neither, as for
  // protocol 99, only payload clauses can follow.
  if (ip_protocol_info_t *pi = ip_get_protocol_info(&ip_main, protocol))
    next = pi->unformat_pg_edit;
  if (!next) next = pg_ip_protocol_parser(protocol);
  if (next) unformat_user(in, next, s);
  parse_payload(in, s);
  return 1;
}

// ---------------------------------------------------------------------------
// UDP, TCP, ICMP.

uword unformat_pg_udp_header(unformat_input_t *in, va_list *args) {
  // Parses "UDP: SPORT -> DPORT", with the keyword in upper or lower case, and rewinds between the
  // two attempts.
  pg_stream_t *s = va_arg(*args, pg_stream_t *);
  size_t save = in->index;
  pg_edit_t sport{}, dport{}, length{}, checksum{};
  if (!unformat(in, "UDP: %U -> %U", unformat_pg_edit, unformat_pg_number, &sport, unformat_pg_edit,
                unformat_pg_number, &dport) &&
      !(in->index = save, unformat(in, "udp: %U -> %U", unformat_pg_edit, unformat_pg_number,
                                   &sport, unformat_pg_edit, unformat_pg_number, &dport))) {
    in->index = save;
    return 0;
  }
  while (unformat(in, "length %U", unformat_pg_edit, unformat_pg_number, &length) ||
         unformat(in, "checksum %U", unformat_pg_edit, unformat_pg_number, &checksum))
    ;
  // Has to come before the new group is created, which would otherwise be the last one.
  uword ip_start = ip4_group_before(s);
  pg_edit_t *e = (pg_edit_t *)pg_create_edit_group(s, 4 * sizeof(pg_edit_t), 8, nullptr);
  // Four 16-bit fields back to back at bytes 0, 2, 4 and 6: source port, destination port, length
  // and checksum.
  for (u32 i = 0; i < 4; i++) pg_edit_init_bits(&e[i], 2 * i, 2, 0, 16);
  edit_assign(&e[0], sport);
  edit_assign(&e[1], dport);
  pg_edit_group_t &g = s->edit_groups.back();
  g.edit_function = pg_udp_fixup;
  // With the IPv4 header at byte 14 and both fields left out, the final value is 15 << 8 | 3 =
  // 0xf03.
  g.edit_function_opaque = ip_start << PG_IP4_START_SHIFT;
  if (length.type == PG_EDIT_INVALID_TYPE)
    g.edit_function_opaque |= PG_FIX_LENGTH;
  else
    edit_assign(&e[2], length);
  if (checksum.type == PG_EDIT_INVALID_TYPE)
    g.edit_function_opaque |= PG_FIX_CHECKSUM;
  else
    edit_assign(&e[3], checksum);
  parse_payload(in, s);
  return 1;
}

uword unformat_pg_tcp_header(unformat_input_t *in, va_list *args) {
  // Like the UDP parser, but with flags as bare words and an optional maximum segment size that
  // lengthens the header.
  pg_stream_t *s = va_arg(*args, pg_stream_t *);
  size_t save = in->index;
  pg_edit_t sport{}, dport{}, seq{}, ack{}, window{}, mss{}, checksum{};
  if (!unformat(in, "TCP: %U -> %U", unformat_pg_edit, unformat_pg_number, &sport, unformat_pg_edit,
                unformat_pg_number, &dport) &&
      !(in->index = save, unformat(in, "tcp: %U -> %U", unformat_pg_edit, unformat_pg_number,
                                   &sport, unformat_pg_edit, unformat_pg_number, &dport))) {
    in->index = save;
    return 0;
  }
  static const std::pair<const char *, u8> flag_names[] = {
      {"fin", 0x01}, {"syn", 0x02}, {"rst", 0x04}, {"psh", 0x08}, {"ack", 0x10}, {"urg", 0x20},
  };
  u8 flags = 0;
  while (true) {
    // The clauses with values are tried before the flags, so "ack-number" is not taken for the
    // flag "ack" that it begins with.
    if (unformat(in, "seq %U", unformat_pg_edit, unformat_pg_number, &seq) ||
        unformat(in, "ack-number %U", unformat_pg_edit, unformat_pg_number, &ack) ||
        unformat(in, "window %U", unformat_pg_edit, unformat_pg_number, &window) ||
        unformat(in, "mss %U", unformat_pg_edit, unformat_pg_number, &mss) ||
        unformat(in, "checksum %U", unformat_pg_edit, unformat_pg_number, &checksum))
      continue;
    bool matched = false;
    // Each flag word sets its bit and the outer loop starts over, so "syn ack" gives 0x12 in
    // either order.
    for (auto &[name, bit] : flag_names)
      if (unformat(in, name)) {
        flags |= bit;
        matched = true;
        break;
      }
    if (!matched) break;
  }
  bool has_mss = mss.type != PG_EDIT_INVALID_TYPE;
  // The option takes four bytes: kind, length and a 16-bit value. That keeps the header a multiple
  // of four, as the data offset needs.
  u32 n_bytes = has_mss ? 24 : 20;
  enum { SPORT, DPORT, SEQ, ACK, DOFF, FLAGS, WINDOW, CSUM, URG, MSS, N };
  uword ip_start = ip4_group_before(s);
  u32 gi;
  pg_edit_t *e = (pg_edit_t *)pg_create_edit_group(s, N * sizeof(pg_edit_t), (int)n_bytes, &gi);
  pg_edit_init_bits(&e[SPORT], 0, 2, 0, 16);
  pg_edit_init_bits(&e[DPORT], 2, 2, 0, 16);
  pg_edit_init_bits(&e[SEQ], 4, 4, 0, 32);
  pg_edit_init_bits(&e[ACK], 8, 4, 0, 32);
  pg_edit_init_bits(&e[DOFF], 12, 1, 4, 4);
  pg_edit_init_bits(&e[FLAGS], 13, 1, 0, 8);
  pg_edit_init_bits(&e[WINDOW], 14, 2, 0, 16);
  pg_edit_init_bits(&e[CSUM], 16, 2, 0, 16);
  pg_edit_init_bits(&e[URG], 18, 2, 0, 16);
  // Bytes 22 and 23 exist only in the 24-byte header; without "mss" this edit is given no value.
  pg_edit_init_bits(&e[MSS], 22, 2, 0, 16);
  edit_assign(&e[SPORT], sport);
  edit_assign(&e[DPORT], dport);
  edit_assign_or(&e[SEQ], seq, 0);
  edit_assign_or(&e[ACK], ack, 0);
  // Counted in 32-bit words: 5 without the option, 6 with it.
  pg_edit_set_fixed(&e[DOFF], n_bytes / 4);
  pg_edit_set_fixed(&e[FLAGS], flags);
  edit_assign_or(&e[WINDOW], window, 8192);
  pg_edit_group_t &g = s->edit_groups[gi];
  if (has_mss) {
    edit_assign(&e[MSS], mss);
    // The option's kind and length are covered by no edit and are supplied as fixed bytes. "mss
    // 1460" ends up as 02 04 05 b4.
    g.fixed_data.assign(n_bytes, 0);
    g.fixed_data[20] = 2;  // kind: maximum segment size
    // The option's length includes the kind and length bytes.
    g.fixed_data[21] = 4;
  }
  g.edit_function = pg_tcp_fixup;
  g.edit_function_opaque = ip_start << PG_IP4_START_SHIFT;
  // TCP has no length field, so the checksum is all that is ever left to the fix-up.
  if (checksum.type == PG_EDIT_INVALID_TYPE)
    g.edit_function_opaque |= PG_FIX_CHECKSUM;
  else
    edit_assign(&e[CSUM], checksum);
  parse_payload(in, s);
  return 1;
}

uword unformat_pg_icmp_header(unformat_input_t *in, va_list *args) {
  // Parses "ICMP: TYPE", where the type may be a number, a name or a range of them. Identifier and
  // sequence are laid out as in an echo message whatever the type is.
  pg_stream_t *s = va_arg(*args, pg_stream_t *);
  size_t save = in->index;
  pg_edit_t type{}, code{}, id{}, seq{}, checksum{};
  if (!unformat(in, "ICMP: %U", unformat_pg_edit, unformat_pg_icmp_type, &type) &&
      !(in->index = save,
        unformat(in, "icmp: %U", unformat_pg_edit, unformat_pg_icmp_type, &type))) {
    in->index = save;
    return 0;
  }
  while (unformat(in, "code %U", unformat_pg_edit, unformat_pg_number, &code) ||
         unformat(in, "id %U", unformat_pg_edit, unformat_pg_number, &id) ||
         unformat(in, "sequence %U", unformat_pg_edit, unformat_pg_number, &seq) ||
         unformat(in, "checksum %U", unformat_pg_edit, unformat_pg_number, &checksum))
    ;
  enum { TYPE, CODE, CSUM, ID, SEQ, N };
  pg_edit_t *e = (pg_edit_t *)pg_create_edit_group(s, N * sizeof(pg_edit_t), 8, nullptr);
  pg_edit_init_bits(&e[TYPE], 0, 1, 0, 8);
  pg_edit_init_bits(&e[CODE], 1, 1, 0, 8);
  pg_edit_init_bits(&e[CSUM], 2, 2, 0, 16);
  pg_edit_init_bits(&e[ID], 4, 2, 0, 16);
  pg_edit_init_bits(&e[SEQ], 6, 2, 0, 16);
  edit_assign(&e[TYPE], type);
  edit_assign_or(&e[CODE], code, 0);
  edit_assign_or(&e[ID], id, 0);
  edit_assign_or(&e[SEQ], seq, 0);
  pg_edit_group_t &g = s->edit_groups.back();
  g.edit_function = pg_icmp_fixup;
  // No IPv4 offset is recorded, since the ICMP checksum uses no pseudo header.
  g.edit_function_opaque = 0;
  if (checksum.type == PG_EDIT_INVALID_TYPE)
    g.edit_function_opaque |= PG_FIX_CHECKSUM;
  else
    edit_assign(&e[CSUM], checksum);
  parse_payload(in, s);
  return 1;
}

// The built-in parsers, used when ip_main's table has none for the protocol. Null tells the caller
// to go on with payload clauses.
unformat_function_t *pg_ip_protocol_parser(u32 protocol) {
  switch (protocol) {
    case IP_PROTOCOL_UDP:
      return unformat_pg_udp_header;
    case IP_PROTOCOL_TCP:
      return unformat_pg_tcp_header;
    case IP_PROTOCOL_ICMP:
      return unformat_pg_icmp_header;
  }
  return nullptr;
}

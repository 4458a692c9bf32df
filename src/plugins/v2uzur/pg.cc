// Packet-generator GRE header: "GRE: PROTO [checksum] [key K] [sequence N]",
// then the header of the protocol's input node (for teb, the inner Ethernet
// frame). PROTO is a name of the GRE protocol table (teb, ip4, ...) or a
// number (0x6558); without the clause the header is teb. K and N may be ranges.
#include <cctype>

#include "host/infra/format.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_gre.h"

// The two edits of the fixed GRE header.
struct pg_gre_header_t {
  pg_edit_t flags_and_version;
  pg_edit_t protocol;
};

static void pg_gre_header_init(pg_gre_header_t *e) {
  pg_edit_init(&e->flags_and_version, gre_header_t, flags_and_version);
  pg_edit_init(&e->protocol, gre_header_t, protocol);
}

// (u64 *protocol): a table name, any case, or a number.
static uword unformat_pg_gre_protocol(unformat_input_t *in, va_list *args) {
  u64 *protocol = va_arg(*args, u64 *);
  size_t save = in->index;
  u64 v;
  if (unformat(in, "0x%lx", &v) || (in->index = save, unformat(in, "%lu", &v))) {
    if (v <= 0xffff) {
      *protocol = v;
      return 1;
    }
    in->index = save;
    return 0;
  }
  in->index = save;
  std::string word;
  if (!unformat(in, "%s", &word)) return 0;
  std::string lower;
  for (char c : word) lower += (char)tolower((unsigned char)c);
  const gre_main_t *gm = &gre_main;
  auto it = gm->protocol_info_by_name.find(lower);
  if (it == gm->protocol_info_by_name.end()) {
    in->index = save;
    return 0;
  }
  *protocol = gm->protocol_infos[it->second].protocol;
  return 1;
}

// The GRE checksum covers the GRE header and everything after it.
static void pg_gre_checksum_fixup(pg_stream_t *, pg_edit_group_t *g, u8 *packet, u32 n) {
  u8 *gre = packet + g->start_byte_offset;
  u32 length = n - g->start_byte_offset;
  gre[4] = gre[5] = 0;
  u64 sum = 0;
  for (u32 i = 0; i + 1 < length; i += 2) sum += (u32)(gre[i] << 8 | gre[i + 1]);
  if (length & 1) sum += (u32)gre[length - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  u16 c = (u16)~sum;
  gre[4] = (u8)(c >> 8);
  gre[5] = (u8)c;
}

uword unformat_pg_gre_header(unformat_input_t *in, va_list *args) {
  pg_stream_t *s = va_arg(*args, pg_stream_t *);
  pg_edit_t protocol{}, key{}, sequence{};
  bool checksum = false;
  size_t save = in->index;
  if (unformat(in, "GRE: %U", unformat_pg_edit, unformat_pg_gre_protocol, &protocol)) {
    while (true) {
      if (unformat(in, "checksum"))
        checksum = true;
      else if (unformat(in, "key %U", unformat_pg_edit, unformat_pg_number, &key) ||
               unformat(in, "sequence %U", unformat_pg_edit, unformat_pg_number, &sequence))
        ;
      else
        break;
    }
  } else {
    in->index = save;
    pg_edit_set_fixed(&protocol, GRE_PROTOCOL_teb);
  }

  u16 flags = (checksum ? GRE_FLAGS_CHECKSUM : 0) |
              (key.type != PG_EDIT_INVALID_TYPE ? GRE_FLAGS_KEY : 0) |
              (sequence.type != PG_EDIT_INVALID_TYPE ? GRE_FLAGS_SEQUENCE : 0);
  u32 n_bytes = v2uzur_gre_header_bytes(flags);
  // The fixed header's two edits, then one per optional word.
  const u32 n_edits = sizeof(pg_gre_header_t) / sizeof(pg_edit_t) + 3;
  u32 group_index;
  pg_edit_t *edits = (pg_edit_t *)pg_create_edit_group(s, (int)(n_edits * sizeof(pg_edit_t)),
                                                       (int)n_bytes, &group_index);
  pg_gre_header_t *gre = (pg_gre_header_t *)edits;
  pg_gre_header_init(gre);
  pg_edit_set_fixed(&gre->flags_and_version, flags);
  gre->protocol = pg_edit_t{protocol.type,
                            gre->protocol.lsb_bit_offset,
                            gre->protocol.n_bits,
                            {protocol.values[0], protocol.values[1]},
                            0};
  u32 at = sizeof(gre_header_t);
  pg_edit_t *option = edits + 2;
  if (checksum) {
    pg_edit_init_bits(option, at, 4, 0, 32);  // checksum and reserved: the fix-up fills them
    pg_edit_set_fixed(option++, 0);
    at += 4;
    pg_stream_get_group(s, group_index)->edit_function = pg_gre_checksum_fixup;
  }
  if (key.type != PG_EDIT_INVALID_TYPE) {
    *option = key;
    pg_edit_init_bits(option++, at, 4, 0, 32);
    at += 4;
  }
  if (sequence.type != PG_EDIT_INVALID_TYPE) {
    *option = sequence;
    pg_edit_init_bits(option++, at, 4, 0, 32);
  }

  // The payload's parser, through the protocol's input node.
  if (pg_edit_is_fixed(&gre->protocol)) {
    gre_protocol_t p = (gre_protocol_t)pg_edit_get_value(&gre->protocol, PG_EDIT_LO);
    const gre_protocol_info_t *pi = gre_get_protocol_info(&gre_main, p);
    if (pi && pi->node_index != ~0u) {
      pg_node_t *pn = pg_get_node(pi->node_index);
      if (pn->unformat_edit) unformat_user(in, pn->unformat_edit, s);
    }
  }
  return 1;
}

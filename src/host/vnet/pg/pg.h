// Packet generator: pg interfaces, streams built from edit groups, the
// `pg-input` node and captures of what the host transmits.
//
// Stream description (the `data { ... }` of `packet-generator new`) is parsed
// by the edit parser of the stream's first node (pg_get_node (node)->
// unformat_edit), each header parser handing the rest to the next one:
//
//   Ethernet (node ethernet-input):
//     TYPE: SRC -> DST [vlan ID [priority P] [dei]]... [dot1ad ID ...]...
//       TYPE is the EtherType after the tags: IP4, ARP, IP6, TEB, ... or a
//       number (0x88b5); tags are written in the order given.
//   IPv4 (node ip4-input, or after an Ethernet header of type IP4):
//     PROTO: SRC -> DST [ttl N] [tos N] [id N] [df] [mf] [offset N]
//                       [length N] [checksum N]        (20 bytes, no options)
//       PROTO: UDP, TCP, ICMP, GRE or a number. Length and checksum are
//       computed for each packet unless given. The rest goes to the parser
//       of the protocol (UDP, TCP and ICMP below; any other protocol to the
//       pg parser of ip_main's protocol table, e.g. GRE from a plug-in).
//   GRE (from the v2uzur plug-in, after an IPv4 header of protocol GRE):
//     GRE: PROTO [checksum] [key K] [sequence N]
//       PROTO is a name of the plug-in's GRE protocol table (teb, ip4, ...,
//       any case) or a number (0x6558); without the clause the header is
//       teb. checksum adds the checksum word, computed for each packet over
//       the GRE header and what follows; key and sequence add their words
//       (K and N may be ranges). The rest goes to the parser of the
//       protocol's input node: for teb, the inner Ethernet header above.
//   UDP: SPORT -> DPORT [length N] [checksum N]
//   TCP: SPORT -> DPORT [seq N] [ack-number N] [window N] [mss N]
//        [syn] [ack] [fin] [rst] [psh] [urg] [checksum N]
//   ICMP: echo-request | echo-reply | TYPE [code N] [id N] [sequence N]
//   Payload, after any header: incrementing N (bytes 0, 1, 2, ...),
//     hex HEXBYTES, fill N BYTE. Optional.
//
// Every value of an address, a MAC or a number can be a range "A - B": the
// packets of the stream take A, A+1, ..., B, A, ... in turn (per edit).
//
// Stream options: name NAME, limit N (0: no limit), rate PPS (0: as fast as
// possible), size MIN-MAX (packets padded with zeros to a length cycling
// from MIN to MAX; the headers must fit MIN), interface IF (receive
// interface; default pg0), tx-interface IF (sets sw_if_index[VLIB_TX];
// default ~0), node NODE (default ethernet-input), worker N (generate on
// worker N; default the main thread), pcap FILE (replay the file's frames
// instead of `data`), maxframe N (packets per frame, at most 256).
//
// Streams are created disabled; `packet-generator enable-stream` starts
// them. A stream with a limit disables itself when it has generated it. A
// new stream replaces an existing one of the same name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vlib/main.h"
#include "host/vlib/node.h"
#include "host/vnet/interface/interface.h"

struct pg_main_t;
struct pg_stream_t;
struct pg_edit_group_t;

enum pg_edit_type_t : u8 {
  PG_EDIT_INVALID_TYPE = 0,  // no value: the bytes stay zero
  PG_EDIT_FIXED,
  PG_EDIT_INCREMENT,    // values[LO] .. values[HI], one step per packet
  PG_EDIT_RANDOM,       // uniform in values[LO] .. values[HI]
  PG_EDIT_UNSPECIFIED,  // like INVALID: filled in by the group's edit function
};

#define PG_EDIT_LO 0
#define PG_EDIT_HI 1

// One field of a header: up to 64 bits at any bit position of its group.
// lsb_bit_offset is the position of the field's least significant bit,
// counted in bits from the first (most significant) bit of the group's
// first byte; the field covers bits [lsb_bit_offset - n_bits + 1,
// lsb_bit_offset]. Values are host order and written big-endian.
struct pg_edit_t {
  pg_edit_type_t type;
  i32 lsb_bit_offset;
  u32 n_bits;
  u64 values[2];
  u64 last_increment_value;
};

// A field of a wire struct, or n_bits of it starting field_offset bits above
// its least significant bit (the 4-bit version above the IPv4 header length:
// pg_edit_init_bitfield (e, ip4_header_t, ip_version_and_header_length, 4, 4)).
always_inline void pg_edit_init_bits(pg_edit_t *e, u32 byte_offset, u32 field_bytes,
                                     u32 field_offset, u32 n_bits) {
  e->lsb_bit_offset = (i32)((byte_offset + field_bytes) * 8 - 1 - field_offset);
  e->n_bits = n_bits;
}
#define pg_edit_init(e, type, field)                                           \
  pg_edit_init_bits((e), offsetof(type, field), sizeof(((type *)0)->field), 0, \
                    sizeof(((type *)0)->field) * 8)
#define pg_edit_init_bitfield(e, type, field, field_offset, n_bits)                         \
  pg_edit_init_bits((e), offsetof(type, field), sizeof(((type *)0)->field), (field_offset), \
                    (n_bits))

always_inline void pg_edit_set_fixed(pg_edit_t *e, u64 value) {
  e->type = PG_EDIT_FIXED;
  e->values[PG_EDIT_LO] = value;
  e->values[PG_EDIT_HI] = value;
}
always_inline bool pg_edit_is_fixed(const pg_edit_t *e) {
  return e->type == PG_EDIT_FIXED;
}
// values[hi_or_lo] (host order).
always_inline u64 pg_edit_get_value(const pg_edit_t *e, int hi_or_lo) {
  return e->values[hi_or_lo];
}

// Per-packet fix-up of a group (lengths, checksums): called for every
// generated packet, innermost group first, with the whole packet.
typedef void(pg_edit_function_t)(pg_stream_t *s, pg_edit_group_t *g, u8 *packet,
                                 u32 n_packet_bytes);

struct pg_edit_group_t {
  std::vector<pg_edit_t> edits;
  u32 start_byte_offset;       // of the group in the packet
  u32 n_packet_bytes;          // header bytes the group covers
  std::vector<u8> fixed_data;  // initial bytes of the group (empty: zeros)
  pg_edit_function_t *edit_function;
  uword edit_function_opaque;
};

// Appends a group of n_edit_bytes / sizeof (pg_edit_t) zeroed edits that
// covers the next n_packet_bytes of the packet, sets *group_index (may be
// null) and returns the edits. The edits stay where they are for the life
// of the stream.
void *pg_create_edit_group(pg_stream_t *s, int n_edit_bytes, int n_packet_bytes, u32 *group_index);
pg_edit_group_t *pg_stream_get_group(pg_stream_t *s, u32 group_index);
// Header bytes of all groups so far.
u32 pg_edit_group_n_bytes(pg_stream_t *s, u32 group_index);

// Parses "V" or "V - W" with value_fn (unformat_function_t taking a u64 *
// in host order) into e: fixed, or increment from V to W.
// Arguments: (unformat_function_t *value_fn, pg_edit_t *e).
unformat_function_t unformat_pg_edit;
unformat_function_t unformat_pg_number;  // (u64 *): decimal or 0x hex
unformat_function_t unformat_pg_mac;     // (u64 *)
unformat_function_t unformat_pg_ip4;     // (u64 *): dotted quad
// The optional payload clause (s): incrementing N | hex HEX | fill N BYTE.
unformat_function_t unformat_pg_payload;

// Per-node edit parsers: unformat_edit parses the header that node expects
// (arguments: pg_stream_t *s). pg_get_node grows the table to cover
// node_index (new records empty).
struct pg_node_t {
  unformat_function_t *unformat_edit;
};
pg_node_t *pg_get_node(uword node_index);

// Built-in header parsers (arguments: pg_stream_t *s).
unformat_function_t unformat_pg_ethernet_header;
unformat_function_t unformat_pg_ip4_header;
unformat_function_t unformat_pg_udp_header;
unformat_function_t unformat_pg_tcp_header;
unformat_function_t unformat_pg_icmp_header;

#define PG_STREAM_FLAGS_IS_ENABLED (1 << 0)

struct pg_stream_t {
  std::string name;
  u32 index;
  u32 flags;
  std::vector<pg_edit_group_t> edit_groups;
  u32 node_index;      // first node
  u32 next_index;      // its slot among pg-input's next nodes
  u32 sw_if_index[2];  // [VLIB_RX], [VLIB_TX]
  // An interface it named was deleted: the stream is disabled for good and
  // names ~0 instead, so it never follows an interface that reuses the index.
  bool interface_deleted;
  u32 thread_index;     // generating thread
  u64 n_packets_limit;  // 0: none
  u64 n_packets_generated;
  u64 n_bytes_generated;
  f64 rate_packets_per_second;  // 0: as fast as possible
  f64 time_last_generate;
  f64 packet_accumulator;
  u32 min_packet_bytes, max_packet_bytes;
  u32 n_max_frame;
  // Replay: the frames of a pcap file, in turn.
  std::vector<std::vector<u8>> replay_packets;
  u32 replay_index;
  // Private: the packet with every fixed edit applied, and the edits that
  // change per packet.
  std::vector<u8> fixed_packet;
  std::vector<std::pair<u32, u32>> variable_edits;  // (group, edit)
  u32 next_packet_bytes;
  bool constant_packet;  // every packet is fixed_packet as it stands
  u64 random_state;
};

struct pg_interface_t;  // private

struct pg_main_t {
  std::vector<std::unique_ptr<pg_stream_t>> streams;        // by stream index, null when free
  std::vector<pg_node_t> nodes;                             // by node index
  std::vector<std::unique_ptr<pg_interface_t>> interfaces;  // by pg instance, null when free
  ~pg_main_t();
};
// Never destroyed: worker threads may still generate while the process exits.
extern pg_main_t &pg_main;

// Creates pgN (Ethernet, MAC 02:fe:00:00:HH:LL from the instance, link up,
// admin down) or returns the existing one; returns its sw_if_index.
u32 pg_interface_add_or_get(pg_main_t *pg, u32 instance);
void pg_interface_delete(pg_main_t *pg, u32 instance);

// Adds a stream (parsed elsewhere; the record is copied) / finds one by name.
clib_error_t *pg_stream_add(pg_main_t *pg, pg_stream_t *s_init);
pg_stream_t *pg_stream_find(pg_main_t *pg, const std::string &name);
void pg_stream_del(pg_main_t *pg, u32 stream_index);
void pg_stream_enable_disable(pg_main_t *pg, pg_stream_t *s, int want_enabled);
// Builds one packet of the stream (the next one) into bytes; for tests.
void pg_stream_build_packet(pg_stream_t *s, std::vector<u8> *bytes);

// Capture of what the host transmits on a pg interface: frames go to a pcap
// file (flushed after every frame written, so it can be read while the
// capture runs; closed when `count` frames have been written; 0: no
// limit). path empty: stop and close.
clib_error_t *pg_capture(pg_main_t *pg, u32 sw_if_index, const std::string &path, u32 count);
// Frames transmitted on the interface since it was created (captured or not).
u64 pg_interface_tx_frames(pg_main_t *pg, u32 sw_if_index);

extern vlib_node_registration_t pg_input_node;
extern vnet_device_class_t pg_dev_class;

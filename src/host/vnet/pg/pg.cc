// Packet generator: pg interfaces, stream records and generation, captures.
#include "host/vnet/pg/pg.h"

#include <algorithm>

#include "host/vlib/vlib.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/pg/pg_priv.h"

// Keeps the packet generator's interfaces and streams, and turns a stream's description into
// packets. A stream is described as edit groups, one after another in the packet; pg_stream_add
// copies it, pg_stream_finalize checks it and prepares a template, and pg_stream_build_packet then
// makes one packet per call from that template or from replayed records. All state hangs off
// pg_main, which is allocated once and not destroyed at exit. Changes to the interface and stream
// lists are made under the worker barrier, because workers may be using them.
pg_main_t &pg_main = *new pg_main_t;

pg_main_t::~pg_main_t() = default;

// Grows the table on demand, with null entries for the gap. Growth can move the table, so a
// returned pointer holds only until a call with a higher index.
pg_node_t *pg_get_node(uword node_index) {
  if (pg_main.nodes.size() <= node_index) pg_main.nodes.resize(node_index + 1, pg_node_t{nullptr});
  return &pg_main.nodes[node_index];
}

// ---------------------------------------------------------------------------
// Interfaces.

static std::string format_pg_interface_name(std::string s, va_list *args) {
  u32 instance = va_arg(*args, u32);
  return format(std::move(s), "pg%u", instance);
}

static std::string format_pg_device(std::string s, va_list *args) {
  u32 instance = va_arg(*args, u32);
  int verbose = va_arg(*args, int);
  s += "Packet generator interface";
  pg_interface_t *pi =
      instance < pg_main.interfaces.size() ? pg_main.interfaces[instance].get() : nullptr;
  if (pi && vnet_pcap_writer_is_open(&pi->pcap))
    s = format(std::move(s), "\ncapturing to %s", pi->pcap_path.c_str());
  if (pi && verbose)
    s = format(std::move(s), "\ntransmitted frames %llu", (unsigned long long)pi->tx_frames.load());
  return s;
}

// The link follows the admin state.
static clib_error_t *pg_interface_admin_up_down(vnet_main_t *vnm, u32 hw_if_index, u32 flags) {
  // Any flags without the admin-up bit take the link down.
  u32 hw_flags = (flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP) ? VNET_HW_INTERFACE_FLAG_LINK_UP : 0;
  return vnet_hw_interface_set_flags(vnm, hw_if_index, hw_flags);
}

VNET_DEVICE_CLASS(pg_dev_class) = {
    .name = "pg",
    .tx_function = pg_tx_fn,
    .format_device_name = format_pg_interface_name,
    .format_device = format_pg_device,
    .format_tx_trace = format_pg_tx_trace,
    .admin_up_down_function = pg_interface_admin_up_down,
};

// The device class is checked before dev_instance is used, since another class numbers its own
// instances and could match a slot here. The result is also null for an emptied slot.
pg_interface_t *pg_interface_by_sw_if_index(pg_main_t *pg, u32 sw_if_index) {
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnet_get_main(), sw_if_index);
  if (!hi || hi->dev_class_index != pg_dev_class.index || hi->dev_instance >= pg->interfaces.size())
    return nullptr;
  return pg->interfaces[hi->dev_instance].get();
}

// Returns the existing interface's sw_if_index when the instance is present, without taking the
// barrier, and ~0 if registration fails.
u32 pg_interface_add_or_get(pg_main_t *pg, u32 instance) {
  if (instance < pg->interfaces.size() && pg->interfaces[instance])
    return pg->interfaces[instance]->sw_if_index;
  vnet_main_t *vnm = vnet_get_main();
  vlib_worker_barrier_guard_t barrier;
  // The instance fills the last two bytes, so pg258 (0x0102) gets 02:fe:00:00:01:02.
  u8 mac[6] = {0x02, 0xfe, 0, 0, (u8)(instance >> 8), (u8)instance};
  vnet_eth_interface_registration_t r{};
  r.dev_class_index = pg_dev_class.index;
  r.dev_instance = instance;
  r.address = mac;
  u32 hw_if_index = vnet_eth_register_interface(vnm, &r);
  if (hw_if_index == ~0u) return ~0u;
  auto pi = std::make_unique<pg_interface_t>();
  pi->instance = instance;
  pi->hw_if_index = hw_if_index;
  pi->sw_if_index = vnet_get_hw_interface(vnm, hw_if_index)->sw_if_index;
  clib_spinlock_init(&pi->lock);
  if (pg->interfaces.size() <= instance) pg->interfaces.resize(instance + 1);
  u32 sw_if_index = pi->sw_if_index;
  pg->interfaces[instance] = std::move(pi);
  return sw_if_index;
}

void pg_interface_delete(pg_main_t *pg, u32 instance) {
  if (instance >= pg->interfaces.size() || !pg->interfaces[instance]) return;
  vlib_worker_barrier_guard_t barrier;
  pg_interface_t *pi = pg->interfaces[instance].get();
  // The interface goes first, while its pg_interface_t still exists, since the pg device functions
  // look the record up by instance. This step also reaches pg_sw_interface_add_del, which stops
  // the streams that name it.
  ethernet_delete_interface(vnet_get_main(), pi->hw_if_index);
  pg->interfaces[instance].reset();
}

// An empty path only stops the running capture. If the new file can't be opened, the function
// returns before the stop, so the running capture goes on.
clib_error_t *pg_capture(pg_main_t *pg, u32 sw_if_index, const std::string &path, u32 count) {
  pg_interface_t *pi = pg_interface_by_sw_if_index(pg, sw_if_index);
  if (!pi) return clib_error_return(0, "not a packet-generator interface");
  // The file is opened before the barrier: however long that takes, the
  // workers run meanwhile.
  vnet_pcap_writer_t w;
  if (!path.empty())
    if (clib_error_t *e = vnet_pcap_writer_open(&w, path)) return e;
  vlib_worker_barrier_guard_t barrier;
  pg_interface_t::pg_capture_stop(pi);
  if (!path.empty()) pg_capture_start(pi, &w, path, count);
  return 0;
}

u64 pg_interface_tx_frames(pg_main_t *pg, u32 sw_if_index) {
  pg_interface_t *pi = pg_interface_by_sw_if_index(pg, sw_if_index);
  return pi ? pi->tx_frames.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------
// Streams.

void *pg_create_edit_group(pg_stream_t *s, int n_edit_bytes, int n_packet_bytes, u32 *group_index) {
  u32 start = 0;
  if (!s->edit_groups.empty()) {
    const pg_edit_group_t &last = s->edit_groups.back();
    start = last.start_byte_offset + last.n_packet_bytes;
  }
  s->edit_groups.emplace_back();
  pg_edit_group_t &g = s->edit_groups.back();
  g.edits.resize(n_edit_bytes > 0 ? (size_t)n_edit_bytes / sizeof(pg_edit_t) : 0, pg_edit_t{});
  g.start_byte_offset = start;
  g.n_packet_bytes = n_packet_bytes > 0 ? (u32)n_packet_bytes : 0;
  g.edit_function = nullptr;
  g.edit_function_opaque = 0;
  if (group_index) *group_index = (u32)s->edit_groups.size() - 1;
  return g.edits.data();
}

pg_edit_group_t *pg_stream_get_group(pg_stream_t *s, u32 group_index) {
  return group_index < s->edit_groups.size() ? &s->edit_groups[group_index] : nullptr;
}

// The named group is included: for groups of 14, 20 and 8 bytes, index 1 gives 34. An index past
// the end gives the total.
u32 pg_edit_group_n_bytes(pg_stream_t *s, u32 group_index) {
  u32 n = 0;
  for (u32 i = 0; i <= group_index && i < s->edit_groups.size(); i++)
    n += s->edit_groups[i].n_packet_bytes;
  return n;
}

// Bits are numbered from the top bit of byte 0, so lsb 7 is the lowest bit of the first byte. A
// field of whole bytes ending on a byte boundary is stored a byte at a time, backwards from its
// last byte: lsb 15, 16 bits, value 0x0800 puts 0x00 in byte 1 and then 0x08 in byte 0.
void pg_write_bits(u8 *packet, u32 lsb, u32 n_bits, u64 value) {
  if ((lsb & 7) == 7 && (n_bits & 7) == 0) {
    for (u32 byte = lsb / 8, k = 0; k < n_bits / 8; k++, byte--, value >>= 8)
      packet[byte] = (u8)value;
    return;
  }
  // Other fields go bit by bit and leave their neighbours unchanged. With lsb 7, 4 bits and value
  // 5, masks 0x01 and 0x04 are set, 0x02 and 0x08 are cleared, and the upper half of the byte
  // stays as it was.
  for (u32 j = 0; j < n_bits; j++, value >>= 1) {
    u32 bit = lsb - j;
    u8 mask = (u8)(0x80 >> (bit & 7));
    if (value & 1)
      packet[bit / 8] |= mask;
    else
      packet[bit / 8] &= (u8)~mask;
  }
}

static u32 pg_stream_header_bytes(const pg_stream_t *s) {
  u32 n = 0;
  for (const pg_edit_group_t &g : s->edit_groups) n += g.n_packet_bytes;
  return n;
}

clib_error_t *pg_stream_finalize(pg_stream_t *s) {
  u32 n_header = pg_stream_header_bytes(s);
  // Size rules apply only to generated packets, since replayed records bring their own lengths.
  // With no size given, the packet is just its headers. The minimum must cover all the headers,
  // because the edits are written at fixed offsets into even the shortest packet.
  if (s->replay_packets.empty()) {
    if (s->min_packet_bytes == 0 && s->max_packet_bytes == 0)
      s->min_packet_bytes = s->max_packet_bytes = n_header;
    if (s->min_packet_bytes > s->max_packet_bytes)
      return clib_error_return(0, "size %u-%u: minimum above maximum", s->min_packet_bytes,
                               s->max_packet_bytes);
    if (s->min_packet_bytes < n_header)
      return clib_error_return(0, "size %u is smaller than the %u header bytes",
                               s->min_packet_bytes, n_header);
    if (s->max_packet_bytes == 0) return clib_error_return(0, "a stream needs data or a pcap file");
  }
  if (s->max_packet_bytes > 65535) return clib_error_return(0, "packets are at most 65535 bytes");
  s->fixed_packet.assign(n_header, 0);
  s->variable_edits.clear();
  bool has_function = false;
  for (u32 gi = 0; gi < s->edit_groups.size(); gi++) {
    pg_edit_group_t &g = s->edit_groups[gi];
    // Literal bytes go in before the edits, so an edit that covers the same bits wins. Bytes that
    // neither sets stay zero.
    if (!g.fixed_data.empty())
      memcpy(s->fixed_packet.data() + g.start_byte_offset, g.fixed_data.data(),
             clib_min((u32)g.fixed_data.size(), g.n_packet_bytes));
    has_function |= g.edit_function != nullptr;
    for (u32 ei = 0; ei < g.edits.size(); ei++) {
      pg_edit_t &e = g.edits[ei];
      if (e.type == PG_EDIT_INVALID_TYPE || e.type == PG_EDIT_UNSPECIFIED) continue;
      // The field spans lsb_bit_offset down to lsb_bit_offset + 1 - n_bits, and both ends must lie
      // inside the group. A 16-bit field at the start of a group therefore needs an offset of at
      // least 15.
      if (e.n_bits == 0 || e.n_bits > 64 || e.lsb_bit_offset < 0 ||
          (u32)e.lsb_bit_offset >= g.n_packet_bytes * 8 || (u32)e.lsb_bit_offset + 1 < e.n_bits)
        return clib_error_return(0, "edit %u of header %u lies outside its %u bytes", ei, gi,
                                 g.n_packet_bytes);
      // A shift by 64 is undefined, hence the separate case. For 12 bits the mask is 0xfff, so
      // 4095 fits and 4096 is refused.
      u64 mask = e.n_bits == 64 ? ~0ull : (1ull << e.n_bits) - 1;
      if ((e.values[PG_EDIT_LO] & ~mask) || (e.values[PG_EDIT_HI] & ~mask))
        return clib_error_return(0, "value of edit %u of header %u does not fit %u bits", ei, gi,
                                 e.n_bits);
      // Offsets in an edit are relative to its group: offset 15 in a group starting at byte 14
      // becomes bit 127, the last bit of byte 15.
      u32 lsb = g.start_byte_offset * 8 + (u32)e.lsb_bit_offset;
      pg_write_bits(s->fixed_packet.data(), lsb, e.n_bits, e.values[PG_EDIT_LO]);
      if (e.type != PG_EDIT_FIXED) {
        if (e.values[PG_EDIT_HI] < e.values[PG_EDIT_LO])
          return clib_error_return(0, "range of edit %u of header %u runs backwards", ei, gi);
        e.last_increment_value = e.values[PG_EDIT_LO];
        // Only edits that change from packet to packet are listed, by index, so building a packet
        // needn't visit the fixed ones.
        s->variable_edits.push_back({gi, ei});
      }
    }
  }
  s->next_packet_bytes = s->min_packet_bytes;
  s->constant_packet = s->replay_packets.empty() && s->variable_edits.empty() &&
                       s->min_packet_bytes == s->max_packet_bytes;
  // The xorshift generator would stay at zero forever from a zero state. Mixing in the index gives
  // streams different sequences, and a seed set by the caller is kept.
  if (!s->random_state) s->random_state = 0x9e3779b97f4a7c15ull ^ s->index;
  if (s->constant_packet) {
    // Fix-ups depend on nothing that changes: apply them once.
    s->fixed_packet.resize(s->min_packet_bytes, 0);
    if (has_function)
      for (u32 gi = (u32)s->edit_groups.size(); gi-- > 0;)
        if (s->edit_groups[gi].edit_function)
          s->edit_groups[gi].edit_function(s, &s->edit_groups[gi], s->fixed_packet.data(),
                                           (u32)s->fixed_packet.size());
  }
  return 0;
}

void pg_stream_build_packet(pg_stream_t *s, std::vector<u8> *bytes) {
  // Records are sent as they are, with no edits or edit functions, and wrap round: three records
  // go out as 0, 1, 2, 0.
  if (!s->replay_packets.empty()) {
    *bytes = s->replay_packets[s->replay_index];
    s->replay_index = (s->replay_index + 1) % (u32)s->replay_packets.size();
    return;
  }
  *bytes = s->fixed_packet;
  // The template already has its full length and its edit functions applied.
  if (s->constant_packet) return;
  u32 len = s->next_packet_bytes;
  // Lengths step by one and wrap, so a size of 60-62 gives 60, 61, 62, 60. The resize below
  // zero-fills whatever follows the headers.
  s->next_packet_bytes = len >= s->max_packet_bytes ? s->min_packet_bytes : len + 1;
  bytes->resize(len, 0);
  for (auto [gi, ei] : s->variable_edits) {
    pg_edit_group_t &g = s->edit_groups[gi];
    pg_edit_t &e = g.edits[ei];
    u64 lo = e.values[PG_EDIT_LO], hi = e.values[PG_EDIT_HI], v;
    if (e.type == PG_EDIT_RANDOM) {
      s->random_state ^= s->random_state << 13;
      s->random_state ^= s->random_state >> 7;
      s->random_state ^= s->random_state << 17;
      // The span is 0 only when the range covers all 64-bit values, where it overflows; the raw
      // state is used then, as a modulo by zero is undefined. For 10 to 13 the span is 4 and the
      // remainder 0 to 3 is added to 10.
      u64 span = hi - lo + 1;
      v = span == 0 ? s->random_state : lo + s->random_state % span;
    } else {
      // A range of 5 to 7 yields 5, 6, 7, 5. Wrapping at hi also keeps v + 1 from overflowing.
      v = e.last_increment_value;
      e.last_increment_value = v >= hi ? lo : v + 1;
    }
    pg_write_bits(bytes->data(), g.start_byte_offset * 8 + (u32)e.lsb_bit_offset, e.n_bits, v);
  }
  // Edit functions run last, once every field is in place, and from the last group to the first,
  // so each sees the groups after it already completed.
  for (u32 gi = (u32)s->edit_groups.size(); gi-- > 0;)
    if (s->edit_groups[gi].edit_function)
      s->edit_groups[gi].edit_function(s, &s->edit_groups[gi], bytes->data(), (u32)bytes->size());
}

clib_error_t *pg_stream_add(pg_main_t *pg, pg_stream_t *s_init) {
  if (s_init->name.empty()) return clib_error_return(0, "a stream needs a name");
  // Thread 0 is the main thread and worker n is thread n + 1, so a bad thread_index of 3 is
  // reported as worker 2.
  if (s_init->thread_index >= vlib_get_n_threads())
    return clib_error_return(0, "no worker %u", s_init->thread_index - 1);
  vlib_main_t *vm = vlib_get_main();
  auto s = std::make_unique<pg_stream_t>(*s_init);
  vlib_worker_barrier_guard_t barrier;
  if (pg_stream_t *old = pg_stream_find(pg, s->name)) pg_stream_del(pg, old->index);
  // The lowest empty slot is reused. The index must be set before pg_stream_finalize, which seeds
  // the random state from it.
  u32 index = 0;
  while (index < pg->streams.size() && pg->streams[index]) index++;
  s->index = index;
  s->flags &= ~PG_STREAM_FLAGS_IS_ENABLED;
  if (clib_error_t *e = pg_stream_finalize(s.get())) return e;
  // The arc is added only after the stream has passed its checks, so a refused stream adds none.
  s->next_index = (u32)vlib_node_add_next(vm, pg_input_node.index, s->node_index);
  if (index == pg->streams.size()) pg->streams.emplace_back();
  pg->streams[index] = std::move(s);
  return 0;
}

pg_stream_t *pg_stream_find(pg_main_t *pg, const std::string &name) {
  for (auto &s : pg->streams)
    if (s && s->name == name) return s.get();
  return nullptr;
}

void pg_stream_del(pg_main_t *pg, u32 stream_index) {
  if (stream_index >= pg->streams.size()) return;
  vlib_worker_barrier_guard_t barrier;
  // The slot is emptied rather than erased, so the other streams keep their indices.
  pg->streams[stream_index].reset();
}

void pg_stream_enable_disable(pg_main_t *pg, pg_stream_t *s, int want_enabled) {
  vlib_worker_barrier_guard_t barrier;
  if (want_enabled) {
    // Enabling restarts the counts and takes the time from the thread the stream runs on.
    // Incrementing edits, the packet size and the replay position carry on from where they stood.
    s->flags |= PG_STREAM_FLAGS_IS_ENABLED;
    s->n_packets_generated = 0;
    s->n_bytes_generated = 0;
    s->packet_accumulator = 0;
    s->time_last_generate = vlib_time_now(vlib_get_main_by_index(s->thread_index));
  } else {
    s->flags &= ~PG_STREAM_FLAGS_IS_ENABLED;
  }
}

// Main thread, under the barrier (interface deletion takes it).
static clib_error_t *pg_sw_interface_add_del(vnet_main_t *vnm, u32 sw_if_index, u32 is_add) {
  if (is_add) return nullptr;
  for (auto &s : pg_main.streams) {
    if (!s) continue;
    bool named = false;
    for (u32 &sw : s->sw_if_index)
      if (sw == sw_if_index) {
        // Cleared so that a later interface given the same index isn't taken for this one. The
        // stream itself stays in the list, stopped and marked.
        sw = ~0u;
        named = true;
      }
    if (!named) continue;
    s->flags &= ~PG_STREAM_FLAGS_IS_ENABLED;
    s->interface_deleted = true;
  }
  return nullptr;
}
VNET_SW_INTERFACE_ADD_DEL_FUNCTION(pg_sw_interface_add_del);

static clib_error_t *pg_init(vlib_main_t *vm) {
  pg_get_node(ethernet_input_node.index)->unformat_edit = unformat_pg_ethernet_header;
  if (vlib_node_t *n = vlib_get_node_by_name(vm, "ip4-input"))
    if (!pg_get_node(n->index)->unformat_edit)
      pg_get_node(n->index)->unformat_edit = unformat_pg_ip4_header;
  return 0;
}
VLIB_INIT_FUNCTION(pg_init);

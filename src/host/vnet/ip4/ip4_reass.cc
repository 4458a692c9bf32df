// IPv4 reassembly tables, their limits and their commands.
//
// A table holds at most max_entries datagrams; each holds at most
// max_fragments fragments, sorted by offset, never overlapping. A datagram
// is complete when its last fragment has come and the bytes held add up to
// its length; its fragments' chains are then linked into one chain behind
// the first fragment's header, with no copy. The first fragment's deadline
// is the datagram's: entries age in creation order, so the oldest entry is
// the next to expire and the one a full table gives up.
#include <cmath>
#include <limits>
#include <random>

#include "host/vlib/cli.h"
#include "host/vlib/threads.h"
#include "host/vlib/trace.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ip4/ip4_priv.h"
#include "host/vnet/ip4/ip4_reass_priv.h"

namespace {

// The defaults. Each table copies these values when table_build() runs, so a write here alone
// leaves existing tables as they were; ip4_reass_set_config() writes and rebuilds together.
ip4_reass_config_t reass_config = {
    .max_entries = 256,
    .max_fragments = 16,
    .timeout_ms = 2000,
};

// Indexed by thread index. A change of limits rebuilds each table in place, so pointers handed out
// by ip4_reass_table() stay valid across it.
std::vector<std::unique_ptr<ip4_reass_table_t>> reass_tables;

// Deadline published for an empty table: no finite time reaches it.
constexpr f64 never = std::numeric_limits<f64>::infinity();

// Start slot of a key's probe run. The key is read as two 8-byte words, so equal keys must agree
// in all 16 bytes, which is why ip4_reass_add() starts from a zeroed key. The table's seed enters
// both words, so the same key can have different slots in different tables.
u32 key_slot(const ip4_reass_table_t *t, const ip4_reass_key_t &k) {
  u64 a, b;
  memcpy(&a, &k, 8);
  memcpy(&b, (const u8 *)&k + 8, 8);
  u64 h = (a ^ t->seed) * 0x9e3779b97f4a7c15ull;
  h ^= (b + t->seed) * 0xc2b2ae3d27d4eb4full;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return (u32)h & t->slot_mask;
}

// Linear probing: walks from the key's home slot until it meets the key or an empty slot, and
// returns the entry index or ~0u. It ends because table_build() makes at least twice as many slots
// as entries, so an empty slot exists.
u32 lookup(const ip4_reass_table_t *t, const ip4_reass_key_t &k) {
  for (u32 s = key_slot(t, k);; s = (s + 1) & t->slot_mask) {
    u32 ei = t->slots[s];
    if (ei == ~0u || t->entries[ei].key == k) return ei;
  }
}

// Removes slot s, shifting later members of its probe run back so that
// every lookup still finds them.
void slot_remove(ip4_reass_table_t *t, u32 s) {
  // With 8 slots, hole 6 and a member at j = 0: if its home is 7 it stays, since a lookup starting
  // at 7 wraps to 0 without crossing the hole. If its home is 6, that lookup would stop at the
  // hole, so the member moves to 6 and slot 0 becomes the new hole.
  u32 hole = s;
  for (u32 j = (s + 1) & t->slot_mask;; j = (j + 1) & t->slot_mask) {
    u32 ei = t->slots[j];
    if (ei == ~0u) break;
    u32 home = key_slot(t, t->entries[ei].key);
    // The member at j may fill the hole unless its home lies cyclically in (hole, j].
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    // The entry's own slot number moves with it, because entry_remove() goes by e.slot and does no
    // lookup.
    t->slots[hole] = ei;
    t->entries[ei].slot = hole;
    hole = j;
  }
  t->slots[hole] = ~0u;
}

// All entries share one flat array, max_fragments places each: with 16 per entry, entry 3 owns
// places 48 to 63. Writing past an entry's share would hit its neighbour's fragments.
ip4_reass_fragment_t *entry_fragments(ip4_reass_table_t *t, u32 ei) {
  return &t->fragments[(size_t)ei * t->max_fragments];
}

// Must follow each change of the oldest entry, so that a reader of next_deadline can tell whether
// anything is due without touching the list.
void publish_deadline(ip4_reass_table_t *t) {
  t->next_deadline.store(t->oldest == ~0u ? never : t->entries[t->oldest].deadline,
                         std::memory_order_release);
}

// Unlinks the entry from the age list and the slots and puts its index back on the free list. It
// frees no buffers: the caller must already have listed the fragments as drops or linked them into
// a datagram.
void entry_remove(ip4_reass_table_t *t, u32 ei) {
  ip4_reass_entry_t &e = t->entries[ei];
  if (e.older != ~0u)
    t->entries[e.older].newer = e.newer;
  else
    t->oldest = e.newer;
  if (e.newer != ~0u)
    t->entries[e.newer].older = e.older;
  else
    t->newest = e.older;
  slot_remove(t, e.slot);
  // The load and the store are separate steps, here and at the other counters, so the counts hold
  // only while one thread at a time changes a table. Readers on other threads still see whole
  // values.
  t->n_buffers.store(t->n_buffers.load(std::memory_order_relaxed) - e.n_fragments,
                     std::memory_order_relaxed);
  t->n_entries.store(t->n_entries.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  e.in_use = false;
  e.n_fragments = 0;
  t->free_entries.push_back(ei);
  publish_deadline(t);
}

void give_up(ip4_reass_table_t *t, u32 ei, ip4_reass_error_t reason,
             std::vector<ip4_reass_drop_t> *drops) {
  // The fragments are listed before entry_remove(), which zeroes the count this loop runs on. The
  // buffers now belong to whoever holds drops and are freed later, by ip4_reass_free_drops().
  ip4_reass_fragment_t *f = entry_fragments(t, ei);
  for (u32 i = 0; i < t->entries[ei].n_fragments; i++) drops->push_back({f[i].bi, reason});
  entry_remove(t, ei);
}

u32 entry_create(ip4_reass_table_t *t, const ip4_reass_key_t &k, f64 now,
                 std::vector<ip4_reass_drop_t> *drops) {
  // No free entry means all are in use, and max_entries is at least 1, so an oldest entry exists.
  // Giving it up puts its index at the back of the free list, where the next line finds it.
  if (t->free_entries.empty()) give_up(t, t->oldest, IP4_REASS_ERROR_TABLE_FULL, drops);
  u32 ei = t->free_entries.back();
  t->free_entries.pop_back();
  ip4_reass_entry_t &e = t->entries[ei];
  e = {};
  e.key = k;
  // Fixed at creation and not extended by later fragments. As every entry of a table gets the same
  // timeout, appending at the newest end keeps the list in deadline order as long as now does not
  // go backwards.
  e.deadline = now + t->timeout;
  e.older = t->newest;
  e.newer = ~0u;
  // ~0u means the length is unknown until the last fragment arrives.
  e.length = ~0u;
  e.in_use = true;
  if (t->newest != ~0u)
    t->entries[t->newest].newer = ei;
  else
    t->oldest = ei;
  t->newest = ei;
  u32 s = key_slot(t, k);
  while (t->slots[s] != ~0u) s = (s + 1) & t->slot_mask;
  t->slots[s] = ei;
  e.slot = s;
  t->n_entries.store(t->n_entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  publish_deadline(t);
  return ei;
}

// True if any segment, not just the first, has another holder. Linking or trimming such a chain
// would change the data under that holder.
bool chain_is_shared(vlib_main_t *vm, vlib_buffer_t *b) {
  for (;;) {
    if (b->ref_count > 1) return true;
    if (!(b->flags & VLIB_BUFFER_NEXT_PRESENT)) return false;
    b = vlib_get_buffer(vm, b->next_buffer);
  }
}

u32 chain_tail(vlib_main_t *vm, u32 bi) {
  for (vlib_buffer_t *b = vlib_get_buffer(vm, bi); b->flags & VLIB_BUFFER_NEXT_PRESENT;
       b = vlib_get_buffer(vm, bi))
    bi = b->next_buffer;
  return bi;
}

// Moves bytes from the segments after the first into the first until it
// holds `want` bytes (or the chain, or the first segment's room, ends).
// Segments emptied on the way are freed.
void pull_into_first_segment(vlib_main_t *vm, vlib_buffer_t *head, u32 want) {
  // Room is what lies between the end of the data and the end of the buffer's data area. With a
  // 2048-byte area, data at 14 and 40 bytes held, it is 2048 - 54 = 1994.
  i32 end = head->current_data + head->current_length;
  u32 room = end < (i32)vlib_buffer_get_default_data_size(vm)
                 ? vlib_buffer_get_default_data_size(vm) - (u32)end
                 : 0;
  while (head->current_length < want && room && (head->flags & VLIB_BUFFER_NEXT_PRESENT)) {
    u32 next_bi = head->next_buffer;
    vlib_buffer_t *n = vlib_get_buffer(vm, next_bi);
    u32 k = clib_min(clib_min(want - head->current_length, (u32)n->current_length), room);
    memcpy(vlib_buffer_put_uninit(head, (u16)k), vlib_buffer_get_current(n), k);
    vlib_buffer_advance(n, k);
    room -= k;
    if (n->current_length == 0) {
      // The head takes over the emptied segment's link and next flag before that segment is freed;
      // otherwise the rest of the chain would be lost.
      head->flags =
          (head->flags & ~VLIB_BUFFER_NEXT_PRESENT) | (n->flags & VLIB_BUFFER_NEXT_PRESENT);
      head->next_buffer = n->next_buffer;
      vlib_buffer_free_no_next(vm, &next_bi, 1);
    }
  }
}

// Links the complete datagram's fragments behind the first one's header and
// fixes that header up; returns the head, the entry is gone.
u32 entry_complete(vlib_main_t *vm, ip4_reass_table_t *t, u32 ei) {
  ip4_reass_entry_t &e = t->entries[ei];
  ip4_reass_fragment_t *f = entry_fragments(t, ei);
  vlib_buffer_t *head = vlib_get_buffer(vm, f[0].bi);
  vlib_buffer_t *tail = vlib_get_buffer(vm, f[0].tail_bi);
  for (u32 i = 1; i < e.n_fragments; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, f[i].bi);
    // Skips this fragment's own IP header, so that just its payload joins the datagram.
    vlib_buffer_advance(b, f[i].header_bytes);
    b->flags &= VLIB_BUFFER_NEXT_PRESENT;  // a middle segment now
    u32 first = f[i].bi;
    // The header filled the whole first segment. That segment is dropped and the chain joined from
    // the next one; tail_bi still holds, as it names a later segment.
    if (b->current_length == 0 && (b->flags & VLIB_BUFFER_NEXT_PRESENT)) {
      first = b->next_buffer;
      vlib_buffer_free_no_next(vm, &f[i].bi, 1);
    }
    tail->next_buffer = first;
    tail->flags |= VLIB_BUFFER_NEXT_PRESENT;
    tail = vlib_get_buffer(vm, f[i].tail_bi);
  }
  // At most 65535, because ip4_reass_add() refused anything larger, so the cast to u16 below loses
  // nothing. Two fragments of 1480 and 20 payload bytes behind a 20-byte header give 1520.
  u32 total = f[0].header_bytes + e.length;
  // Protocol nodes read their headers from the first segment, however
  // short the first fragment was.
  pull_into_first_segment(vm, head, clib_min(total, f[0].header_bytes + IP4_REASS_HEAD_BYTES));
  ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(head);
  u16 flags = clib_net_to_host_u16(ip->flags_and_fragment_offset);
  // Clears the more-fragments flag and the offset, keeping the other two flags of the first
  // fragment. Otherwise the result would still look like a fragment.
  ip->flags_and_fragment_offset =
      clib_host_to_net_u16(flags & (IP4_HEADER_FLAG_DONT_FRAGMENT | IP4_HEADER_FLAG_CONGESTION));
  ip->length = clib_host_to_net_u16((u16)total);
  ip->checksum = 0;
  ip->checksum = ip4_header_checksum(ip);
  if (head->flags & VLIB_BUFFER_NEXT_PRESENT) {
    // Computed after the pull, which changes how many bytes the first segment holds.
    head->total_length_not_including_first_buffer = total - head->current_length;
    head->flags |= VLIB_BUFFER_TOTAL_LENGTH_VALID;
  } else {
    head->flags &= ~VLIB_BUFFER_TOTAL_LENGTH_VALID;
  }
  // The fragments are part of the datagram now: nothing to free with the entry.
  u32 head_bi = f[0].bi;
  // Makes entry_remove() subtract nothing from n_buffers; the caller subtracts the count it saved.
  e.n_fragments = 0;
  return head_bi;
}

// Sizes and empties the table, forgetting any entries without freeing their buffers, so a table in
// use must be flushed first. The seed and n_reassembled are kept.
void table_build(ip4_reass_table_t *t, const ip4_reass_config_t &c) {
  t->max_entries = c.max_entries;
  t->max_fragments = c.max_fragments;
  t->timeout = c.timeout_ms / 1000.0;
  t->entries.assign(c.max_entries, ip4_reass_entry_t{});
  t->fragments.assign((size_t)c.max_entries * c.max_fragments, ip4_reass_fragment_t{});
  t->free_entries.clear();
  t->free_entries.reserve(c.max_entries);
  // Pushed in descending order so that index 0 is at the back and is handed out first.
  for (u32 i = c.max_entries; i-- > 0;) t->free_entries.push_back(i);
  // A power of two, so that slot_mask can replace a division, and at least twice the entries: 256
  // entries give 512 slots, 300 give 1024.
  u32 n_slots = 1;
  while (n_slots < 2 * c.max_entries) n_slots <<= 1;
  t->slots.assign(n_slots, ~0u);
  t->slot_mask = n_slots - 1;
  t->oldest = t->newest = ~0u;
  t->n_entries.store(0, std::memory_order_relaxed);
  t->n_buffers.store(0, std::memory_order_relaxed);
  publish_deadline(t);
}

}  // namespace

ip4_reass_table_t::ip4_reass_table_t() : next_deadline(never) {}

// Null for a thread index that has no table.
ip4_reass_table_t *ip4_reass_table(u32 thread_index) {
  return thread_index < reass_tables.size() ? reass_tables[thread_index].get() : nullptr;
}

// Takes over the fragment in bi. It ends up held in the table, linked into the datagram returned
// in r.datagram_bi, or listed in drops, so the caller must not free it itself. Drops may also name
// fragments that came earlier, of this datagram or of an older one pushed out by a full table. All
// checks that need no entry come first, so a malformed fragment neither creates an entry nor
// evicts one.
ip4_reass_result_t ip4_reass_add(vlib_main_t *vm, ip4_reass_table_t *t, u32 bi, f64 now,
                                 std::vector<ip4_reass_drop_t> *drops) {
  ip4_reass_result_t r;
  // Captures bi by reference: once a shared chain has been replaced by its copy, a refusal lists
  // the copy and not the index already released.
  auto refuse = [&](ip4_reass_error_t reason) {
    drops->push_back({bi, reason});
    r.outcome = reason;
    return r;
  };
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  // ip4-input has checked these; checked again so that no caller can make
  // the table read past the bytes the chain holds.
  if (b->current_length < sizeof(ip4_header_t)) return refuse(IP4_REASS_ERROR_MALFORMED);
  ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);
  u32 header_bytes = ip4_header_bytes(ip);
  u32 total = clib_net_to_host_u16(ip->length);
  // A chain longer than the IP length is accepted, since lower layers may pad; the excess is
  // trimmed below. A shorter one is refused.
  if (header_bytes < sizeof(ip4_header_t) || header_bytes > b->current_length ||
      total < header_bytes || total > vlib_buffer_length_in_chain(vm, b))
    return refuse(IP4_REASS_ERROR_MALFORMED);
  u32 len = total - header_bytes;
  u32 start = ip4_get_fragment_offset_bytes(ip);
  // Offset and length together stay below 2^17, so the u32 sum cannot wrap.
  u32 end = start + len;
  bool more = ip4_get_fragment_more(ip);
  // Offsets count in units of 8 bytes, so after a fragment of, say, 1477 bytes no other could
  // start exactly at its end. An empty fragment would take a place without bringing the datagram
  // nearer to completion.
  if (len == 0 || (more && len % 8)) return refuse(IP4_REASS_ERROR_MALFORMED);

  ip4_reass_key_t k = {};
  k.src = ip->src_address.as_u32;
  k.dst = ip->dst_address.as_u32;
  k.fib_index = vnet_buffer(b)->ip.fib_index;
  k.id = ip->fragment_id;
  k.protocol = ip->protocol;
  u32 ei = lookup(t, k);

  // Even the shortest first header leaves no room for this fragment's end.
  if (end + sizeof(ip4_header_t) > 0xffff) {
    // A datagram with such a fragment can never become valid, so what is held of it goes too.
    if (ei != ~0u) give_up(t, ei, IP4_REASS_ERROR_OVERSIZE, drops);
    return refuse(IP4_REASS_ERROR_OVERSIZE);
  }

  // The chain becomes part of another: it must be this fragment's own, and
  // exactly its bytes.
  if (chain_is_shared(vm, b)) {
    // From here on ip points into a buffer this function has given up; use the values already read
    // from it. If the copy fails, the fragment is refused and the datagram's entry stays as it
    // was.
    vlib_buffer_t *copy = vlib_buffer_copy(vm, b);
    if (!copy) return refuse(IP4_REASS_ERROR_NO_BUFFERS);
    vlib_buffer_free_one(vm, bi);
    bi = vlib_get_buffer_index(vm, copy);
    b = copy;
  }
  ip4_buffer_chain_trim(vm, b, total);

  // Creating an entry may evict the oldest one. The references taken next stay valid, because the
  // entry and fragment arrays are not resized here.
  if (ei == ~0u) ei = entry_create(t, k, now, drops);
  ip4_reass_entry_t &e = t->entries[ei];
  ip4_reass_fragment_t *f = entry_fragments(t, ei);
  u32 n = e.n_fragments;
  u32 p = 0;
  while (p < n && f[p].start < start) p++;

  // An exact repeat, judged by range and flag and not by content, costs just itself; the datagram
  // goes on waiting.
  if (p < n && f[p].start == start && f[p].end == end && f[p].more == more) {
    r.n_fragments = n;
    return refuse(IP4_REASS_ERROR_DUPLICATE);
  }
  // The list is sorted and free of overlaps, so only the neighbours of place p can clash. With
  // 0..1480 held, a fragment starting at 1472 clashes with the one before it. The tests below add
  // that no fragment may reach past the known length, and that a second, different last fragment
  // is a conflict.
  bool conflict = (p > 0 && f[p - 1].end > start) || (p < n && f[p].start < end);
  if (more)
    conflict |= e.length != ~0u && end > e.length;
  else
    conflict |= e.length != ~0u || (n > 0 && f[n - 1].end > end);
  if (conflict) {
    give_up(t, ei, IP4_REASS_ERROR_OVERLAP, drops);
    return refuse(IP4_REASS_ERROR_OVERLAP);
  }
  // Must come before the insertion: one more fragment would be written into the next entry's
  // places.
  if (n == t->max_fragments) {
    give_up(t, ei, IP4_REASS_ERROR_TOO_MANY_FRAGMENTS, drops);
    return refuse(IP4_REASS_ERROR_TOO_MANY_FRAGMENTS);
  }
  // Until the first fragment has come its header length is unknown and the minimum of 20 is
  // assumed. The test is made again for each fragment, over the furthest end held: an end of 65480
  // passes with 20 (65500) but fails once a first fragment with a 60-byte header arrives (65540).
  u32 first_header_bytes = start == 0                   ? header_bytes
                           : (n > 0 && f[0].start == 0) ? f[0].header_bytes
                                                        : (u32)sizeof(ip4_header_t);
  u32 max_end = clib_max(end, n > 0 ? f[n - 1].end : 0);
  if (first_header_bytes + max_end > 0xffff) {
    give_up(t, ei, IP4_REASS_ERROR_OVERSIZE, drops);
    return refuse(IP4_REASS_ERROR_OVERSIZE);
  }

  memmove(&f[p + 1], &f[p], (n - p) * sizeof(f[0]));
  // The tail is looked up after the trim, which may have freed the old last segment. Storing it
  // spares entry_complete() a walk along each chain.
  f[p] = {bi, chain_tail(vm, bi), start, end, (u8)header_bytes, more};
  e.n_fragments = n + 1;
  e.received += len;
  if (!more) e.length = end;
  t->n_buffers.store(t->n_buffers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  r.n_fragments = e.n_fragments;
  // With no overlaps and nothing past the length, equal sums mean no gaps. Ranges 0..1480 and
  // 1480..1500 give 1500 of 1500; 0..1480 and 2960..3000 give 1520 of 3000 and keep waiting. A
  // lone fragment with offset 0 and no more-flag completes at once.
  if (e.length != ~0u && e.received == e.length) {
    // Saved first, because entry_complete() zeroes the count.
    u32 held = e.n_fragments;
    r.datagram_bi = entry_complete(vm, t, ei);
    t->n_buffers.store(t->n_buffers.load(std::memory_order_relaxed) - held,
                       std::memory_order_relaxed);
    entry_remove(t, ei);
    t->n_reassembled.store(t->n_reassembled.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    r.outcome = IP4_REASS_ERROR_REASSEMBLED;
  }
  return r;
}

void ip4_reass_expire(vlib_main_t *, ip4_reass_table_t *t, f64 now,
                      std::vector<ip4_reass_drop_t> *drops) {
  // Stops at the first entry still in time, since the later ones expire no earlier. An entry whose
  // deadline equals now is expired: created at 10.0 with 2000 ms, it goes at 12.0.
  while (t->oldest != ~0u && t->entries[t->oldest].deadline <= now)
    give_up(t, t->oldest, IP4_REASS_ERROR_TIMEOUT, drops);
}

void ip4_reass_flush(vlib_main_t *, ip4_reass_table_t *t, std::vector<ip4_reass_drop_t> *drops) {
  while (t->oldest != ~0u) give_up(t, t->oldest, IP4_REASS_ERROR_CLEARED, drops);
}

// Frees the listed buffers and adds to the node's error counters once per reason rather than once
// per packet. The list is left empty, so the caller can use it again.
void ip4_reass_free_drops(vlib_main_t *vm, std::vector<ip4_reass_drop_t> *drops) {
  u64 counts[IP4_REASS_N_ERROR] = {};
  for (const ip4_reass_drop_t &d : *drops) {
    vlib_buffer_free_one(vm, d.bi);
    counts[d.reason]++;
  }
  drops->clear();
  for (u32 i = 0; i < IP4_REASS_N_ERROR; i++)
    if (counts[i]) vlib_node_increment_counter(vm, ip4_local_reassembly_node.index, i, counts[i]);
}

const ip4_reass_config_t *ip4_reass_get_config(void) {
  return &reass_config;
}

// The workers are held just while the tables change. The drops list is local, so its buffers are
// freed after the barrier is released.
void ip4_reass_clear(vlib_main_t *vm) {
  std::vector<ip4_reass_drop_t> drops;
  {
    vlib_worker_barrier_guard_t barrier(vm);
    for (auto &t : reass_tables) ip4_reass_flush(vm, t.get(), &drops);
  }
  ip4_reass_free_drops(vm, &drops);
}

// All three limits are checked before anything changes, so an error leaves the configuration and
// the tables untouched. Success discards every datagram in progress, even if the values are the
// same as before.
clib_error_t *ip4_reass_set_config(vlib_main_t *vm, const ip4_reass_config_t *c) {
  if (c->max_entries < 1 || c->max_entries > IP4_REASS_MAX_ENTRIES_LIMIT)
    return clib_error_return(0, "max-entries must be 1..%u", IP4_REASS_MAX_ENTRIES_LIMIT);
  if (c->max_fragments < 1 || c->max_fragments > IP4_REASS_MAX_FRAGMENTS_LIMIT)
    return clib_error_return(0, "max-fragments must be 1..%u", IP4_REASS_MAX_FRAGMENTS_LIMIT);
  if (c->timeout_ms < 1 || c->timeout_ms > IP4_REASS_TIMEOUT_MS_LIMIT)
    return clib_error_return(0, "timeout-ms must be 1..%u", IP4_REASS_TIMEOUT_MS_LIMIT);
  std::vector<ip4_reass_drop_t> drops;
  {
    vlib_worker_barrier_guard_t barrier(vm);
    reass_config = *c;
    for (auto &t : reass_tables) {
      // The flush has to come before the rebuild, which would otherwise forget the held buffers
      // and leak them.
      ip4_reass_flush(vm, t.get(), &drops);
      table_build(t.get(), reass_config);
    }
  }
  ip4_reass_free_drops(vm, &drops);
  return 0;
}

static clib_error_t *ip4_reass_init(vlib_main_t *) {
  std::random_device rd;
  reass_tables.clear();
  for (u32 i = 0; i < vlib_get_n_threads(); i++) {
    auto t = std::make_unique<ip4_reass_table_t>();
    // Two 32-bit draws make one 64-bit seed, separate for each table.
    t->seed = (u64)rd() << 32 | rd();
    table_build(t.get(), reass_config);
    reass_tables.push_back(std::move(t));
  }
  return 0;
}
VLIB_INIT_FUNCTION(ip4_reass_init);

// ---------------------------------------------------------------------------
// Trace

std::string format_ip4_reass_trace(std::string s, va_list *args) {
  // The first two arguments are part of the formatter's calling convention; they are read just to
  // reach the trace record.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const ip4_reass_trace_t *t = va_arg(*args, const ip4_reass_trace_t *);
  // Indexed by outcome, so the list macro must stay in the order of the error values.
  static const char *const reasons[] = {
#define _(f, str) str,
      foreach_ip4_reass_error
#undef _
  };
  s = format(std::move(s), "%U -> %U id 0x%04x %U fragment %u..%u%s: ", format_ip4_address, &t->src,
             format_ip4_address, &t->dst, clib_net_to_host_u16(t->id), format_ip_protocol,
             (u32)t->protocol, t->offset, t->offset + t->length, t->more ? " more" : "");
  if (t->outcome == IP4_REASS_ERROR_NONE)
    return format(std::move(s), "held, %u of the datagram", t->n_fragments);
  if (t->outcome == IP4_REASS_ERROR_REASSEMBLED)
    return format(std::move(s), "reassembled from %u", t->n_fragments);
  return format(std::move(s), "dropped: %s",
                t->outcome < IP4_REASS_N_ERROR ? reasons[t->outcome] : "?");
}

// ---------------------------------------------------------------------------
// CLI

static clib_error_t *show_ip_reassembly_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                   vlib_cli_command_t *) {
  bool details = false;
  while (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "details"))
      details = true;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  static const char *const reasons[] = {
#define _(f, str) str,
      foreach_ip4_reass_error
#undef _
  };
  const ip4_reass_config_t &c = reass_config;
  vlib_cli_output(vm, "IPv4 reassembly: max-entries %u per thread, max-fragments %u, timeout %u ms",
                  c.max_entries, c.max_fragments, c.timeout_ms);
  f64 now = vlib_time_now(vm);
  for (u32 i = 0; i < reass_tables.size(); i++) {
    ip4_reass_table_t *t = reass_tables[i].get();
    vlib_cli_output(vm, "  thread %u: %u entries, %u fragments held, %llu reassembled", i,
                    t->n_entries.load(std::memory_order_relaxed),
                    t->n_buffers.load(std::memory_order_relaxed),
                    (unsigned long long)t->n_reassembled.load(std::memory_order_relaxed));
    if (!details) continue;
    // Follows plain links and fields from oldest to newest, so no worker may change the table
    // meanwhile; the command must stay marked as not mp-safe. The counters above are atomic and do
    // not depend on this.
    for (u32 ei = t->oldest; ei != ~0u; ei = t->entries[ei].newer) {
      const ip4_reass_entry_t &e = t->entries[ei];
      ip4_address_t src, dst;
      src.as_u32 = e.key.src;
      dst.as_u32 = e.key.dst;
      std::string length =
          e.length == ~0u ? std::string("?") : format(std::string(), "%u", e.length);
      // The remaining time can print as negative when a deadline has passed but ip4_reass_expire()
      // has not yet run.
      vlib_cli_output(vm,
                      "    %U -> %U id 0x%04x %U: %u fragments, %u of %s bytes, expires in %.3f s",
                      format_ip4_address, &src, format_ip4_address, &dst,
                      clib_net_to_host_u16(e.key.id), format_ip_protocol, (u32)e.key.protocol,
                      e.n_fragments, e.received, length.c_str(), e.deadline - now);
    }
  }
  for (u32 i = IP4_REASS_ERROR_REASSEMBLED; i < IP4_REASS_N_ERROR; i++)
    vlib_cli_output(vm, "  %12llu  %s",
                    (unsigned long long)vlib_node_get_counter(ip4_local_reassembly_node.index, i),
                    reasons[i]);
  return 0;
}

VLIB_CLI_COMMAND(show_ip_reassembly_command) = {
    .path = "show ip reassembly",
    .short_help = "show ip reassembly [details]",
    .long_help = nullptr,
    .function = show_ip_reassembly_command_fn,
    .is_mp_safe = 0,
};

static clib_error_t *set_ip_reassembly_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                  vlib_cli_command_t *) {
  // Works on a copy of the current values: options not named keep theirs, and a parse error
  // changes nothing. With the defaults, "timeout-ms 500" leaves 256 entries and 16 fragments.
  ip4_reass_config_t c = reass_config;
  bool any = false;
  while (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "max-entries %u", &c.max_entries) ||
        unformat(input, "max-fragments %u", &c.max_fragments) ||
        unformat(input, "timeout-ms %u", &c.timeout_ms))
      any = true;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  // Without this, a bare command would flush every table for no change.
  if (!any) return clib_error_return(0, "max-entries, max-fragments or timeout-ms required");
  return ip4_reass_set_config(vm, &c);
}

VLIB_CLI_COMMAND(set_ip_reassembly_command) = {
    .path = "set ip reassembly",
    .short_help = "set ip reassembly [max-entries N] [max-fragments N] [timeout-ms N]",
    .long_help = nullptr,
    .function = set_ip_reassembly_command_fn,
    .is_mp_safe = 0,
};

static clib_error_t *clear_ip_reassembly_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                    vlib_cli_command_t *) {
  if (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  // Drops the datagrams in progress and counts them as cleared; limits and the reassembled totals
  // stay.
  ip4_reass_clear(vm);
  return 0;
}

VLIB_CLI_COMMAND(clear_ip_reassembly_command) = {
    .path = "clear ip reassembly",
    .short_help = "clear ip reassembly",
    .long_help = nullptr,
    .function = clear_ip_reassembly_command_fn,
    .is_mp_safe = 0,
};

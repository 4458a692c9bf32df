// Bridge domains, MAC tables, the workers' learning queues (applied by the
// main loop), ageing, and L2 modes of interfaces.
#include "host/vnet/l2/l2.h"

#include <sys/mman.h>

#include <algorithm>

#include "host/vlib/host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/api_errno.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/l2/l2_priv.h"

// Keeps a learning Ethernet switch's state: bridge domains with their member ports and MAC tables,
// and a per-interface mode of routed, bridged or cross-connected. Workers push the source MACs
// they see into per-thread rings; the main thread drains these into the tables, both periodically
// and before it reads or edits entries. A periodic process also advances a coarse epoch that
// stamps learned entries, and evicts those too far behind it. Changes that move memory or
// membership hold the worker barrier, so forwarding threads don't see them half done. Ports and
// domains refer to each other by index, so leaving or deleting one must purge what points at it.
l2_main_t &l2_main = *new l2_main_t;

l2_bd_main_t &l2_bd_main(void) {
  // Never destroyed: bridge domains stay reachable until the process ends.
  static l2_bd_main_t *m = new l2_bd_main_t;
  return *m;
}

// Published by l2fib_age and stamped into entries by l2fib_learn. Relaxed order is enough, since a
// slightly stale epoch merely shifts an entry's age by one step.
std::atomic<u32> l2fib_epoch_now{0};

namespace {

// ---------------------------------------------------------------------------
// MAC table storage (main thread; replaced only under the barrier).

// Seconds of host time per ageing epoch: a MAC seen again is re-stamped at
// most once per epoch, and ages within an epoch of its mac-age.
constexpr f64 L2FIB_EPOCH_SECONDS = 10;
// Caps the size of one table. Since tables get two slots per learnable MAC, limits above 33554432
// no longer make the table grow.
constexpr u32 L2FIB_MAX_SLOTS = 1u << 26;

// Counts learned entries in or out. The main thread is the count's one
// writer: a plain load and store, since a locked add would wait for the
// table stores before it to reach memory (a cache miss per entry learned).
void bd_learned_add(l2_bridge_domain_t *bd, int delta) {
  bd->n_learned.store(bd->n_learned.load(std::memory_order_relaxed) + (u32)delta,
                      std::memory_order_relaxed);
}

// Sizes the table for twice the learn limit, so learned MACs fill at most about half of it below
// the cap. A limit of 100000 asks for 200000 slots and gets 262144. The power of two matters
// because probing wraps with nbuckets - 1 as a mask. Returns false, leaving t untouched, if the
// mapping fails.
bool table_init(l2fib_table_t *t, u32 learn_limit) {
  u64 want = clib_max((u64)learn_limit * 2, (u64)L2FIB_MIN_BUCKETS * L2FIB_BUCKET_ENTRIES);
  u64 n_slots = clib_min(max_pow2(want), (u64)L2FIB_MAX_SLOTS);
  u32 nbuckets = (u32)(n_slots / L2FIB_BUCKET_ENTRIES);
  uword slot_bytes = (uword)n_slots * sizeof(l2fib_slot_t);
  // One overflow byte per bucket sits behind the slots in the same mapping, so a single munmap
  // releases both.
  uword bytes = slot_bytes + nbuckets;
  // Anonymous pages are backed on first touch, so a large table for a quiet domain costs mostly
  // address space.
  void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (m == MAP_FAILED) return false;
  // Lookups land anywhere in the table: huge pages spare a TLB miss each.
  if (bytes >= (4u << 20)) madvise(m, bytes, MADV_HUGEPAGE);
  // Zero pages: every key free, no bucket overflowed.
  t->slots = (l2fib_slot_t *)m;
  t->overflowed = (std::atomic<u8> *)((u8 *)m + slot_bytes);
  t->nbuckets = nbuckets;
  t->bytes = bytes;
  return true;
}

// Resets the descriptor after unmapping, which makes a second call harmless. The caller must keep
// workers out of the table, as their lookups would otherwise touch unmapped memory.
void table_free(l2fib_table_t *t) {
  if (t->slots) munmap(t->slots, t->bytes);
  *t = l2fib_table_t{};
}

u32 table_n_slots(const l2fib_table_t *t) {
  return t->nbuckets * L2FIB_BUCKET_ENTRIES;
}

// The slot holding key, or null.
l2fib_slot_t *table_slot_of(l2fib_table_t *t, u64 key) {
  // Probes up to L2FIB_WINDOW consecutive buckets from the key's home bucket, wrapping at the
  // table's end. Finding a free slot doesn't end the search, because a removal may have opened a
  // hole in front of the key.
  u32 b = l2fib_bucket_of(t, key);
  for (u32 w = 0; w < L2FIB_WINDOW; w++) {
    l2fib_slot_t *s = &t->slots[(uword)b * L2FIB_BUCKET_ENTRIES];
    for (u32 i = 0; i < L2FIB_BUCKET_ENTRIES; i++)
      if (s[i].key.load(std::memory_order_relaxed) == key) return &s[i];
    // A bucket that never overflowed has sent no key onwards, so the key can't be further along.
    if (!t->overflowed[b].load(std::memory_order_relaxed)) return nullptr;
    b = (b + 1) & (t->nbuckets - 1);
  }
  return nullptr;
}

// Stores a key known to be absent; false when its window is full.
bool table_insert(l2fib_table_t *t, u64 key, u64 value) {
  // Takes the first free slot in the same window that table_slot_of searches. It doesn't look for
  // duplicates: inserting a present key could store it twice, and a removal would then uncover the
  // other copy.
  u32 b = l2fib_bucket_of(t, key);
  for (u32 w = 0; w < L2FIB_WINDOW; w++) {
    l2fib_slot_t *s = &t->slots[(uword)b * L2FIB_BUCKET_ENTRIES];
    for (u32 i = 0; i < L2FIB_BUCKET_ENTRIES; i++)
      if (s[i].key.load(std::memory_order_relaxed) == 0) {
        // The value goes in before the key, so a reader that acquires the new key also sees its
        // value.
        s[i].value.store(value, std::memory_order_release);
        s[i].key.store(key, std::memory_order_release);
        return true;
      }
    // The last bucket of the window isn't marked, since this key may not go beyond it. The insert
    // fails here even if other parts of the table have room.
    if (w + 1 == L2FIB_WINDOW) break;
    // Marked before the key lands in a later bucket, because lookups stop at an unmarked one.
    t->overflowed[b].store(1, std::memory_order_release);
    b = (b + 1) & (t->nbuckets - 1);
  }
  return false;
}

// Zeroing the key frees the slot. The bucket's overflow mark stays, since keys that spilled past
// it may still be live. Counters are the caller's job.
void slot_clear(l2fib_slot_t *s) {
  s->key.store(0, std::memory_order_release);
}

// Calls f(slot) for every live slot.
template <typename F>
void table_foreach(l2fib_table_t *t, F &&f) {
  u32 n = table_n_slots(t);
  for (u32 i = 0; i < n; i++)
    if (t->slots[i].key.load(std::memory_order_relaxed)) f(&t->slots[i]);
}

// Calls f(slot) for every live slot of bd's table (none when it holds none).
template <typename F>
void bd_foreach_entry(l2_bridge_domain_t *bd, F &&f) {
  // The two counters spare a scan of the whole table when it is empty, so each insert and removal
  // has to keep them exact.
  if (!bd->fib.slots || (!bd->n_learned.load(std::memory_order_relaxed) && !bd->n_static)) return;
  table_foreach(&bd->fib, f);
}

// Reuses the lowest free index, so an index is unique among live domains but may later name
// another one. Growing bds can move its storage, which is why bd_add_bd_index holds the barrier
// around this call.
l2_bridge_domain_t *bd_create(u32 bd_id) {
  l2_bd_main_t &m = l2_bd_main();
  auto *bd = new l2_bridge_domain_t;
  u32 index = 0;
  while (index < m.bds.size() && m.bds[index]) index++;
  if (index == m.bds.size()) m.bds.push_back(nullptr);
  m.bds[index] = bd;
  bd->bd_id = bd_id;
  bd->bd_index = index;
  bd->flags = L2_BD_FLAGS_DEFAULT;
  bd->learn_limit = L2_BD_DEFAULT_LEARN_LIMIT;
  bd->mac_age = 0;
  // The domain is still created without a table: learning then reports L2_LEARN_LIMIT, and adding
  // a static entry returns an error.
  if (!table_init(&bd->fib, bd->learn_limit)) clib_warning("bridge-domain %u: no MAC table memory", bd_id);
  m.index_by_id[bd_id] = index;
  return bd;
}

void bd_remove_member(l2_bridge_domain_t *bd, u32 sw_if_index) {
  auto &v = bd->members;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const l2_bd_member_t &m) { return m.sw_if_index == sw_if_index; }),
          v.end());
}

// Drops every MAC entry of bd that points at sw_if_index, static ones too:
// whatever takes that index next must not receive frames for those hosts.
void bd_forget_port(l2_bridge_domain_t *bd, u32 sw_if_index) {
  if (!bd->fib.slots) return;
  bd_foreach_entry(bd, [&](l2fib_slot_t *sl) {
    u64 v = sl->value.load(std::memory_order_relaxed);
    if (l2fib_value_sw_if_index(v) != sw_if_index) return;
    if (l2fib_value_is_static(v))
      bd->n_static--;
    else
      bd_learned_add(bd, -1);
    slot_clear(sl);
  });
}

// Takes an interface out of its L2 mode (no-op for L3).
void l2_leave(vnet_main_t *vnm, u32 sw_if_index) {
  // Undoes whatever set_int_l2_mode set up: membership and MAC entries for a bridge port, then the
  // config and the port's Ethernet flags. Callers rely on it to leave the interface in MODE_L3.
  l2_input_config_t *c = l2_input_config(sw_if_index);
  if (!c || c->mode == MODE_L3) return;
  if (c->mode == MODE_L2_BRIDGE)
    if (l2_bridge_domain_t *bd = l2_bd_get(c->bd_index)) {
      bd_remove_member(bd, sw_if_index);
      bd_forget_port(bd, sw_if_index);
    }
  *c = l2_input_config_t{MODE_L3, ~0u, ~0u, 0, L2_BD_PORT_TYPE_NORMAL};
  // The interface may already be gone when this runs, so a missing one just skips the flag change.
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  if (si) ethernet_set_flags(vnm, si->hw_if_index, ETHERNET_INTERFACE_FLAG_DEFAULT_L3);
}

clib_error_t *l2_sw_interface_add_del(vnet_main_t *vnm, u32 sw_if_index, u32 is_add) {
  if (is_add) {
    // The config vector is indexed by sw_if_index and grows on demand. An entry left from an
    // earlier user of the index is overwritten with L3 defaults.
    if (l2_main.configs.size() <= sw_if_index) l2_main.configs.resize(sw_if_index + 1);
    l2_main.configs[sw_if_index] = l2_input_config_t{MODE_L3, ~0u, ~0u, 0, L2_BD_PORT_TYPE_NORMAL};
    return 0;
  }
  // The interface's own mode is undone first, then references to it held by other domains and
  // ports.
  l2_leave(vnm, sw_if_index);
  // Static entries may point at an interface outside their domain.
  for (l2_bridge_domain_t *bd : l2_bd_main().bds)
    if (bd) bd_forget_port(bd, sw_if_index);
  // Cross-connects towards a deleted interface would send to whatever
  // reuses its index: they go back to L3.
  for (u32 i = 0; i < l2_main.configs.size(); i++)
    if (l2_main.configs[i].mode == MODE_L2_XC &&
        l2_main.configs[i].output_sw_if_index == sw_if_index) {
      clib_warning("%U: cross-connect to a deleted interface removed", format_vnet_sw_if_index_name,
                   vnm, i);
      l2_leave(vnm, i);
    }
  return 0;
}

}  // namespace

VNET_SW_INTERFACE_ADD_DEL_FUNCTION(l2_sw_interface_add_del);

static clib_error_t *l2_init(vlib_main_t *vm) {
  // Bridge domain 0: reserved, never takes members.
  if (!l2_bd_get(0)) bd_create(0);
  l2_learn_init(vm);
  return 0;
}
VLIB_INIT_FUNCTION(l2_init);

// ---------------------------------------------------------------------------
// Bridge domains.

u32 bd_find_index(u32 bd_id) {
  l2_bd_main_t &m = l2_bd_main();
  auto it = m.index_by_id.find(bd_id);
  return it == m.index_by_id.end() ? ~0u : it->second;
}

// Returns the existing index when the id is known, so repeated calls are harmless. Id 0 and ids
// above L2_BD_ID_MAX give ~0u.
u32 bd_add_bd_index(u32 bd_id) {
  if (bd_id == 0 || bd_id > L2_BD_ID_MAX) return ~0u;
  u32 index = bd_find_index(bd_id);
  if (index != ~0u) return index;
  vlib_worker_barrier_guard_t barrier;
  return bd_create(bd_id)->bd_index;
}

int bd_delete(u32 bd_id) {
  if (bd_id == 0) return VNET_API_ERROR_BD_NOT_MODIFIABLE;
  u32 index = bd_find_index(bd_id);
  if (index == ~0u) return VNET_API_ERROR_NO_SUCH_ENTRY;
  l2_bd_main_t &m = l2_bd_main();
  l2_bridge_domain_t *bd = m.bds[index];
  // Ports hold the domain's index in their config, so they must all leave before it can go.
  if (!bd->members.empty()) return VNET_API_ERROR_BD_IN_USE;
  // Taken once the checks have passed, so a refused call doesn't stall the workers. It must cover
  // the frees below, since workers reach the domain and its table by pointer.
  vlib_worker_barrier_guard_t barrier;
  m.index_by_id.erase(bd_id);
  // The slot is emptied, not erased: erasing would shift the indices of later domains.
  m.bds[index] = nullptr;
  table_free(&bd->fib);
  delete bd;
  return 0;
}

int bd_set_flags(u32 bd_index, u32 flags, int enable) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return VNET_API_ERROR_NO_SUCH_ENTRY;
  vlib_worker_barrier_guard_t barrier;
  if (enable)
    bd->flags |= flags;
  else
    bd->flags &= ~flags;
  return 0;
}

u32 bd_get_flags(u32 bd_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  return bd ? bd->flags : 0;
}

u32 bd_get_bd_id(u32 bd_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  return bd ? bd->bd_id : ~0u;
}

// Lowering the limit evicts nothing and keeps the table; it merely stops new MACs until the count
// falls below it. Raising it may replace the table. An unknown index is ignored.
void bd_set_learn_limit(u32 bd_index, u32 limit) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return;
  vlib_worker_barrier_guard_t barrier;
  bd->learn_limit = limit;
  // A limit beyond what the table was sized for gets a larger table.
  if (!bd->fib.slots || (u64)limit * 2 <= table_n_slots(&bd->fib) ||
      table_n_slots(&bd->fib) >= L2FIB_MAX_SLOTS)
    return;
  l2fib_table_t bigger;
  if (!table_init(&bigger, limit)) {
    clib_warning("bridge-domain %u: no memory for a MAC table of %u entries", bd->bd_id, limit);
    // The old table stays in use with the higher limit, so learning can now fail on a full window
    // before the limit is reached.
    return;
  }
  // A key's bucket depends on the number of buckets, so entries are inserted afresh instead of
  // being copied as a block.
  table_foreach(&bd->fib, [&](l2fib_slot_t *sl) {
    table_insert(&bigger, sl->key.load(std::memory_order_relaxed),
                 sl->value.load(std::memory_order_relaxed));
  });
  table_free(&bd->fib);
  bd->fib = bigger;
}

u32 bd_get_learn_limit(u32 bd_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  return bd ? bd->learn_limit : 0;
}

// An age of 0 turns ageing off for the domain, as l2fib_age then skips it.
int bd_set_mac_age(u32 bd_index, u32 minutes) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return VNET_API_ERROR_NO_SUCH_ENTRY;
  if (minutes > L2_BD_MAC_AGE_MAX) return VNET_API_ERROR_INVALID_VALUE;
  bd->mac_age = minutes;  // read by the main thread only
  return 0;
}

u32 bd_get_mac_age(u32 bd_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  return bd ? bd->mac_age : 0;
}

// Returns a copy, so the caller may change memberships while walking it.
std::vector<l2_bd_member_t> bd_get_members(u32 bd_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  return bd ? bd->members : std::vector<l2_bd_member_t>{};
}

std::vector<u32> bd_get_indices(void) {
  std::vector<u32> v;
  l2_bd_main_t &m = l2_bd_main();
  for (u32 i = 0; i < m.bds.size(); i++)
    if (m.bds[i]) v.push_back(i);
  return v;
}

// ---------------------------------------------------------------------------
// MAC tables.

int l2fib_lookup(u32 bd_index, const u8 *mac, u32 *sw_if_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd || !bd->fib.slots) return 0;
  // On the main thread, queued learning is applied first so that the answer includes MACs workers
  // have just seen. On a hit the function returns 1; on a miss it returns 0 and leaves
  // *sw_if_index unwritten.
  if (vlib_get_thread_index() == 0) l2_learn_apply_pending(vlib_get_main());
  u64 v = l2fib_table_find(&bd->fib, l2fib_make_key(mac_address_as_u64(mac)));
  if (!v) return 0;
  *sw_if_index = l2fib_value_sw_if_index(v);
  return 1;
}

int l2fib_add_static(u32 bd_index, const u8 *mac, u32 sw_if_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return VNET_API_ERROR_NO_SUCH_ENTRY;
  if (!bd->fib.slots) return VNET_API_ERROR_INVALID_MEMORY_SIZE;
  u64 key = l2fib_make_key(mac_address_as_u64(mac));
  u64 value = l2fib_make_value(sw_if_index, 0, true);
  if (l2fib_slot_t *sl = table_slot_of(&bd->fib, key)) {
    if (!l2fib_value_is_static(sl->value.load(std::memory_order_relaxed))) {
      bd_learned_add(bd, -1);
      bd->n_static++;
    }
    sl->value.store(value, std::memory_order_release);
    return 0;
  }
  if (!table_insert(&bd->fib, key, value)) return VNET_API_ERROR_INVALID_MEMORY_SIZE;
  bd->n_static++;
  return 0;
}

int l2fib_del(u32 bd_index, const u8 *mac) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return VNET_API_ERROR_NO_SUCH_ENTRY;
  if (!bd->fib.slots) return VNET_API_ERROR_NO_SUCH_ENTRY;
  l2_learn_apply_pending(vlib_get_main());
  l2fib_slot_t *sl = table_slot_of(&bd->fib, l2fib_make_key(mac_address_as_u64(mac)));
  if (!sl) return VNET_API_ERROR_NO_SUCH_ENTRY;
  if (l2fib_value_is_static(sl->value.load(std::memory_order_relaxed)))
    bd->n_static--;
  else
    bd_learned_add(bd, -1);
  slot_clear(sl);
  return 0;
}

void l2fib_flush(u32 bd_index, u32 sw_if_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd || !bd->fib.slots) return;
  l2_learn_apply_pending(vlib_get_main());
  bd_foreach_entry(bd, [&](l2fib_slot_t *sl) {
    u64 v = sl->value.load(std::memory_order_relaxed);
    if (l2fib_value_is_static(v)) return;
    if (sw_if_index != ~0u && l2fib_value_sw_if_index(v) != sw_if_index) return;
    bd_learned_add(bd, -1);
    slot_clear(sl);
  });
}

std::vector<l2fib_entry_t> l2fib_entries(u32 bd_index) {
  std::vector<l2fib_entry_t> v;
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd || !bd->fib.slots) return v;
  l2_learn_apply_pending(vlib_get_main());
  bd_foreach_entry(bd, [&](l2fib_slot_t *sl) {
    u64 value = sl->value.load(std::memory_order_relaxed);
    l2fib_entry_t e{};
    // The key carries L2FIB_KEY_VALID besides the MAC, and it has to be masked off to get the
    // address back.
    mac_address_from_u64(sl->key.load(std::memory_order_relaxed) & ~L2FIB_KEY_VALID, e.mac);
    e.sw_if_index = l2fib_value_sw_if_index(value);
    e.is_static = l2fib_value_is_static(value);
    v.push_back(e);
  });
  // Table order follows the buckets, so entries are sorted by MAC to give a stable listing.
  std::sort(v.begin(), v.end(), [](const l2fib_entry_t &a, const l2fib_entry_t &b) {
    return mac_address_as_u64(a.mac) < mac_address_as_u64(b.mac);
  });
  return v;
}

u32 l2fib_n_learned(u32 bd_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return 0;
  l2_learn_apply_pending(vlib_get_main());
  return bd->n_learned.load(std::memory_order_relaxed);
}

l2_learn_result_t l2fib_learn(l2_bridge_domain_t *bd, u64 mac, u32 sw_if_index) {
  if (!bd->fib.slots) return L2_LEARN_LIMIT;
  u64 key = l2fib_make_key(mac);
  u32 epoch = l2fib_epoch_now.load(std::memory_order_relaxed);
  if (l2fib_slot_t *sl = table_slot_of(&bd->fib, key)) {
    u64 v = sl->value.load(std::memory_order_relaxed);
    if (l2fib_value_is_static(v)) return L2_LEARN_NONE;
    u64 nv = l2fib_make_value(sw_if_index, epoch, false);
    if (nv != v) sl->value.store(nv, std::memory_order_release);
    return l2fib_value_sw_if_index(v) != sw_if_index ? L2_LEARN_MOVED : L2_LEARN_NONE;
  }
  if (bd->n_learned.load(std::memory_order_relaxed) >= bd->learn_limit) return L2_LEARN_LIMIT;
  if (!table_insert(&bd->fib, key, l2fib_make_value(sw_if_index, epoch, false)))
    return L2_LEARN_LIMIT;
  bd_learned_add(bd, 1);
  return L2_LEARN_NEW;
}

// ---------------------------------------------------------------------------
// Learning queues from the workers, applied on the main thread.

namespace {

// A ring holds what a worker sees in about 4 ms of new sources at line rate
// (a cache-cold table insert costs the main thread ~50 ns, so a learning
// storm from many workers is bounded by the main thread, not the rings).
// The main loop drains them every turn, at most L2_LEARN_BATCH events of a
// ring per turn so that the CLI and API stay responsive; an event that
// finds its ring full is counted by l2-input (the next frame from that MAC
// asks again).
enum : u32 { L2_LEARN_MAX_THREADS = 256, L2_LEARN_RING = 1u << 16, L2_LEARN_BATCH = 8192 };

struct learn_ring_t {
  // Written by the worker: the next slot, and the head as it last read it
  // (it reads the main thread's line again only when the ring looks full).
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u32> tail{0};
  u32 head_seen = 0;
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u32> head{0};  // written by the main thread
  alignas(CLIB_CACHE_LINE_BYTES) l2_learn_event_t events[L2_LEARN_RING];
};

// By thread index; each worker creates its own ring the first time it
// learns. Never freed: a worker may still hold its ring while the process exits.
std::atomic<learn_ring_t *> learn_rings[L2_LEARN_MAX_THREADS];

// Prefetches the table line an event will be learned into.
void learn_prefetch(const l2_learn_event_t &ev) {
  l2_bridge_domain_t *bd = l2_bd_get(ev.bd_index);
  if (!bd || !bd->fib.slots) return;
  u32 b = l2fib_bucket_of(&bd->fib, l2fib_make_key(ev.mac));
  CLIB_PREFETCH(&bd->fib.slots[(uword)b * L2FIB_BUCKET_ENTRIES], CLIB_CACHE_LINE_BYTES, STORE);
}

// Applies up to max events of each worker's ring (main thread).
u32 learn_apply(vlib_main_t *vm, u32 max) {
  if (vlib_get_thread_index() != 0) return 0;
  u32 n = 0, n_threads = clib_min(vlib_get_n_threads(), (u32)L2_LEARN_MAX_THREADS);
  u32 counts[4] = {};
  // Events are applied this far behind the one whose table line is fetched.
  constexpr u32 AHEAD = 8;
  for (u32 ti = 1; ti < n_threads; ti++) {
    learn_ring_t *r = learn_rings[ti].load(std::memory_order_acquire);
    if (!r) continue;
    u32 h = r->head.load(std::memory_order_relaxed);
    u32 t = r->tail.load(std::memory_order_acquire);
    if (t - h > max) t = h + max;
    for (u32 k = h; k != t && k - h < AHEAD; k++) learn_prefetch(r->events[k % L2_LEARN_RING]);
    for (; h != t; h++, n++) {
      if (t - h > AHEAD) learn_prefetch(r->events[(h + AHEAD) % L2_LEARN_RING]);
      const l2_learn_event_t &ev = r->events[h % L2_LEARN_RING];
      // The port may have left the domain since the worker saw the frame.
      l2_bridge_domain_t *bd = l2_bd_get(ev.bd_index);
      l2_input_config_t *c = l2_input_config(ev.sw_if_index);
      if (!bd || !c || c->mode != MODE_L2_BRIDGE || c->bd_index != ev.bd_index) continue;
      counts[l2fib_learn(bd, ev.mac, ev.sw_if_index)]++;
    }
    r->head.store(h, std::memory_order_release);
  }
  if (counts[L2_LEARN_NEW])
    vlib_node_increment_counter(vm, l2_input_node.index, L2_INPUT_ERROR_LEARNED,
                                counts[L2_LEARN_NEW]);
  if (counts[L2_LEARN_MOVED])
    vlib_node_increment_counter(vm, l2_input_node.index, L2_INPUT_ERROR_MAC_MOVE,
                                counts[L2_LEARN_MOVED]);
  if (counts[L2_LEARN_LIMIT])
    vlib_node_increment_counter(vm, l2_input_node.index, L2_INPUT_ERROR_LEARN_LIMIT,
                                counts[L2_LEARN_LIMIT]);
  return n;
}

void learn_main_loop_hook(vlib_main_t *vm, void *) {
  learn_apply(vm, L2_LEARN_BATCH);
}

}  // namespace

bool l2_learn_enqueue(vlib_main_t *vm, const l2_learn_event_t &ev) {
  if (PREDICT_FALSE(vm->thread_index >= L2_LEARN_MAX_THREADS)) return false;
  learn_ring_t *r = learn_rings[vm->thread_index].load(std::memory_order_relaxed);
  if (PREDICT_FALSE(!r)) {
    r = new learn_ring_t;
    learn_rings[vm->thread_index].store(r, std::memory_order_release);
  }
  u32 t = r->tail.load(std::memory_order_relaxed);
  if (PREDICT_FALSE(t - r->head_seen >= L2_LEARN_RING)) {
    r->head_seen = r->head.load(std::memory_order_acquire);
    if (t - r->head_seen >= L2_LEARN_RING) return false;
  }
  r->events[t % L2_LEARN_RING] = ev;
  r->tail.store(t + 1, std::memory_order_release);
  return true;
}

u32 l2_learn_apply_pending(vlib_main_t *vm) {
  return learn_apply(vm, ~0u);
}

void l2_learn_init(vlib_main_t *vm) {
  vlib_main_loop_add_hook(learn_main_loop_hook, nullptr);
}

// ---------------------------------------------------------------------------
// Ageing.

void l2fib_age(vlib_main_t *vm) {
  u32 now = (u32)(vlib_time_now(vm) / L2FIB_EPOCH_SECONDS) & L2FIB_EPOCH_MASK;
  l2fib_epoch_now.store(now, std::memory_order_relaxed);
  for (l2_bridge_domain_t *bd : l2_bd_main().bds) {
    if (!bd || !bd->mac_age || !bd->fib.slots) continue;
    // Unseen for more than mac-age minutes: more than that many epochs behind.
    u32 max_epochs = (u32)((f64)bd->mac_age * 60 / L2FIB_EPOCH_SECONDS);
    bd_foreach_entry(bd, [&](l2fib_slot_t *sl) {
      u64 v = sl->value.load(std::memory_order_relaxed);
      if (l2fib_value_is_static(v)) return;
      if (((now - l2fib_value_epoch(v)) & L2FIB_EPOCH_MASK) <= max_epochs) return;
      bd_learned_add(bd, -1);
      slot_clear(sl);
    });
  }
}

// Ages the tables.
static uword l2fib_process_fn(vlib_main_t *vm, vlib_node_runtime_t *rt, vlib_frame_t *f) {
  u32 last_epoch = ~0u;
  while (true) {
    // The workers' learning is applied by the main loop: only ageing needs the wake.
    vlib_process_wait_for_event_or_clock(vm, 1.0);
    vlib_process_get_events(vm, nullptr);
    u32 epoch = (u32)(vlib_time_now(vm) / L2FIB_EPOCH_SECONDS) & L2FIB_EPOCH_MASK;
    if (epoch != last_epoch) {
      last_epoch = epoch;
      l2fib_age(vm);
    }
  }
  return 0;
}

VLIB_REGISTER_NODE(l2fib_process_node) = {
    .function = l2fib_process_fn,
    .name = "l2fib-mac-age-scanner-process",
    .type = VLIB_NODE_TYPE_PROCESS,
};

// ---------------------------------------------------------------------------
// Interface modes.

u32 set_int_l2_mode(vlib_main_t *vm, vnet_main_t *vnm, u32 mode, u32 sw_if_index, u32 bd_index,
                    l2_bd_port_type_t port_type, u32 shg, u32 xc_sw_if_index) {
  // All arguments are checked before the barrier and before anything changes, so a rejected call
  // leaves the interface in its former mode. Errors are negative codes returned as u32.
  if (!vnet_sw_interface_is_valid(vnm, sw_if_index) ||
      sw_if_index == vnm->local_interface_sw_if_index)
    return (u32)VNET_API_ERROR_INVALID_SW_IF_INDEX;
  l2_bridge_domain_t *bd = nullptr;
  switch (mode) {
    case MODE_L3:
      break;
    case MODE_L2_BRIDGE:
      if (port_type != L2_BD_PORT_TYPE_NORMAL) return (u32)VNET_API_ERROR_UNIMPLEMENTED;
      if (shg > 255) return (u32)VNET_API_ERROR_INVALID_VALUE;
      bd = l2_bd_get(bd_index);
      if (!bd) return (u32)VNET_API_ERROR_NO_SUCH_ENTRY;
      if (bd_index == 0) return (u32)VNET_API_ERROR_BD_NOT_MODIFIABLE;
      break;
    case MODE_L2_XC:
      if (!vnet_sw_interface_is_valid(vnm, xc_sw_if_index) ||
          xc_sw_if_index == vnm->local_interface_sw_if_index)
        return (u32)VNET_API_ERROR_INVALID_SW_IF_INDEX_2;
      break;
    default:
      return (u32)VNET_API_ERROR_UNIMPLEMENTED;
  }
  // Bridging and cross-connecting need an Ethernet interface; going back to L3 is allowed for
  // others too.
  if (!vnet_hw_interface_is_ethernet(vnm, vnet_get_sw_interface(vnm, sw_if_index)->hw_if_index) &&
      mode != MODE_L3)
    return (u32)VNET_API_ERROR_INVALID_INTERFACE;

  vlib_worker_barrier_guard_t barrier;
  // Growing the vector can move it, so this needs the barrier and must come before the reference c
  // is taken.
  if (l2_main.configs.size() <= sw_if_index) l2_main.configs.resize(sw_if_index + 1);
  // Leaves the old mode even if the new one is the same. This prevents duplicate membership, but
  // it also drops the port's MAC entries in its old domain, static ones included.
  l2_leave(vnm, sw_if_index);
  if (mode == MODE_L3) return 0;
  l2_input_config_t &c = l2_main.configs[sw_if_index];
  c.mode = (l2_input_mode_t)mode;
  c.port_type = port_type;
  if (mode == MODE_L2_BRIDGE) {
    c.bd_index = bd_index;
    c.shg = (u8)shg;
    bd->members.push_back(l2_bd_member_t{sw_if_index, (u8)shg});
  } else {
    // Sets one direction only; traffic the other way needs a second call with the interfaces
    // swapped.
    c.output_sw_if_index = xc_sw_if_index;
  }
  // Bridged and cross-connected ports must take frames addressed to other hosts' MACs; l2_leave
  // restores the L3 setting.
  ethernet_set_flags(vnm, vnet_get_sw_interface(vnm, sw_if_index)->hw_if_index,
                     ETHERNET_INTERFACE_FLAG_ACCEPT_ALL);
  return 0;
}

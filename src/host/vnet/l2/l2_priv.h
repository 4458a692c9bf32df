// Bridge domain records and MAC tables, shared by the L2 sources.
//
// MAC table. One per bridge domain, written by the main thread alone and
// read by every thread without a lock. Buckets of four 16-byte entries (one
// cache line); a key that finds its bucket full goes to the next of a short
// window, and the bucket it passed is marked so lookups know to follow.
// Every word is atomic: a new entry's value is stored before its key
// (release), and a reader loads the key, then the value (acquire), then the
// key again, so it never pairs a key with the value of an entry that reused
// the slot. Capacity is twice the domain's learn limit (at least 256), so a
// window never fills in practice; memory is mapped lazily.
//
// Learning. The main thread learns in place. A worker that sees an unknown
// source MAC, a move, or an entry not refreshed in this ageing epoch queues
// the fact on its own ring to the main thread, which applies it every
// main-loop turn (a fact that finds the ring full is counted, and the next
// frame from that MAC asks again); a known MAC on its known port costs a
// lookup and writes nothing shared.
//
// Ageing. Each learned entry carries the epoch (minutes of host time) it was
// last seen in; a process drops entries older than the domain's mac-age.
#pragma once

#include <atomic>
#include <unordered_map>
#include <vector>

#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/l2/l2.h"

enum : u32 { L2FIB_BUCKET_ENTRIES = 4, L2FIB_WINDOW = 8, L2FIB_MIN_BUCKETS = 64 };

// Key word: the MAC (48 bits) with bit 48 set; 0 is a free entry.
#define L2FIB_KEY_VALID (1ULL << 48)
// Value word: sw_if_index (bits 0-31), epoch last seen (32-62), static (63).
#define L2FIB_VALUE_STATIC (1ULL << 63)
#define L2FIB_EPOCH_MASK 0x7fffffffu

struct l2fib_slot_t {
  std::atomic<u64> key;
  std::atomic<u64> value;
};
static_assert(sizeof(l2fib_slot_t) == 16);

struct l2fib_table_t {
  l2fib_slot_t *slots = nullptr;         // nbuckets * L2FIB_BUCKET_ENTRIES
  std::atomic<u8> *overflowed = nullptr; // per bucket: a key went on to the next one
  u32 nbuckets = 0;                      // power of two
  uword bytes = 0;                       // of the mapping
};

always_inline u64 l2fib_make_key(u64 mac) {
  return (mac & 0xffffffffffffULL) | L2FIB_KEY_VALID;
}
always_inline u64 l2fib_make_value(u32 sw_if_index, u32 epoch, bool is_static) {
  return (u64)sw_if_index | (u64)(epoch & L2FIB_EPOCH_MASK) << 32 |
         (is_static ? L2FIB_VALUE_STATIC : 0);
}
always_inline u32 l2fib_value_sw_if_index(u64 v) {
  return (u32)v;
}
always_inline u32 l2fib_value_epoch(u64 v) {
  return (u32)(v >> 32) & L2FIB_EPOCH_MASK;
}
always_inline bool l2fib_value_is_static(u64 v) {
  return v & L2FIB_VALUE_STATIC;
}
// The bucket of key in a table of mask + 1 buckets.
always_inline u32 l2fib_bucket_in(u64 key, u32 mask) {
  u64 h = key * 0x9e3779b97f4a7c15ULL;
  return (u32)(h >> 32) & mask;
}
always_inline u32 l2fib_bucket_of(const l2fib_table_t *t, u64 key) {
  return l2fib_bucket_in(key, t->nbuckets - 1);
}

// Value of key among the entries of one bucket (s: its first slot), or 0.
always_inline u64 l2fib_bucket_find(const l2fib_slot_t *s, u64 key) {
#pragma GCC unroll 4
  for (u32 i = 0; i < L2FIB_BUCKET_ENTRIES; i++) {
    if (s[i].key.load(std::memory_order_acquire) != key) continue;
    u64 v = s[i].value.load(std::memory_order_acquire);
    if (PREDICT_TRUE(s[i].key.load(std::memory_order_relaxed) == key)) return v;
  }
  return 0;
}

// Value of key (from l2fib_make_key) whose bucket is b (l2fib_bucket_of),
// or 0 when absent. Any thread.
always_inline u64 l2fib_table_find_in(const l2fib_table_t *t, u64 key, u32 b) {
  for (u32 w = 0; w < L2FIB_WINDOW; w++) {
    if (u64 v = l2fib_bucket_find(&t->slots[(uword)b * L2FIB_BUCKET_ENTRIES], key)) return v;
    if (!t->overflowed[b].load(std::memory_order_acquire)) return 0;
    b = (b + 1) & (t->nbuckets - 1);
  }
  return 0;
}
always_inline u64 l2fib_table_find(const l2fib_table_t *t, u64 key) {
  return l2fib_table_find_in(t, key, l2fib_bucket_of(t, key));
}

struct l2_bridge_domain_t {
  u32 bd_id;
  u32 bd_index;
  u32 flags;  // L2_BD_FLAG_*
  u32 learn_limit;
  u32 mac_age;  // minutes; 0: learned entries never age
  // Changed under the barrier only; read by the packet nodes without locks.
  std::vector<l2_bd_member_t> members;
  // Written by the main thread only (the table's single writer); the
  // table itself is replaced only under the barrier.
  l2fib_table_t fib;
  std::atomic<u32> n_learned{0};  // written by the main thread only
  u32 n_static = 0;
};

struct l2_bd_main_t {
  std::vector<l2_bridge_domain_t *> bds;  // by bd_index, null when free
  std::unordered_map<u32, u32> index_by_id;
};

l2_bd_main_t &l2_bd_main(void);

always_inline l2_bridge_domain_t *l2_bd_get(u32 bd_index) {
  l2_bd_main_t &m = l2_bd_main();
  return bd_index < m.bds.size() ? m.bds[bd_index] : nullptr;
}

// The ageing epoch entries seen now are stamped with (minutes of host time).
extern std::atomic<u32> l2fib_epoch_now;

// What a worker hands to the main thread about a source MAC.
struct l2_learn_event_t {
  u64 mac;
  u32 bd_index;
  u32 sw_if_index;
};
// Queues an event from a worker; false when its ring is full (counted by
// the caller; the next frame from that MAC asks again).
bool l2_learn_enqueue(vlib_main_t *vm, const l2_learn_event_t &ev);
// Main thread, once at init: the main loop applies the queued events every turn.
void l2_learn_init(vlib_main_t *vm);
// Main thread: learns (or moves, or refreshes) mac on sw_if_index in bd.
// Returns what happened, for the node's counters.
enum l2_learn_result_t { L2_LEARN_NONE, L2_LEARN_NEW, L2_LEARN_MOVED, L2_LEARN_LIMIT };
l2_learn_result_t l2fib_learn(l2_bridge_domain_t *bd, u64 mac, u32 sw_if_index);
// Main thread: applies what the workers queued. Returns the number of events.
u32 l2_learn_apply_pending(vlib_main_t *vm);
// Main thread: drops learned entries older than each domain's mac-age.
void l2fib_age(vlib_main_t *vm);

#define foreach_l2_input_error                              \
  _(NONE, "no error")                                       \
  _(NOT_L2, "receive interface is not in L2 mode")          \
  _(NO_BD, "bridge domain does not exist")                  \
  _(FILTERED, "destination is the receive interface")       \
  _(FLOOD_DISABLED, "flooding disabled")                    \
  _(UU_FLOOD_DISABLED, "unknown unicast flooding disabled") \
  _(LEARN_LIMIT, "MAC not learned: table full")             \
  _(MAC_MOVE, "MAC moved to another interface")             \
  _(LEARNED, "MACs learned")                                \
  _(LEARN_QUEUE_FULL, "MAC not learned: learn queue full")

enum l2_input_error_t {
#define _(f, s) L2_INPUT_ERROR_##f,
  foreach_l2_input_error
#undef _
      L2_INPUT_N_ERROR,
};

// Next slots shared by l2-input and l2-flood.
enum { L2_NEXT_DROP, L2_NEXT_OUTPUT, L2_NEXT_FLOOD };

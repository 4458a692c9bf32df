// IPv4 reassembly tables: one per thread, touched only by that thread's
// ip4-local-reassembly node, except by the main thread while the workers
// are parked at the barrier (expiry of an idle worker's table, clear,
// reconfiguration, show). The counts a table publishes are atomics so that
// the expiry process can look at them without the barrier.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "host/vlib/buffer.h"
#include "host/vlib/main.h"
#include "host/vnet/ip4/ip4.h"

struct ip4_reass_key_t {
  u32 src;  // network order, as in the header
  u32 dst;
  u32 fib_index;
  u16 id;
  u8 protocol;
  u8 pad;
  bool operator==(const ip4_reass_key_t &o) const {
    return src == o.src && dst == o.dst && fib_index == o.fib_index && id == o.id &&
           protocol == o.protocol;
  }
};
static_assert(sizeof(ip4_reass_key_t) == 16);

struct ip4_reass_fragment_t {
  u32 bi;       // the fragment's chain, current data at its IPv4 header
  u32 tail_bi;  // last segment of that chain
  u32 start;    // payload bytes [start, end) of the datagram
  u32 end;
  u8 header_bytes;
  bool more;  // MF was set
};

struct ip4_reass_entry_t {
  ip4_reass_key_t key;
  f64 deadline;
  u32 older, newer;  // age list by index, ~0 at its ends
  u32 slot;          // where the hash slots point at it
  u32 n_fragments;   // sorted by start in the table's fragments[] at index * max_fragments
  u32 received;      // payload bytes held
  u32 length;        // payload length once the last fragment came, else ~0
  bool in_use;
};

// What became of the datagram's fragments that were refused or dropped.
struct ip4_reass_drop_t {
  u32 bi;
  ip4_reass_error_t reason;
};

struct ip4_reass_table_t {
  u32 max_entries = 0, max_fragments = 0;
  f64 timeout = 0;
  std::vector<ip4_reass_entry_t> entries;
  std::vector<u32> free_entries;
  std::vector<ip4_reass_fragment_t> fragments;
  std::vector<u32> slots;  // open addressing: entry index or ~0
  u32 slot_mask = 0;
  u64 seed = 0;
  u32 oldest = ~0u, newest = ~0u;
  // Published for the expiry process and `show`.
  std::atomic<u32> n_entries{0};
  std::atomic<u32> n_buffers{0};  // fragments held
  std::atomic<u64> n_reassembled{0};
  std::atomic<f64> next_deadline;

  ip4_reass_table_t();
};

// The table of a thread (0 = main), or null before init / beyond the threads.
ip4_reass_table_t *ip4_reass_table(u32 thread_index);

// What ip4_reass_add did with one fragment.
struct ip4_reass_result_t {
  // IP4_REASS_ERROR_NONE: held; REASSEMBLED: datagram_bi is the whole
  // datagram; otherwise the fragment was dropped for that reason.
  ip4_reass_error_t outcome = IP4_REASS_ERROR_NONE;
  u32 datagram_bi = ~0u;
  u32 n_fragments = 0;  // held for its datagram after this one
};

// Takes one fragment (current data at its IPv4 header, which ip4-input has
// checked: header in the first segment, total length within the chain) into
// the thread's table. Every buffer the call drops (the fragment itself, or
// the fragments of a datagram given up) is appended to *drops with its
// reason; the caller frees or enqueues them.
ip4_reass_result_t ip4_reass_add(vlib_main_t *vm, ip4_reass_table_t *t, u32 bi, f64 now,
                                 std::vector<ip4_reass_drop_t> *drops);
// Gives up the datagrams whose deadline has come (reason TIMEOUT).
void ip4_reass_expire(vlib_main_t *vm, ip4_reass_table_t *t, f64 now,
                      std::vector<ip4_reass_drop_t> *drops);
// Gives up every datagram (reason CLEARED).
void ip4_reass_flush(vlib_main_t *vm, ip4_reass_table_t *t, std::vector<ip4_reass_drop_t> *drops);
// Frees dropped buffers outside a node, counting each under its reason.
void ip4_reass_free_drops(vlib_main_t *vm, std::vector<ip4_reass_drop_t> *drops);

// Trace record of ip4-local-reassembly.
struct ip4_reass_trace_t {
  ip4_address_t src, dst;
  u16 id;
  u8 protocol;
  bool more;
  u32 offset;  // payload bytes
  u32 length;
  u32 n_fragments;
  u16 outcome;  // ip4_reass_error_t
};
format_function_t format_ip4_reass_trace;

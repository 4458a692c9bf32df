// Neighbour adjacencies: for (protocol, link type, next hop, interface) the
// Ethernet header that packets towards that neighbour get, or "incomplete"
// while the neighbour's MAC is unknown (packets then trigger an ARP request
// and are dropped).
//
// Adjacencies are reference counted: adj_nbr_add_or_lock returns one with a
// lock taken, adj_lock adds one, and the last adj_unlock frees the slot.
// Records never move once created, so packet nodes on any thread read them
// without locks.
//
// Threads: adj_nbr_add_or_lock and adj_unlock run on the main thread (the
// last unlock with no worker still using the adjacency, in practice under
// the barrier); adj_nbr_find, adj_lock and adj_is_valid are safe on any
// thread. Completing an adjacency (the neighbour's MAC learned) happens under
// the barrier.
#pragma once

#include <atomic>
#include <string>

#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4_packet.h"

typedef u32 adj_index_t;
#define ADJ_INDEX_INVALID ((adj_index_t)~0)

enum ip_adjacency_state_t : u8 {
  IP_ADJ_STATE_INCOMPLETE = 0,
  IP_ADJ_STATE_COMPLETE = 1,
};

#define IP_ADJ_REWRITE_MAX_BYTES 32

struct ip_adjacency_t {
  ip46_address_t nh;
  u32 sw_if_index;
  fib_protocol_t proto;
  vnet_link_t link_type;
  std::atomic<u8> state;  // ip_adjacency_state_t
  u8 rewrite_len;         // bytes of rewrite[] in use (14: Ethernet)
  u8 rewrite[IP_ADJ_REWRITE_MAX_BYTES];
  std::atomic<u32> lock_count;
  std::atomic<u8> in_use;  // the slot holds a live adjacency
  u8 dead;                 // its interface was deleted
};

adj_index_t adj_nbr_add_or_lock(fib_protocol_t proto, vnet_link_t link_type,
                                const ip46_address_t *nh, u32 sw_if_index);
// Index or ADJ_INDEX_INVALID; takes no lock.
adj_index_t adj_nbr_find(fib_protocol_t proto, vnet_link_t link_type, const ip46_address_t *nh,
                         u32 sw_if_index);
void adj_lock(adj_index_t ai);
void adj_unlock(adj_index_t ai);

// The slots packet threads read, inline because every encapsulated packet
// checks its adjacency: fixed chunks that never move once published (release
// by the main thread, acquire here), so a reader needs no lock.
struct adj_slots_t {
  static constexpr u32 chunk_log2 = 10;
  static constexpr u32 chunk_size = 1u << chunk_log2;
  static constexpr u32 max_chunks = 1024;  // a million adjacencies
  std::atomic<ip_adjacency_t *> chunks[max_chunks];
  std::atomic<u32> n_slots;  // slots ever handed out
};
extern adj_slots_t adj_slots;

// The record in a slot that has been handed out (live or free).
inline ip_adjacency_t *adj_slot_ptr(adj_index_t ai) {
  ip_adjacency_t *c = adj_slots.chunks[ai >> adj_slots_t::chunk_log2].load(std::memory_order_acquire);
  return c ? &c[ai & (adj_slots_t::chunk_size - 1)] : nullptr;
}
// The index lies within the adjacency table and its slot is in use.
inline bool adj_is_valid(adj_index_t ai) {
  if (ai >= adj_slots.n_slots.load(std::memory_order_acquire)) return false;
  ip_adjacency_t *adj = adj_slot_ptr(ai);
  return adj && adj->in_use.load(std::memory_order_acquire);
}
// The record of a valid index (null otherwise).
inline ip_adjacency_t *adj_get(adj_index_t ai) {
  return adj_is_valid(ai) ? adj_slot_ptr(ai) : nullptr;
}
u32 adj_get_lock_count(adj_index_t ai);
u32 adj_n_live(void);

vnet_link_t fib_proto_to_link(fib_protocol_t proto);

// Neighbour resolution (main thread, barrier): every IPv4 adjacency towards
// nh on sw_if_index gets the Ethernet header for mac (complete), or goes
// back to incomplete when mac is null.
void adj_nbr_update_rewrite(u32 sw_if_index, const ip4_address_t *nh, const u8 *mac);
// Where a new IPv4 adjacency looks for its neighbour's MAC, to be complete at
// once when the neighbour is already known: the neighbour table, which sits
// above the adjacencies, registers its lookup at init (main thread, before
// any adjacency is made). Without one, adjacencies start incomplete.
using adj_nbr_mac_lookup_fn_t = const u8 *(*)(u32 sw_if_index, const ip4_address_t *nh);
void adj_nbr_set_mac_lookup(adj_nbr_mac_lookup_fn_t fn);
// The interface is going away: its adjacencies become incomplete and are
// never completed again; their holders still own their locks.
void adj_interface_removed(u32 sw_if_index);
bool adj_is_dead(adj_index_t ai);

// (adj_index_t ai): one line of `show adj`
format_function_t format_ip_adjacency;
// (u32 link type)
format_function_t format_vnet_link;

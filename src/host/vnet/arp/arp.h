// ARP and the IPv4 neighbour table: static neighbours (`set ip neighbor`),
// neighbours learned by arp-input, and the ARP requests that resolve them.
//
// The table and everything it drives (adjacency rewrites, neighbour /32
// routes) change on the main thread under the barrier. Packet threads hand
// what they learn to the main thread through a bounded queue that the main
// loop applies.
#pragma once

#include <vector>

#include "host/infra/error.h"
#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vlib/main.h"
#include "host/vlib/node.h"
#include "host/vnet/ip4/ip4_packet.h"

#define ETHERNET_ARP_HARDWARE_TYPE_ethernet 1
#define ETHERNET_ARP_OPCODE_request 1
#define ETHERNET_ARP_OPCODE_reply 2

struct __attribute__((packed)) ethernet_arp_ip4_over_ethernet_address_t {
  u8 mac[6];
  ip4_address_t ip4;
};
static_assert(sizeof(ethernet_arp_ip4_over_ethernet_address_t) == 10);

struct __attribute__((packed)) ethernet_arp_header_t {
  u16 l2_type;  // network order: 1 Ethernet
  u16 l3_type;  // network order: 0x0800
  u8 n_l2_address_bytes;
  u8 n_l3_address_bytes;
  u16 opcode;                                                     // network order
  ethernet_arp_ip4_over_ethernet_address_t ip4_over_ethernet[2];  // sender, target
};
static_assert(sizeof(ethernet_arp_header_t) == 28);

#define IP_NEIGHBOR_FLAG_STATIC (1 << 0)
#define IP_NEIGHBOR_FLAG_DYNAMIC (1 << 1)

// At most this many learned neighbours; static ones are not limited.
#define IP4_NEIGHBOR_DYNAMIC_LIMIT 50000
// Learned entries waiting for the main thread; beyond it learning is dropped.
#define IP4_NEIGHBOR_LEARN_QUEUE_SIZE 1024
// An unresolved neighbour is asked for at most once per this many seconds per thread.
#define IP4_ARP_REQUEST_INTERVAL 1.0

// Packets held per unresolved neighbour, sent when its MAC is learned.
#define IP4_ARP_HOLD_PER_NEIGHBOR 3
// Held packets of all neighbours together; beyond it packets are dropped.
#define IP4_ARP_HOLD_MAX 4096
// Held packets still unresolved after this many seconds are dropped.
#define IP4_ARP_HOLD_TIMEOUT 3.0

// A learned neighbour is trusted for this long after it was last confirmed
// (reachable), then used as it is for a while (stale), then asked for again:
// first at its MAC, then by broadcast so that a new MAC behind the address
// (a failover) answers; unanswered, it is forgotten.
#define IP4_NEIGHBOR_REACHABLE_TIME 30.0
#define IP4_NEIGHBOR_STALE_TIME 5.0
#define IP4_NEIGHBOR_PROBE_INTERVAL 1.0
#define IP4_NEIGHBOR_UNICAST_PROBES 3
#define IP4_NEIGHBOR_BROADCAST_PROBES 3

enum ip4_neighbor_state_t : u8 {
  IP4_NEIGHBOR_STATE_REACHABLE = 0,
  IP4_NEIGHBOR_STATE_STALE,
  IP4_NEIGHBOR_STATE_PROBE,
};

struct ip4_neighbor_t {
  u32 sw_if_index;
  ip4_address_t ip4;
  u8 mac[6];
  u8 flags;  // IP_NEIGHBOR_FLAG_*
  u8 state;  // ip4_neighbor_state_t; static neighbours stay reachable
  u8 n_probes;
  f64 time_last_updated;
  f64 time_confirmed;   // the last time it answered or announced itself
  f64 time_last_probe;
};

// Adds or updates a neighbour (main thread; takes the barrier). A learned
// entry never replaces a static one. Errors: unknown interface, a group MAC.
clib_error_t *ip4_neighbor_add(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *a,
                               const u8 *mac, bool is_static);
clib_error_t *ip4_neighbor_del(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *a);
// Main thread: the neighbour, or null.
const ip4_neighbor_t *ip4_neighbor_find(u32 sw_if_index, const ip4_address_t *a);
// Every neighbour, ordered by interface then address.
std::vector<ip4_neighbor_t> ip4_neighbor_entries(void);
// Forgets every neighbour of an interface (main thread, barrier).
void ip4_neighbor_interface_removed(u32 sw_if_index);

// Any thread: queues a learned binding for the main thread. update_only:
// refresh an existing entry only (gratuitous ARP). False when the queue is full.
bool ip4_neighbor_learn(u32 sw_if_index, const ip4_address_t *a, const u8 *mac, bool update_only);
// Main thread: applies the queued bindings (under the barrier). The main loop
// calls it every iteration; tests may call it directly. Returns how many were applied.
u32 ip4_neighbor_apply_learned(vlib_main_t *vm);
u64 ip4_neighbor_learn_dropped(void);

// Rate limit of ARP requests, per calling thread: true when a request for
// (sw_if_index, a) may go out now (and records it).
bool ip4_arp_request_allowed(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *a);
// Builds a broadcast ARP request for `target` out of sw_if_index, asking from
// `src`, in a new buffer (metadata set for interface-output). Returns the
// buffer index, or ~0 when no buffer is left or the interface is unknown.
u32 ip4_arp_build_request(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *src,
                          const ip4_address_t *target);

// Main thread: asks for the neighbour of an adjacency now, if it is not
// known yet (throttled like ip4-arp's requests). True when a request went out.
bool ip4_arp_resolve_adjacency(vlib_main_t *vm, u32 adj_index);

// Any thread: keeps a packet whose next hop (sw_if_index, nh) is unresolved,
// to be sent through the neighbour's adjacency once its MAC is learned.
// False (the caller still owns the buffer) when the neighbour already holds
// IP4_ARP_HOLD_PER_NEIGHBOR packets or the table is full.
bool ip4_arp_hold(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *nh, u32 bi);
// Packets held now, of every neighbour.
u32 ip4_arp_n_held(void);
// Main thread: drops held packets older than IP4_ARP_HOLD_TIMEOUT and moves
// neighbours through their states; the main loop runs it. Returns the number
// of packets dropped.
u32 ip4_arp_timers(vlib_main_t *vm);

// Sizes the per-thread request throttle and hooks learning into the main
// loop; ip4_lookup_init calls it.
void ip4_arp_init(vlib_main_t *vm);

// (ethernet_arp_header_t *a, u32 max_bytes): "request, type ethernet/IP4, address size 6/4"
// and the sender / target pairs.
format_function_t format_ethernet_arp_header;

extern vlib_node_registration_t arp_input_node;
extern vlib_node_registration_t ip4_arp_node;

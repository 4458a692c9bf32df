// Forwarding tables: one IPv4 and one IPv6 default table (table id 0),
// longest-prefix match for IPv4, and the routes that fill it: interface
// addresses (local and connected), learned or static neighbours, and static
// routes through a next hop.
//
// Tables change only on the main thread with the workers stopped at the
// barrier (CLI, neighbour learning); packet nodes read them without locks.
#pragma once

#include <string>

#include "host/infra/error.h"
#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vnet/ip4/ip4_packet.h"

enum fib_protocol_t : u8 {
  FIB_PROTOCOL_IP4 = 0,
  FIB_PROTOCOL_IP6 = 1,
  FIB_PROTOCOL_MPLS = 2,
};
#define FIB_PROTOCOL_MAX (FIB_PROTOCOL_MPLS + 1)
#define FIB_INDEX_INVALID (~0u)

struct fib_prefix_t {
  u16 fp_len;
  fib_protocol_t fp_proto;
  u8 fp_pad;
  ip46_address_t fp_addr;
};

// FIB index of a table by protocol and table id; ~0 when there is none.
// Table 0 of IPv4 and of IPv6 always exists (FIB index 0 of its protocol).
u32 fib_table_find(fib_protocol_t proto, u32 table_id);
u32 fib_table_get_table_id(fib_protocol_t proto, u32 fib_index);
// The IPv4 FIB an interface is bound to (the default table unless set).
u32 ip4_fib_table_get_index_for_sw_if_index(u32 sw_if_index);
u32 ip6_fib_table_get_index_for_sw_if_index(u32 sw_if_index);
bool ip4_fib_index_is_valid(u32 fib_index);

// What an IPv4 destination resolves to.
enum ip4_fib_result_type_t : u8 {
  IP4_FIB_RESULT_DROP = 0,  // no usable route
  IP4_FIB_RESULT_LOCAL,     // an address of this host
  IP4_FIB_RESULT_GLEAN,     // on a connected subnet, neighbour not known yet
  IP4_FIB_RESULT_ADJ,       // through a neighbour adjacency
};

struct ip4_fib_result_t {
  ip4_fib_result_type_t type;
  u32 sw_if_index;  // LOCAL: owning interface; GLEAN / ADJ: output interface
  u32 adj_index;    // ADJ only
};

// Longest-prefix match; null when no route covers the destination.
const ip4_fib_result_t *ip4_fib_lookup(u32 fib_index, const ip4_address_t *dst);

// How the host itself would send to a destination, for a sender that holds
// the answer (a tunnel towards a remote endpoint): the longest prefix whose
// output interface is admin up, the neighbour to resolve and its interface.
// A prefix through an interface that is down is passed over for a shorter
// one. Main thread.
struct ip4_fib_forwarding_t {
  ip4_fib_result_type_t type;  // DROP when no usable route
  u32 sw_if_index;             // output interface (GLEAN / ADJ)
  ip4_address_t nh;            // the neighbour: the destination when on-link, else the next hop
  u32 adj_index;               // ADJ: the route's neighbour adjacency
};
ip4_fib_forwarding_t ip4_fib_forwarding(u32 fib_index, const ip4_address_t *dst);

// Called on the main thread, with the workers stopped, after the forwarding
// towards the addresses of PREFIX/LEN may have changed: a route added,
// replaced or deleted, a neighbour's MAC changed, an interface going up or
// down (0.0.0.0/0: anything may have changed). A callback may read the FIB
// and create or release adjacencies; it must not change routes.
typedef void(ip4_fib_change_callback_t)(u32 fib_index, const ip4_address_t *prefix, u32 len);
void ip4_fib_change_callback_add(ip4_fib_change_callback_t *cb);
void ip4_fib_change_callback_remove(ip4_fib_change_callback_t *cb);
// Runs the callbacks (also used by the neighbour table on a MAC change).
void ip4_fib_notify_change(u32 fib_index, const ip4_address_t *prefix, u32 len);

// Sources of a route, highest priority first: the active path of a prefix
// is the one of its best source.
enum fib_source_t : u8 {
  FIB_SOURCE_INTERFACE_LOCAL = 0,  // receive: an interface address /32
  FIB_SOURCE_INTERFACE,            // connected subnet of an interface address
  FIB_SOURCE_CLI,                  // ip route add
  FIB_SOURCE_ADJ,                  // a resolved neighbour /32
  FIB_SOURCE_N,
};

// Interface address routes (main thread, barrier).
void ip4_fib_interface_address_add(u32 fib_index, u32 sw_if_index, const ip4_address_t *a, u32 len);
void ip4_fib_interface_address_del(u32 fib_index, u32 sw_if_index, const ip4_address_t *a, u32 len);
// Neighbour /32 through an adjacency (the route takes its own lock).
void ip4_fib_neighbor_add(u32 fib_index, u32 sw_if_index, const ip4_address_t *a, u32 adj_index);
void ip4_fib_neighbor_del(u32 fib_index, u32 sw_if_index, const ip4_address_t *a);

// Static route PREFIX/LEN via NH [on SW_IF_INDEX]. Without an interface
// (~0) the next hop must lie on a connected subnet or be a known neighbour,
// whose interface is taken. Returns an error for an unreachable next hop.
clib_error_t *ip4_fib_route_add(u32 fib_index, const ip4_address_t *prefix, u32 len,
                                const ip4_address_t *nh, u32 sw_if_index);
clib_error_t *ip4_fib_route_del(u32 fib_index, const ip4_address_t *prefix, u32 len,
                                const ip4_address_t *nh, u32 sw_if_index);

// Removes every route that leads through an interface (it is going away).
void ip4_fib_interface_removed(u32 sw_if_index);

// Number of prefixes of a table (for tests and `show ip fib summary`).
u32 ip4_fib_n_entries(u32 fib_index);
// The text of `show ip fib` for one table.
std::string ip4_fib_format_table(u32 fib_index);

// (u32 fib_source_t)
format_function_t format_fib_source;
// (u32 fib_protocol_t)
format_function_t format_fib_protocol;

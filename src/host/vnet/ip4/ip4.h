// IPv4: the IP protocol table, per-interface addresses and FIB binding,
// local delivery by protocol, and the IPv4 graph nodes:
//
//   ethernet-input -> ip4-input -> ip4-lookup -> ip4-local -> (registered protocol node)
//                                             -> ip4-rewrite -> interface's L3 output node
//                                             -> ip4-arp (neighbour unknown: ARP request, drop)
//   ip4-frag (fragments to vnet_buffer (b)->ip_frag.mtu) -> ip4-rewrite | ip4-lookup
//   ip4-local -> ip4-icmp-input (echo requests answered) -> ip4-lookup
//   ip4-local -> ip4-local-reassembly (fragments for this host) -> ip4-local (whole datagram)
//
// Tables change on the main thread under the barrier; packet nodes read them
// without locks.
#pragma once

#include <vector>

#include "host/infra/error.h"
#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vlib/init.h"
#include "host/vlib/main.h"
#include "host/vlib/node.h"
#include "host/vnet/ip4/ip4_packet.h"

// ---------------------------------------------------------------------------
// The IP protocol table: one writable entry per protocol number, so that
// others (a plug-in) can give a protocol its header formatter and its
// packet-generator edit parser.

struct ip_protocol_info_t {
  const char *name;
  u32 protocol;
  // (u8 *header, u32 max_header_bytes): the header that follows IPv4
  format_function_t *format_header;
  // (pg_stream_t *s): the packet-generator edit parser of the header
  unformat_function_t *unformat_pg_edit;
};

struct ip_main_t {
  ip_protocol_info_t protocol_infos[256];
};

extern ip_main_t ip_main;

// The entry of protocol 0..255 (named or not), null above 255.
ip_protocol_info_t *ip_get_protocol_info(ip_main_t *im, u32 protocol);
// By exact name ("tcp", "gre", ...), null when unknown.
ip_protocol_info_t *ip_get_protocol_info_by_name(ip_main_t *im, const char *name);

// ---------------------------------------------------------------------------
// Per-interface IPv4 state.

struct ip4_interface_address_t {
  ip4_address_t address;
  u8 address_length;
};

struct ip4_main_t {
  // By sw_if_index; interfaces beyond the vectors have none / table 0.
  std::vector<u32> fib_index_by_sw_if_index;
  std::vector<std::vector<ip4_interface_address_t>> addresses_by_sw_if_index;
  // ip4-local next slot by IP protocol; 0 (drop) when nothing is registered.
  u32 local_next_by_ip_protocol[256];
  // TTL of packets this host originates.
  u8 host_config_ttl;
};

extern ip4_main_t ip4_main;

// Sends IPv4 packets of `protocol` addressed to this host to node_index
// (current data at the IPv4 header). Re-registering replaces the node.
// Main thread (init, or under the barrier).
void ip4_register_protocol(u32 protocol, u32 node_index);
void ip4_unregister_protocol(u32 protocol);

// Adds or removes an interface address with its local /32 and connected
// routes (main thread; takes the barrier). Refuses a subnet that another
// interface of the same table already has, a second address in a subnet the
// interface already has, and network-less addresses (0.0.0.0, multicast,
// 255.255.255.255).
clib_error_t *ip4_add_del_interface_address(vlib_main_t *vm, u32 sw_if_index,
                                            const ip4_address_t *address, u32 address_length,
                                            int is_del);
// The interface's first address (and its record), or null.
const ip4_address_t *ip4_interface_first_address(ip4_main_t *im, u32 sw_if_index,
                                                 ip4_interface_address_t **result_ia);
// The interface's address on the subnet of dst; else its first address; else null.
const ip4_address_t *ip4_interface_address_matching_destination(u32 sw_if_index,
                                                                const ip4_address_t *dst);
// True when a is one of the interface's addresses.
bool ip4_interface_has_address(u32 sw_if_index, const ip4_address_t *a);
// True when a lies on one of the interface's connected subnets.
bool ip4_interface_address_on_subnet(u32 sw_if_index, const ip4_address_t *a);
always_inline bool ip4_interface_is_enabled(u32 sw_if_index) {
  return sw_if_index < ip4_main.addresses_by_sw_if_index.size() &&
         !ip4_main.addresses_by_sw_if_index[sw_if_index].empty();
}

// Init functions (request them with vlib_call_init_function).
clib_error_t *ip_main_init(vlib_main_t *vm);
clib_error_t *ip4_lookup_init(vlib_main_t *vm);
clib_error_t *ip6_lookup_init(vlib_main_t *vm);

// ---------------------------------------------------------------------------
// Reassembly of IPv4 fragments addressed to this host. Each thread keeps
// its own table of datagrams being reassembled (keyed by source,
// destination, identification, protocol and FIB), so fragments of one
// datagram must arrive on one thread: device queues hash fragments on their
// addresses only, and the packet generator and AF_PACKET receive on one.
// A reassembled datagram is one chain whose first segment holds its IPv4
// header and the IP4_REASS_HEAD_BYTES after it (all of them when shorter).

struct ip4_reass_config_t {
  u32 max_entries;    // datagrams being reassembled, per thread
  u32 max_fragments;  // fragments held per datagram
  u32 timeout_ms;     // from a datagram's first fragment
};
#define IP4_REASS_HEAD_BYTES 128u
#define IP4_REASS_MAX_ENTRIES_LIMIT 8192
#define IP4_REASS_MAX_FRAGMENTS_LIMIT 64
#define IP4_REASS_TIMEOUT_MS_LIMIT 60000

// Defaults: 256 entries, 16 fragments, 2000 ms.
const ip4_reass_config_t *ip4_reass_get_config(void);
// Sets the limits (each within 1..its limit above) and drops every
// datagram in reassembly, counted as cleared. Main thread; takes the barrier.
clib_error_t *ip4_reass_set_config(vlib_main_t *vm, const ip4_reass_config_t *c);
// Drops every datagram in reassembly on every thread, counted as cleared.
void ip4_reass_clear(vlib_main_t *vm);

// ---------------------------------------------------------------------------
// Fragmentation parameters (vnet_buffer (b)->ip_frag): next_index is one of
// these, the next node of ip4-frag that receives the fragments.

enum ip_frag_next_t : u8 {
  IP_FRAG_NEXT_DROP = 0,
  IP_FRAG_NEXT_IP_REWRITE,
  IP_FRAG_NEXT_IP4_LOOKUP,
  IP_FRAG_N_NEXT,
};
#define IP4_FRAG_NEXT_DROP IP_FRAG_NEXT_DROP
#define IP4_FRAG_NEXT_IP4_REWRITE IP_FRAG_NEXT_IP_REWRITE
#define IP4_FRAG_NEXT_IP4_LOOKUP IP_FRAG_NEXT_IP4_LOOKUP

// mtu 0: no limit (the packet passes unchanged); ip4-rewrite still checks
// the output interface's MTU and fragments there when needed.
void ip_frag_set_vnet_buffer(vlib_buffer_t *b, u16 mtu, u8 next_index, u8 flags);

// ---------------------------------------------------------------------------
// Nodes and their counters (index = the node's error code).

#define foreach_ip4_input_error                               \
  _(NONE, "valid ip4 packets")                                \
  _(TOO_SHORT, "ip4 packet shorter than its header")          \
  _(BAD_VERSION, "ip4 version != 4")                          \
  _(BAD_HEADER_LENGTH, "ip4 header length < 20 bytes")        \
  _(HEADER_TRUNCATED, "ip4 header longer than the buffer")    \
  _(BAD_CHECKSUM, "ip4 bad header checksum")                  \
  _(BAD_LENGTH, "ip4 total length < header length")           \
  _(LENGTH_BEYOND_BUFFER, "ip4 total length > packet length") \
  _(TIME_EXPIRED, "ip4 ttl is zero")                          \
  _(NOT_ENABLED, "ip4 not enabled on the receive interface")

#define foreach_ip4_lookup_error             \
  _(NONE, "no error")                        \
  _(NO_ROUTE, "ip4 destination lookup miss") \
  _(TRUNCATED, "ip4 header truncated")       \
  _(INVALID_FIB, "ip4 invalid fib index")    \
  _(DROP_ROUTE, "ip4 route to drop")

#define foreach_ip4_local_error \
  _(NONE, "no error")           \
  _(UNKNOWN_PROTOCOL, "unknown ip protocol")

// Every fragment that does not become part of a delivered datagram is
// counted under exactly one of these.
#define foreach_ip4_reass_error                                                   \
  _(NONE, "no error")                                                             \
  _(REASSEMBLED, "ip4 datagrams reassembled")                                     \
  _(MALFORMED, "ip4 fragment empty, or not a multiple of 8 bytes before the end") \
  _(DUPLICATE, "ip4 duplicate fragment")                                          \
  _(OVERLAP, "ip4 fragments overlap or disagree on the end (datagram dropped)")   \
  _(OVERSIZE, "ip4 reassembled datagram longer than 65535 bytes")                 \
  _(TOO_MANY_FRAGMENTS, "ip4 datagram with too many fragments")                   \
  _(TIMEOUT, "ip4 reassembly timed out")                                          \
  _(TABLE_FULL, "ip4 reassembly table full (oldest datagram dropped)")            \
  _(NO_BUFFERS, "no buffers to copy a shared fragment")                           \
  _(CLEARED, "ip4 reassembly cleared or reconfigured")

#define foreach_ip4_icmp_error                          \
  _(NONE, "no error")                                   \
  _(ECHO_REPLIES_SENT, "echo replies sent")             \
  _(TRUNCATED, "icmp message truncated")                \
  _(BAD_CHECKSUM, "icmp bad checksum")                  \
  _(NOT_UNICAST, "echo request to a broadcast address") \
  _(UNHANDLED_TYPE, "icmp type not handled")

#define foreach_ip4_rewrite_error                       \
  _(NONE, "no error")                                   \
  _(INVALID_ADJACENCY, "invalid adjacency")             \
  _(DEAD_ADJACENCY, "adjacency of a deleted interface") \
  _(TTL_EXPIRED, "ip4 ttl <= 1")                        \
  _(TRUNCATED, "ip4 header truncated")                  \
  _(NO_HEADROOM, "no room for the link header")

#define foreach_ip4_frag_error                            \
  _(NONE, "packet fragmented")                            \
  _(FRAGMENTS_SENT, "fragments sent")                     \
  _(DONT_FRAGMENT_SET, "fragmentation needed and DF set") \
  _(MTU_TOO_SMALL, "mtu too small to fragment")           \
  _(MALFORMED, "malformed ip4 packet")                    \
  _(INVALID_NEXT, "invalid fragmentation next node")      \
  _(NO_BUFFERS, "no buffers for fragments")

#define foreach_ip4_arp_error                               \
  _(NONE, "no error")                                       \
  _(PENDING, "address resolution pending (packet dropped)") \
  _(REQUESTS_SENT, "ARP requests sent")                     \
  _(REQUESTS_THROTTLED, "ARP requests throttled")           \
  _(NO_SOURCE_ADDRESS, "no source address for ARP request") \
  _(INTERFACE_GONE, "ARP for a deleted interface")          \
  _(NO_BUFFERS, "no buffers for ARP requests")                     \
  _(HELD, "packets held for address resolution")                    \
  _(HELD_SENT, "held packets sent after address resolution")        \
  _(HELD_EXPIRED, "held packets dropped: address resolution timed out") \
  _(PROBES_SENT, "ARP probes sent to stale neighbours")

#define foreach_arp_input_error                                      \
  _(NONE, "no error")                                                \
  _(REPLIES_SENT, "ARP replies sent")                                \
  _(REPLIES_RECEIVED, "ARP replies received")                        \
  _(REQUESTS_RECEIVED, "ARP requests received (not for us)")         \
  _(TRUNCATED, "ARP packet truncated")                               \
  _(UNSUPPORTED, "ARP hardware / protocol type not Ethernet / IPv4") \
  _(BAD_OPCODE, "ARP opcode not request or reply")                   \
  _(NOT_ENABLED, "ARP on an interface without IPv4 address")         \
  _(BAD_SENDER_MAC, "ARP sender MAC is a group or our own address")  \
  _(NOT_ON_SUBNET, "ARP sender not on a connected subnet")           \
  _(LEARN_QUEUE_FULL, "ARP learning queue full")                     \
  _(NO_HEADROOM, "no room for the reply's Ethernet header")

#define _(f, s) IP4_INPUT_ERROR_##f,
enum ip4_input_error_t { foreach_ip4_input_error IP4_INPUT_N_ERROR };
#undef _
#define _(f, s) IP4_LOOKUP_ERROR_##f,
enum ip4_lookup_error_t { foreach_ip4_lookup_error IP4_LOOKUP_N_ERROR };
#undef _
#define _(f, s) IP4_LOCAL_ERROR_##f,
enum ip4_local_error_t { foreach_ip4_local_error IP4_LOCAL_N_ERROR };
#undef _
#define _(f, s) IP4_REASS_ERROR_##f,
enum ip4_reass_error_t : u16 { foreach_ip4_reass_error IP4_REASS_N_ERROR };
#undef _
#define _(f, s) IP4_ICMP_ERROR_##f,
enum ip4_icmp_error_t { foreach_ip4_icmp_error IP4_ICMP_N_ERROR };
#undef _
#define _(f, s) IP4_REWRITE_ERROR_##f,
enum ip4_rewrite_error_t { foreach_ip4_rewrite_error IP4_REWRITE_N_ERROR };
#undef _
#define _(f, s) IP4_FRAG_ERROR_##f,
enum ip4_frag_error_t { foreach_ip4_frag_error IP4_FRAG_N_ERROR };
#undef _
#define _(f, s) IP4_ARP_ERROR_##f,
enum ip4_arp_error_t { foreach_ip4_arp_error IP4_ARP_N_ERROR };
#undef _
#define _(f, s) ARP_INPUT_ERROR_##f,
enum arp_input_error_t { foreach_arp_input_error ARP_INPUT_N_ERROR };
#undef _

extern vlib_node_registration_t ip4_input_node;
extern vlib_node_registration_t ip4_lookup_node;
extern vlib_node_registration_t ip4_local_node;
extern vlib_node_registration_t ip4_local_reassembly_node;
extern vlib_node_registration_t ip4_reassembly_expire_node;
extern vlib_node_registration_t ip4_icmp_input_node;
extern vlib_node_registration_t ip4_rewrite_node;
extern vlib_node_registration_t ip4_frag_node;

// Trace record shared by the IPv4 nodes: the node's decision and the first
// bytes of the packet from its IPv4 header.
struct ip4_trace_t {
  u32 fib_index;
  u32 adj_index;
  u32 next_index;
  u16 n_packet_bytes;
  u8 packet_data[62];
};
format_function_t format_ip4_trace;
void ip4_add_trace(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b, u32 fib_index,
                   u32 adj_index, u32 next_index);

// IPv4 state: the IP protocol table, interface addresses and their routes,
// protocol registration for local delivery, the init functions, the shared
// trace record, and `set interface ip address` / `show interface address`.
#include "host/vnet/ip4/ip4.h"

#include <strings.h>

#include "host/infra/vec.h"
#include "host/vlib/cli.h"
#include "host/vlib/threads.h"
#include "host/vlib/trace.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/arp/arp.h"
#include "host/vnet/buffer.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4_priv.h"

// Zero-initialised process-wide state used throughout: ip_main holds the protocol table, ip4_main
// the per-interface vectors, the local delivery slots and the host TTL. Configuration code writes
// it, while packet threads read it without locks, so a change made after startup needs the workers
// stopped.
ip_main_t ip_main;
ip4_main_t ip4_main;

// X-macro list expanded by ip_main_init. The first value is used directly as an array index, so it
// must stay below 256. Numbers left out, such as 5, get no name here, and a lookup by name passes
// over an entry whose name is null.
#define foreach_ip_protocol_name    \
  _(0, "HOPOPT")                    \
  _(1, "ICMP")                      \
  _(2, "IGMP")                      \
  _(3, "GGP")                       \
  _(4, "IP_IN_IP")                  \
  _(6, "TCP")                       \
  _(8, "EGP")                       \
  _(9, "IGP")                       \
  _(17, "UDP")                      \
  _(41, "IPV6")                     \
  _(43, "IPV6_ROUTE")               \
  _(44, "IPV6_FRAGMENTATION")       \
  _(46, "RSVP")                     \
  _(47, "GRE")                      \
  _(50, "IPSEC_ESP")                \
  _(51, "IPSEC_AH")                 \
  _(58, "ICMP6")                    \
  _(59, "IPV6_NONXT")               \
  _(60, "IPV6_DESTINATION_OPTIONS") \
  _(89, "OSPF")                     \
  _(103, "PIM")                     \
  _(112, "VRRP")                    \
  _(115, "L2TP")                    \
  _(132, "SCTP")                    \
  _(137, "MPLS_IN_IP")              \
  _(255, "RESERVED")

// Null covers numbers above 255, so callers can pass an unchecked value. An entry in range comes
// back even when it has no name.
ip_protocol_info_t *ip_get_protocol_info(ip_main_t *im, u32 protocol) {
  return protocol < ARRAY_LEN(im->protocol_infos) ? &im->protocol_infos[protocol] : nullptr;
}

// Linear scan that ignores case but compares the whole string: "tcp" finds "TCP", while "icmp"
// stops at ICMP and doesn't match ICMP6.
ip_protocol_info_t *ip_get_protocol_info_by_name(ip_main_t *im, const char *name) {
  for (ip_protocol_info_t &pi : im->protocol_infos)
    if (pi.name && strcasecmp(pi.name, name) == 0) return &pi;
  return nullptr;
}

clib_error_t *ip_main_init(vlib_main_t *vm) {
  // Names and numbers only: formatters installed by others stay.
  for (u32 p = 0; p < ARRAY_LEN(ip_main.protocol_infos); p++)
    ip_main.protocol_infos[p].protocol = p;
// Each list entry becomes one assignment, for example protocol_infos[6].name = "TCP". Only the
// name is written, so running this again leaves format_header and unformat_pg_edit as they were.
#define _(n, s) ip_main.protocol_infos[n].name = s;
  foreach_ip_protocol_name
#undef _
      return 0;
}
VLIB_INIT_FUNCTION(ip_main_init);

// Node indices looked up by name in ip4_lookup_init; ~0u means the node wasn't found, or that init
// hasn't run yet.
u32 ip4_rewrite_interface_output_node_index = ~0u;
u32 ip4_rewrite_tunnel_output_node_index = ~0u;

// Brings up the protocol table first and passes its error on, then sets the defaults, FIB table 0,
// ICMP delivery and the output node indices, and ends with ARP init.
clib_error_t *ip4_lookup_init(vlib_main_t *vm) {
  if (clib_error_t *e = vlib_call_init_function(vm, ip_main_init)) return e;
  ip4_main.host_config_ttl = 64;
  // Table 0 exists from the start.
  (void)fib_table_find(FIB_PROTOCOL_IP4, 0);
  ip4_register_protocol(IP_PROTOCOL_ICMP, ip4_icmp_input_node.index);
  // A missing output node isn't an error: the index just keeps ~0u and init carries on.
  if (vlib_node_t *n = vlib_get_node_by_name(vm, "interface-output"))
    ip4_rewrite_interface_output_node_index = n->index;
  if (vlib_node_t *n = vlib_get_node_by_name(vm, "tunnel-output"))
    ip4_rewrite_tunnel_output_node_index = n->index;
  ip4_arp_init(vm);
  return 0;
}
VLIB_INIT_FUNCTION(ip4_lookup_init);

clib_error_t *ip6_lookup_init(vlib_main_t *vm) {
  // Asks for the protocol table just as the IPv4 init does, so neither depends on which of the two
  // runs first.
  if (clib_error_t *e = vlib_call_init_function(vm, ip_main_init)) return e;
  (void)fib_table_find(FIB_PROTOCOL_IP6, 0);
  return 0;
}
VLIB_INIT_FUNCTION(ip6_lookup_init);

// Numbers above 255 are ignored without any report to the caller.
void ip4_register_protocol(u32 protocol, u32 node_index) {
  if (protocol >= ARRAY_LEN(ip4_main.local_next_by_ip_protocol)) return;
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_barrier_guard_t barrier(vm);  // ip4-local reads the table on every thread
  // The table holds a next slot of ip4-local, not a graph node index, so the target is first
  // attached as a next node and the slot that returns is what gets stored.
  u32 slot = (u32)vlib_node_add_next(vm, ip4_local_node.index, node_index);
  ip4_main.local_next_by_ip_protocol[protocol] = slot;
}

void ip4_unregister_protocol(u32 protocol) {
  if (protocol >= ARRAY_LEN(ip4_main.local_next_by_ip_protocol)) return;
  vlib_worker_barrier_guard_t barrier(vlib_get_main());
  // Slot 0 is the drop next. Only the table entry is reset; the next slot added at registration
  // isn't removed here.
  ip4_main.local_next_by_ip_protocol[protocol] = 0;
}

// Stores the parameters in the buffer's metadata for ip4-frag to read later. Nothing is validated
// here, so next_index has to be an ip_frag_next_t value.
void ip_frag_set_vnet_buffer(vlib_buffer_t *b, u16 mtu, u8 next_index, u8 flags) {
  vnet_buffer(b)->ip_frag.mtu = mtu;
  vnet_buffer(b)->ip_frag.next_index = next_index;
  vnet_buffer(b)->ip_frag.flags = flags;
}

// ---------------------------------------------------------------------------
// Interface addresses

static std::vector<ip4_interface_address_t> *addresses_of(u32 sw_if_index) {
  auto &v = ip4_main.addresses_by_sw_if_index;
  return sw_if_index < v.size() ? &v[sw_if_index] : nullptr;
}

static bool same_subnet(const ip4_address_t *a, const ip4_address_t *b, u32 len) {
  u32 mask = ip4_preflen_to_mask_u32((u8)len);
  return (a->as_u32 & mask) == (b->as_u32 & mask);
}

// "First" is the oldest address still configured, since additions append and removals keep the
// order. Both results point into the interface's vector and go stale once its addresses change.
// *result_ia is set to null when there is no address, so it never keeps an old value.
const ip4_address_t *ip4_interface_first_address(ip4_main_t *im, u32 sw_if_index,
                                                 ip4_interface_address_t **result_ia) {
  auto &v = im->addresses_by_sw_if_index;
  if (sw_if_index >= v.size() || v[sw_if_index].empty()) {
    if (result_ia) *result_ia = nullptr;
    return nullptr;
  }
  if (result_ia) *result_ia = &v[sw_if_index][0];
  return &v[sw_if_index][0].address;
}

const ip4_address_t *ip4_interface_address_matching_destination(u32 sw_if_index,
                                                                const ip4_address_t *dst) {
  std::vector<ip4_interface_address_t> *v = addresses_of(sw_if_index);
  if (!v || v->empty()) return nullptr;
  // At most one entry can match, because ip4_add_del_interface_address refuses overlapping subnets
  // on one interface; the order of the scan therefore doesn't affect the answer.
  for (const ip4_interface_address_t &ia : *v)
    if (same_subnet(&ia.address, dst, ia.address_length)) return &ia.address;
  // No connected subnet covers dst, so the oldest address stands in.
  return &(*v)[0].address;
}

// Compares all 32 bits and ignores the prefix length, unlike ip4_interface_address_on_subnet,
// which accepts any address under the same prefix.
bool ip4_interface_has_address(u32 sw_if_index, const ip4_address_t *a) {
  std::vector<ip4_interface_address_t> *v = addresses_of(sw_if_index);
  if (!v) return false;
  for (const ip4_interface_address_t &ia : *v)
    if (ia.address.as_u32 == a->as_u32) return true;
  return false;
}

bool ip4_interface_address_on_subnet(u32 sw_if_index, const ip4_address_t *a) {
  std::vector<ip4_interface_address_t> *v = addresses_of(sw_if_index);
  if (!v) return false;
  for (const ip4_interface_address_t &ia : *v)
    if (same_subnet(&ia.address, a, ia.address_length)) return true;
  return false;
}

// Validates, then either removes an exact match or runs every conflict check before touching the
// address list or the routes. A refused request therefore leaves both as they were.
clib_error_t *ip4_add_del_interface_address(vlib_main_t *vm, u32 sw_if_index,
                                            const ip4_address_t *address, u32 address_length,
                                            int is_del) {
  vnet_main_t *vnm = vnet_get_main();
  if (!vnet_sw_interface_is_valid(vnm, sw_if_index) || sw_if_index == 0)
    return clib_error_return(0, "unknown interface %u", sw_if_index);
  // Must come before the casts to u8 below: a length of 280 would otherwise be cut to 24 and
  // accepted.
  if (address_length > 32)
    return clib_error_return(0, "prefix length %u out of range", address_length);
  // Packet threads read these tables: they change only with the workers stopped.
  vlib_worker_barrier_guard_t barrier(vm);
  // Both vectors grow before the reference is taken, because growing the outer vector could move
  // its elements and leave `mine` dangling.
  vec_validate_init_empty(ip4_main.addresses_by_sw_if_index, sw_if_index, {});
  vec_validate_init_empty(ip4_main.fib_index_by_sw_if_index, sw_if_index, 0u);
  std::vector<ip4_interface_address_t> &mine = ip4_main.addresses_by_sw_if_index[sw_if_index];
  u32 fib_index = ip4_main.fib_index_by_sw_if_index[sw_if_index];

  if (is_del) {
    for (size_t i = 0; i < mine.size(); i++) {
      if (mine[i].address.as_u32 != address->as_u32 || mine[i].address_length != address_length)
        continue;
      // Routes are withdrawn while the address is still listed, and the return right after erase
      // matters because the loop's index and size no longer fit the shifted vector.
      ip4_fib_interface_address_del(fib_index, sw_if_index, address, address_length);
      mine.erase(mine.begin() + (ssize_t)i);
      return 0;
    }
    return clib_error_return(0, "%U not configured on %U", format_ip4_address_and_length, address,
                             address_length, format_vnet_sw_if_index_name, vnm, sw_if_index);
  }

  if (address->as_u32 == 0 || address->as_u32 == 0xffffffffu || ip4_address_is_multicast(address))
    return clib_error_return(0, "%U is not a host address", format_ip4_address, address);
  for (const ip4_interface_address_t &ia : mine) {
    // Adding the same address and length again succeeds and changes nothing. This test has to
    // precede the overlap test, which an identical entry would also trip.
    if (ia.address.as_u32 == address->as_u32 && ia.address_length == address_length) return 0;
    if (same_subnet(&ia.address, address, clib_min(ia.address_length, (u8)address_length)))
      return clib_error_return(0, "%U overlaps %U already on %U", format_ip4_address_and_length,
                               address, address_length, format_ip4_address_and_length, &ia.address,
                               (u32)ia.address_length, format_vnet_sw_if_index_name, vnm,
                               sw_if_index);
  }
  auto &all = ip4_main.addresses_by_sw_if_index;
  for (u32 other = 0; other < all.size(); other++) {
    // Only interfaces bound to the same FIB table compete, so the same subnet may be used again in
    // another table.
    if (other == sw_if_index || ip4_fib_table_get_index_for_sw_if_index(other) != fib_index)
      continue;
    for (const ip4_interface_address_t &ia : all[other])
      if (same_subnet(&ia.address, address, clib_min(ia.address_length, (u8)address_length)))
        return clib_error_return(0, "%U conflicts with %U on %U", format_ip4_address_and_length,
                                 address, address_length, format_ip4_address_and_length,
                                 &ia.address, (u32)ia.address_length, format_vnet_sw_if_index_name,
                                 vnm, other);
  }
  mine.push_back({*address, (u8)address_length});
  ip4_fib_interface_address_add(fib_index, sw_if_index, address, address_length);
  return 0;
}

// Forgets everything IPv4 knew about an interface that goes away.
static clib_error_t *ip4_sw_interface_add_del(vnet_main_t *vnm, u32 sw_if_index, u32 is_add) {
  vec_validate_init_empty(ip4_main.addresses_by_sw_if_index, sw_if_index, {});
  vec_validate_init_empty(ip4_main.fib_index_by_sw_if_index, sw_if_index, 0u);
  if (is_add) return 0;
  // Read before the binding is reset below, since the routes must be withdrawn from the table they
  // were added to.
  u32 fib_index = ip4_main.fib_index_by_sw_if_index[sw_if_index];
  for (const ip4_interface_address_t &ia : ip4_main.addresses_by_sw_if_index[sw_if_index])
    ip4_fib_interface_address_del(fib_index, sw_if_index, &ia.address, ia.address_length);
  // Cleared only after the loop, which passes pointers into this list. Emptying the list and
  // resetting the table means a later interface with the same index doesn't inherit old state.
  ip4_main.addresses_by_sw_if_index[sw_if_index].clear();
  ip4_main.fib_index_by_sw_if_index[sw_if_index] = 0;
  ip4_fib_interface_removed(sw_if_index);
  ip4_neighbor_interface_removed(sw_if_index);
  adj_interface_removed(sw_if_index);
  return 0;
}
VNET_SW_INTERFACE_ADD_DEL_FUNCTION(ip4_sw_interface_add_del);

// ---------------------------------------------------------------------------
// Trace

void ip4_add_trace(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b, u32 fib_index,
                   u32 adj_index, u32 next_index) {
  ip4_trace_t *t = (ip4_trace_t *)vlib_add_trace(vm, node, b, sizeof(*t));
  t->fib_index = fib_index;
  t->adj_index = adj_index;
  t->next_index = next_index;
  u32 n = clib_min((u32)b->current_length, (u32)sizeof(t->packet_data));
  t->n_packet_bytes = (u16)n;
  memcpy(t->packet_data, vlib_buffer_get_current(b), n);
}

std::string format_ip4_trace(std::string s, va_list *args) {
  // The first two arguments are unused but must still be consumed to reach the trace record.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const ip4_trace_t *t = va_arg(*args, const ip4_trace_t *);
  // ~0u marks a value the tracing node didn't have, and that field is left out of the line.
  if (t->fib_index != ~0u) s = format(std::move(s), "fib %u ", t->fib_index);
  if (t->adj_index != ~0u) s = format(std::move(s), "adj %u ", t->adj_index);
  s = format(std::move(s), "next %u\n  ", t->next_index);
  if (t->n_packet_bytes == 0) {
    s += "no data";
    return s;
  }
  return format(std::move(s), "%U", format_ip4_header, t->packet_data, (u32)t->n_packet_bytes);
}

// ---------------------------------------------------------------------------
// CLI

static clib_error_t *set_interface_ip_address_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                         vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  bool is_del = false, all = false, have_address = false;
  u32 sw_if_index = ~0u, len = 0;
  ip4_address_t a = {};
  // Words may come in mixed order, but `all` is accepted only after `del`. Interface and address
  // are each parsed until found once, so a second one falls through to the unknown input error.
  while (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "del"))
      is_del = true;
    else if (sw_if_index == ~0u &&
             unformat(input, "%U", unformat_vnet_sw_interface, vnm, &sw_if_index))
      ;
    else if (!have_address && unformat(input, "%U", unformat_ip4_address_and_length, &a, &len))
      have_address = true;
    else if (is_del && unformat(input, "all"))
      all = true;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  if (sw_if_index == ~0u) return clib_error_return(0, "interface required");
  // `all` takes precedence if an address was given too.
  if (all) {
    // Works on a copy because each removal erases from the live vector, which would upset the
    // iteration and the address pointer passed in.
    std::vector<ip4_interface_address_t> v;
    if (auto *mine = addresses_of(sw_if_index)) v = *mine;
    for (const ip4_interface_address_t &ia : v)
      if (clib_error_t *e =
              ip4_add_del_interface_address(vm, sw_if_index, &ia.address, ia.address_length, 1))
        return e;
    return 0;
  }
  if (!have_address) return clib_error_return(0, "expected A.B.C.D/N");
  return ip4_add_del_interface_address(vm, sw_if_index, &a, len, is_del);
}

VLIB_CLI_COMMAND(set_interface_ip_address_command) = {
    .path = "set interface ip address",
    .short_help = "set interface ip address [del] INTERFACE A.B.C.D/N | [del] INTERFACE all",
    .long_help = nullptr,
    .function = set_interface_ip_address_command_fn,
    .is_mp_safe = 0,
};

static clib_error_t *show_interface_address_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                       vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  // ~0u means no filter, so every interface in use is listed.
  u32 only = ~0u;
  if (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT &&
      !unformat(input, "%U", unformat_vnet_sw_interface, vnm, &only))
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  auto &pool = vnm->interface_main.sw_interfaces;
  for (u32 sw = 0; sw < pool.len(); sw++) {
    // Pool indices can have holes left by deleted interfaces, and those are skipped. An interface
    // without addresses still gets its heading line.
    if (pool.is_free_index(sw) || (only != ~0u && sw != only)) continue;
    std::vector<ip4_interface_address_t> *v = addresses_of(sw);
    vlib_cli_output(vm, "%U (%s):", format_vnet_sw_if_index_name, vnm, sw,
                    vnet_sw_interface_is_admin_up(vnm, sw) ? "up" : "dn");
    if (v)
      for (const ip4_interface_address_t &ia : *v)
        vlib_cli_output(vm, "  L3 %U", format_ip4_address_and_length, &ia.address,
                        (u32)ia.address_length);
  }
  return 0;
}

VLIB_CLI_COMMAND(show_interface_address_command) = {
    .path = "show interface address",
    .short_help = "show interface address [INTERFACE]",
    .long_help = nullptr,
    .function = show_interface_address_command_fn,
    .is_mp_safe = 0,
};

// ---------------------------------------------------------------------------
// Buffer chains

void ip4_buffer_chain_trim(vlib_main_t *vm, vlib_buffer_t *b, u32 n_bytes) {
  if (!(b->flags & VLIB_BUFFER_NEXT_PRESENT)) {
    if (b->current_length > n_bytes) b->current_length = (u16)n_bytes;
    return;
  }
  // Leave shared segments alone: other clones see the same bytes.
  for (vlib_buffer_t *s = b;;) {
    // The whole chain is checked before anything is modified, so one shared segment anywhere
    // leaves the packet entirely untrimmed rather than half changed. Callers can't assume the new
    // length was applied.
    if (s->ref_count > 1) return;
    if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    s = vlib_get_buffer(vm, s->next_buffer);
  }
  u32 left = n_bytes;
  vlib_buffer_t *s = b;
  for (;;) {
    // Clipping to `left` first keeps the unsigned subtraction below from wrapping.
    if (s->current_length > left) s->current_length = (u16)left;
    left -= s->current_length;
    if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    if (left == 0) {
      // The budget is used up, so what follows is released. The next-present flag must go as well,
      // or later walks would follow next_buffer into a freed buffer.
      vlib_buffer_free(vm, &s->next_buffer, 1);
      s->flags &= ~VLIB_BUFFER_NEXT_PRESENT;
      break;
    }
    s = vlib_get_buffer(vm, s->next_buffer);
  }
  if (b->flags & VLIB_BUFFER_NEXT_PRESENT) {
    // `left` is what the chain couldn't fill, so n_bytes - left is the real length. Asking for
    // 1000 bytes of a 600-byte chain leaves 400, and with 100 bytes in the first buffer this gives
    // 500.
    b->total_length_not_including_first_buffer = n_bytes - left - b->current_length;
    b->flags |= VLIB_BUFFER_TOTAL_LENGTH_VALID;
  } else {
    // A packet down to one buffer has nothing beyond it, so the chain length is zeroed and no
    // longer marked valid.
    b->flags &= ~VLIB_BUFFER_TOTAL_LENGTH_VALID;
    b->total_length_not_including_first_buffer = 0;
  }
}

// Adds up n_bytes starting `offset` bytes into the chain's data, one segment at a time. Returns
// false if the chain ends first, and then *sum isn't written. The result is neither folded to 16
// bits nor complemented, which is left to the caller.
bool ip4_buffer_chain_checksum(vlib_main_t *vm, vlib_buffer_t *b, u32 offset, u32 n_bytes,
                               ip_csum_t *sum) {
  ip_csum_t total = 0;
  u32 done = 0;  // bytes summed so far: an odd count shifts the next segment's words
  for (vlib_buffer_t *s = b;;) {
    u32 len = s->current_length;
    if (offset < len && done < n_bytes) {
      u32 n = clib_min(len - offset, n_bytes - done);
      u16 part =
          ip_csum_fold(ip_incremental_checksum(0, (u8 *)vlib_buffer_get_current(s) + offset, n));
      // After an odd number of bytes, this segment's first byte is the second half of a 16-bit
      // word, so its folded sum is byte-swapped before being added. With offset 2 and segments of
      // 5 and 7 bytes, the first gives 3 bytes and the second is swapped.
      if (done & 1) part = (u16)(part << 8 | part >> 8);
      total = ip_csum_with_carry(total, part);
      done += n;
      // The start has been reached, so later segments are read from their first byte.
      offset = 0;
    } else if (offset >= len) {
      // This segment lies wholly before the start: skip it and carry the rest of the offset on.
      offset -= len;
    }
    // Tested before looking for a next segment, so a range ending exactly at the chain's end
    // succeeds, as does n_bytes 0 with a sum of 0.
    if (done == n_bytes) break;
    if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) return false;
    s = vlib_get_buffer(vm, s->next_buffer);
  }
  *sum = total;
  return true;
}

// The IPv4 neighbour table, the queue that carries learned bindings from the
// packet threads to the main thread, ARP request building and throttling,
// and the `set ip neighbor` / `show ip neighbors` commands.
#include "host/vnet/arp/arp.h"

#include <map>
#include <unordered_map>

#include "host/infra/spinlock.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/threads.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_priv.h"

namespace {

// Keeps the MAC address of each IPv4 neighbour per interface and carries changes into forwarding.
// Learned bindings are queued under a spinlock; a main loop hook drains the queue, checks each
// against the current interfaces and passes it to the same add function the command line uses.
// Adding or deleting a neighbour holds the workers while table, /32 route and adjacency change
// together. Request throttling keeps one map per thread and needs no lock, but throttles nothing
// until ip4_arp_init has sized the vector of maps.
struct learn_t {
  u32 sw_if_index;
  ip4_address_t ip4;
  u8 mac[6];
  bool update_only;
};

struct arp_main_t {
  // (sw_if_index, address in host order) -> neighbour; main thread only.
  std::map<std::pair<u32, u32>, ip4_neighbor_t> neighbors;
  // Counts the entries flagged dynamic; static ones do not use up the limit.
  u32 n_dynamic = 0;

  clib_spinlock_t learn_lock = nullptr;
  std::vector<learn_t> learn_queue;  // under learn_lock
  // Lets the main loop hook see an idle queue without taking the lock.
  std::atomic<u32> n_learn_pending{0};
  std::atomic<u64> n_learn_dropped{0};

  // Per thread: (sw_if_index, address) -> time of the last request sent.
  std::vector<std::unordered_map<u64, f64>> last_request;
};

arp_main_t &arp_main() {
  static arp_main_t *am = [] {
    auto *m = new arp_main_t;
    clib_spinlock_init(&m->learn_lock);
    // Room for a full queue up front, so a push under the spinlock does not allocate.
    m->learn_queue.reserve(IP4_NEIGHBOR_LEARN_QUEUE_SIZE);
    return m;
  }();
  return *am;
}

std::pair<u32, u32> key_of(u32 sw_if_index, const ip4_address_t *a) {
  return {sw_if_index, clib_net_to_host_u32(a->as_u32)};
}

void arp_main_loop_hook(vlib_main_t *vm, void *) {
  ip4_neighbor_apply_learned(vm);
}

}  // namespace

// Called once from ip4_lookup_init, before the workers start.
void ip4_arp_init(vlib_main_t *vm) {
  arp_main_t &am = arp_main();
  // Threads index this vector without a lock, so it must not be resized once they run.
  am.last_request.resize(vlib_get_n_threads());
  vlib_main_loop_add_hook(arp_main_loop_hook, nullptr);
}

// The pointer leads into the map and stays good until that neighbour is erased.
const ip4_neighbor_t *ip4_neighbor_find(u32 sw_if_index, const ip4_address_t *a) {
  arp_main_t &am = arp_main();
  auto it = am.neighbors.find(key_of(sw_if_index, a));
  return it == am.neighbors.end() ? nullptr : &it->second;
}

// Creates or refreshes an entry. Null means success, which includes a learned binding ignored in
// favour of a static one.
clib_error_t *ip4_neighbor_add(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *a,
                               const u8 *mac, bool is_static) {
  vnet_main_t *vnm = vnet_get_main();
  arp_main_t &am = arp_main();
  if (!vnet_sw_interface_is_valid(vnm, sw_if_index) || sw_if_index == 0)
    return clib_error_return(0, "unknown interface %u", sw_if_index);
  if (mac_address_is_group(mac) || mac_address_is_zero(mac))
    return clib_error_return(0, "%U is not a unicast MAC address", format_mac_address, mac);
  // Zero and all ones read the same in either byte order, so no swap is needed.
  if (a->as_u32 == 0 || a->as_u32 == 0xffffffffu || ip4_address_is_multicast(a))
    return clib_error_return(0, "%U is not a unicast address", format_ip4_address, a);

  auto it = am.neighbors.find(key_of(sw_if_index, a));
  if (it != am.neighbors.end()) {
    ip4_neighbor_t &n = it->second;
    // What packets teach never overrides a configured entry.
    if ((n.flags & IP_NEIGHBOR_FLAG_STATIC) && !is_static) return 0;
    n.time_last_updated = vlib_time_now(vm);
    bool changed = memcmp(n.mac, mac, 6) != 0;
    if (is_static && !(n.flags & IP_NEIGHBOR_FLAG_STATIC)) {
      // Assigned, not or-ed in: with the dynamic flag gone, a later delete does not lower
      // n_dynamic a second time.
      n.flags = IP_NEIGHBOR_FLAG_STATIC;
      am.n_dynamic--;
    }
    // The common refresh with the same MAC ends here, with a new timestamp but without stopping
    // the workers.
    if (!changed) return 0;
    vlib_worker_barrier_guard_t barrier(vm);
    memcpy(n.mac, mac, 6);
    adj_nbr_update_rewrite(sw_if_index, a, mac);
    return 0;
  }

  // Only a new dynamic entry meets the limit; known neighbours are still refreshed when the table
  // is full.
  if (!is_static && am.n_dynamic >= IP4_NEIGHBOR_DYNAMIC_LIMIT)
    return clib_error_return(0, "neighbour limit %u reached", IP4_NEIGHBOR_DYNAMIC_LIMIT);
  ip4_neighbor_t n = {};
  n.sw_if_index = sw_if_index;
  n.ip4 = *a;
  memcpy(n.mac, mac, 6);
  n.flags = is_static ? IP_NEIGHBOR_FLAG_STATIC : IP_NEIGHBOR_FLAG_DYNAMIC;
  n.time_last_updated = vlib_time_now(vm);

  vlib_worker_barrier_guard_t barrier(vm);
  // Must come before adj_nbr_add_or_lock, which looks the neighbour up here to complete a new
  // adjacency at once.
  am.neighbors[key_of(sw_if_index, a)] = n;
  if (!is_static) am.n_dynamic++;
  // Completes adjacencies that already existed and were waiting for this MAC.
  adj_nbr_update_rewrite(sw_if_index, a, mac);
  ip46_address_t nh;
  ip46_address_set_ip4(&nh, a);
  // This temporary lock keeps the adjacency alive until the route has taken its own; dropping it
  // earlier could free the slot.
  adj_index_t ai = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, sw_if_index);
  if (ai != ADJ_INDEX_INVALID) {
    ip4_fib_neighbor_add(ip4_fib_table_get_index_for_sw_if_index(sw_if_index), sw_if_index, a, ai);
    adj_unlock(ai);  // the /32 route holds its own lock
  }
  return 0;
}

// Fails when the neighbour is not known. The address is still read after the erase, so it must not
// point into the table entry itself.
clib_error_t *ip4_neighbor_del(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *a) {
  arp_main_t &am = arp_main();
  auto it = am.neighbors.find(key_of(sw_if_index, a));
  if (it == am.neighbors.end())
    return clib_error_return(0, "no neighbour %U on interface %U", format_ip4_address, a,
                             format_vnet_sw_if_index_name, vnet_get_main(), sw_if_index);
  vlib_worker_barrier_guard_t barrier(vm);
  if (it->second.flags & IP_NEIGHBOR_FLAG_DYNAMIC) am.n_dynamic--;
  am.neighbors.erase(it);
  ip4_fib_neighbor_del(ip4_fib_table_get_index_for_sw_if_index(sw_if_index), sw_if_index, a);
  // Adjacencies that others still hold go back to incomplete instead of keeping the old MAC.
  adj_nbr_update_rewrite(sw_if_index, a, nullptr);
  return 0;
}

// Keys sort by interface first, so its entries form one run that starts at the lower bound of
// address 0. Only the table changes here; adj_interface_removed deals with the adjacencies.
void ip4_neighbor_interface_removed(u32 sw_if_index) {
  arp_main_t &am = arp_main();
  auto it = am.neighbors.lower_bound({sw_if_index, 0});
  while (it != am.neighbors.end() && it->first.first == sw_if_index) {
    if (it->second.flags & IP_NEIGHBOR_FLAG_DYNAMIC) am.n_dynamic--;
    it = am.neighbors.erase(it);
  }
}

// Returns copies, so a caller can change the table while walking the result.
std::vector<ip4_neighbor_t> ip4_neighbor_entries(void) {
  std::vector<ip4_neighbor_t> v;
  for (auto &kv : arp_main().neighbors) v.push_back(kv.second);
  return v;
}

// Only copies the binding into the queue, so a packet thread never waits for the table update. A
// full queue drops it, counts the drop and returns false.
bool ip4_neighbor_learn(u32 sw_if_index, const ip4_address_t *a, const u8 *mac, bool update_only) {
  arp_main_t &am = arp_main();
  learn_t l;
  l.sw_if_index = sw_if_index;
  l.ip4 = *a;
  memcpy(l.mac, mac, 6);
  l.update_only = update_only;
  clib_spinlock_lock(&am.learn_lock);
  bool ok = am.learn_queue.size() < IP4_NEIGHBOR_LEARN_QUEUE_SIZE;
  if (ok) am.learn_queue.push_back(l);
  clib_spinlock_unlock(&am.learn_lock);
  // The count rises after the lock is released, so a drain may already have taken the entry; the
  // cost is one later pass over an empty batch.
  if (ok)
    am.n_learn_pending.fetch_add(1, std::memory_order_release);
  else
    am.n_learn_dropped.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

u64 ip4_neighbor_learn_dropped(void) {
  return arp_main().n_learn_dropped.load(std::memory_order_relaxed);
}

// Returns how many bindings were accepted, including those that changed nothing.
u32 ip4_neighbor_apply_learned(vlib_main_t *vm) {
  arp_main_t &am = arp_main();
  if (am.n_learn_pending.load(std::memory_order_acquire) == 0) return 0;
  std::vector<learn_t> batch;
  batch.reserve(IP4_NEIGHBOR_LEARN_QUEUE_SIZE);
  clib_spinlock_lock(&am.learn_lock);
  // The swap keeps the lock short and hands the queue the reserved storage of batch, so later
  // pushes still do not allocate.
  batch.swap(am.learn_queue);
  am.n_learn_pending.store(0, std::memory_order_relaxed);
  clib_spinlock_unlock(&am.learn_lock);

  vnet_main_t *vnm = vnet_get_main();
  u32 n_applied = 0;
  // One stop of the workers for the whole batch (the additions nest in it).
  vlib_worker_barrier_guard_t barrier(vm);
  for (const learn_t &l : batch) {
    // The interface may have gone, or lost the subnet, since the packet came in.
    if (!vnet_sw_interface_is_valid(vnm, l.sw_if_index) ||
        !ip4_interface_address_on_subnet(l.sw_if_index, &l.ip4))
      continue;
    // An update-only binding may refresh a known neighbour but not create one.
    if (l.update_only && !ip4_neighbor_find(l.sw_if_index, &l.ip4)) continue;
    // A refusal, such as the dynamic limit or a group MAC, skips this binding and the batch goes
    // on.
    clib_error_t *e = ip4_neighbor_add(vm, l.sw_if_index, &l.ip4, l.mac, false);
    if (e)
      clib_error_free(e);
    else
      n_applied++;
  }
  return n_applied;
}

// A true result also records the time, so call it only when a request will follow.
bool ip4_arp_request_allowed(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *a) {
  arp_main_t &am = arp_main();
  if (vm->thread_index >= am.last_request.size()) return true;
  auto &m = am.last_request[vm->thread_index];
  f64 now = vlib_time_now(vm);
  // The cast comes before the shift; in 32 bits the interface index would be lost.
  u64 key = (u64)sw_if_index << 32 | a->as_u32;
  auto it = m.find(key);
  // A refusal leaves the stored time alone, so steady traffic still gets a new request after each
  // interval.
  if (it != m.end() && now - it->second < IP4_ARP_REQUEST_INTERVAL) return false;
  // Bounded: old entries no longer throttle anything.
  if (m.size() >= 4096) {
    for (auto i = m.begin(); i != m.end();)
      i = now - i->second >= IP4_ARP_REQUEST_INTERVAL ? m.erase(i) : std::next(i);
    // If every entry is recent, all are forgotten: some targets may be asked again early, but the
    // map stays bounded.
    if (m.size() >= 4096) m.clear();
  }
  m[key] = now;
  return true;
}

// Returns the index of a buffer that the caller then owns, or ~0u when the interface has no
// hardware interface or no buffer is free.
u32 ip4_arp_build_request(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *src,
                          const ip4_address_t *target) {
  vnet_main_t *vnm = vnet_get_main();
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnm, sw_if_index);
  if (!hi) return ~0u;
  u32 bi;
  if (vlib_buffer_alloc(vm, &bi, 1) != 1) return ~0u;
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  // Padded to the 60-byte Ethernet minimum.
  const u32 n_bytes = 60;
  u8 *p = (u8 *)vlib_buffer_put_uninit(b, n_bytes);
  // The storage comes uninitialised; zeroing it clears the padding and also the target MAC, which
  // is the unknown being asked for and is not set below.
  memset(p, 0, n_bytes);
  ethernet_header_t *eh = (ethernet_header_t *)p;
  memset(eh->dst_address, 0xff, 6);
  memcpy(eh->src_address, hi->hw_address, 6);
  eh->type = clib_host_to_net_u16(ETHERNET_TYPE_ARP);
  ethernet_arp_header_t *arp = (ethernet_arp_header_t *)(eh + 1);
  arp->l2_type = clib_host_to_net_u16(ETHERNET_ARP_HARDWARE_TYPE_ethernet);
  arp->l3_type = clib_host_to_net_u16(ETHERNET_TYPE_IP4);
  arp->n_l2_address_bytes = 6;
  arp->n_l3_address_bytes = 4;
  arp->opcode = clib_host_to_net_u16(ETHERNET_ARP_OPCODE_request);
  memcpy(arp->ip4_over_ethernet[0].mac, hi->hw_address, 6);
  arp->ip4_over_ethernet[0].ip4 = *src;
  arp->ip4_over_ethernet[1].ip4 = *target;
  vnet_buffer(b)->sw_if_index[VLIB_RX] = sw_if_index;
  vnet_buffer(b)->sw_if_index[VLIB_TX] = sw_if_index;
  vnet_buffer(b)->l2_hdr_offset = b->current_data;
  b->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED | VNET_BUFFER_F_L2_HDR_OFFSET_VALID;
  return bi;
}

std::string format_ethernet_arp_header(std::string s, va_list *args) {
  const ethernet_arp_header_t *a = va_arg(*args, const ethernet_arp_header_t *);
  u32 max_bytes = va_arg(*args, u32);
  // A max_bytes of 0 means the length is not checked.
  if (max_bytes != 0 && max_bytes < sizeof(*a)) {
    s += "arp header truncated";
    return s;
  }
  size_t nl = s.rfind('\n');
  // The current column, used to align the second line: after "abc\n  x" it is 7 - 3 - 1 = 3.
  u32 indent = (u32)(nl == std::string::npos ? s.size() : s.size() - nl - 1);
  u16 op = clib_net_to_host_u16(a->opcode);
  const char *op_name = op == ETHERNET_ARP_OPCODE_request ? "request"
                        : op == ETHERNET_ARP_OPCODE_reply ? "reply"
                                                          : nullptr;
  if (op_name)
    s += op_name;
  else
    s = format(std::move(s), "opcode %u", op);
  u16 l2 = clib_net_to_host_u16(a->l2_type), l3 = clib_net_to_host_u16(a->l3_type);
  if (l2 == ETHERNET_ARP_HARDWARE_TYPE_ethernet)
    s += ", type ethernet/";
  else
    s = format(std::move(s), ", type %u/", l2);
  s = format(std::move(s), "%U, address size %u/%u", format_ethernet_type, (u32)l3,
             a->n_l2_address_bytes, a->n_l3_address_bytes);
  // The address fields have this layout only for Ethernet with IPv4, so other types print no
  // addresses.
  if (l2 == ETHERNET_ARP_HARDWARE_TYPE_ethernet && l3 == ETHERNET_TYPE_IP4) {
    ip4_address_t sender = a->ip4_over_ethernet[0].ip4, target = a->ip4_over_ethernet[1].ip4;
    s = format(std::move(s), "\n%U%U/%U -> %U/%U", format_white_space, (uword)indent,
               format_mac_address, a->ip4_over_ethernet[0].mac, format_ip4_address, &sender,
               format_mac_address, a->ip4_over_ethernet[1].mac, format_ip4_address, &target);
  }
  return s;
}

// ---------------------------------------------------------------------------
// CLI

static clib_error_t *set_ip_neighbor_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  bool is_del = false, have_ip = false, have_mac = false;
  u32 sw_if_index = ~0u;
  ip4_address_t a = {};
  mac_address_t mac = {};
  // Words may come in any order; interface, address and MAC are each accepted once, and a second
  // one is reported as unknown input.
  while (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "del"))
      is_del = true;
    else if (unformat(input, "static"))
      ;
    else if (sw_if_index == ~0u &&
             unformat(input, "%U", unformat_vnet_sw_interface, vnm, &sw_if_index))
      ;
    else if (!have_ip && unformat(input, "%U", unformat_ip4_address, &a))
      have_ip = true;
    else if (!have_mac && unformat(input, "%U", unformat_mac_address_t, &mac))
      have_mac = true;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  if (sw_if_index == ~0u) return clib_error_return(0, "interface required");
  if (!have_ip) return clib_error_return(0, "IPv4 address required");
  // Tested before the MAC, which a delete does not need.
  if (is_del) return ip4_neighbor_del(vm, sw_if_index, &a);
  if (!have_mac) return clib_error_return(0, "MAC address required");
  // Entries made by this command are static with or without the keyword.
  return ip4_neighbor_add(vm, sw_if_index, &a, mac.bytes, true);
}

VLIB_CLI_COMMAND(set_ip_neighbor_command) = {
    .path = "set ip neighbor",
    .short_help = "set ip neighbor [del] INTERFACE A.B.C.D [MAC] [static]",
    .long_help = nullptr,
    .function = set_ip_neighbor_command_fn,
    .is_mp_safe = 0,
};

static clib_error_t *show_ip_neighbors_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                  vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  u32 only = ~0u;
  if (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT &&
      !unformat(input, "%U", unformat_vnet_sw_interface, vnm, &only))
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  // A long interface name is cut off at the end of this buffer by snprintf.
  char line[160];
  snprintf(line, sizeof line, "%10s  %-16s %-5s %-17s  %s", "Time", "IP", "Flags", "Ethernet",
           "Interface");
  vlib_cli_output(vm, "%s", line);
  for (const ip4_neighbor_t &n : ip4_neighbor_entries()) {
    if (only != ~0u && n.sw_if_index != only) continue;
    std::string ip = format(std::string(), "%U", format_ip4_address, &n.ip4);
    std::string mac = format(std::string(), "%U", format_mac_address, n.mac);
    std::string ifname =
        format(std::string(), "%U", format_vnet_sw_if_index_name, vnm, n.sw_if_index);
    snprintf(line, sizeof line, "%10.4f  %-16s %-5s %-17s  %s", n.time_last_updated, ip.c_str(),
             (n.flags & IP_NEIGHBOR_FLAG_STATIC) ? "S" : "D", mac.c_str(), ifname.c_str());
    vlib_cli_output(vm, "%s", line);
  }
  return 0;
}

VLIB_CLI_COMMAND(show_ip_neighbors_command) = {
    .path = "show ip neighbors",
    .short_help = "show ip neighbors [INTERFACE]",
    .long_help = nullptr,
    .function = show_ip_neighbors_command_fn,
    .is_mp_safe = 0,
};

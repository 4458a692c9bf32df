// The IPv4 neighbour table, the queue that carries learned bindings from the
// packet threads to the main thread, the packets held for unresolved
// neighbours, the ageing and re-confirmation of learned neighbours, ARP
// request building and throttling, and the `set ip neighbor` / `show ip
// neighbors` commands.
#include "host/vnet/arp/arp.h"

#include <cmath>
#include <map>
#include <unordered_map>

#include "host/infra/spinlock.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/threads.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/buffer.h"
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

struct hold_t {
  u32 buffers[IP4_ARP_HOLD_PER_NEIGHBOR];
  u32 n;
  f64 since;  // when the oldest was held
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

  // Packets waiting for a neighbour, by (sw_if_index, address); any thread
  // adds under hold_lock, the main thread takes them.
  clib_spinlock_t hold_lock = nullptr;
  std::unordered_map<u64, hold_t> holds;
  std::atomic<u32> n_held{0};

  f64 next_hold_check = 0, next_state_check = 0;
};

arp_main_t &arp_main() {
  static arp_main_t *am = [] {
    auto *m = new arp_main_t;
    clib_spinlock_init(&m->learn_lock);
    clib_spinlock_init(&m->hold_lock);
    m->learn_queue.reserve(IP4_NEIGHBOR_LEARN_QUEUE_SIZE);
    return m;
  }();
  return *am;
}

std::pair<u32, u32> key_of(u32 sw_if_index, const ip4_address_t *a) {
  return {sw_if_index, clib_net_to_host_u32(a->as_u32)};
}

u64 hold_key(u32 sw_if_index, const ip4_address_t *a) {
  return (u64)sw_if_index << 32 | a->as_u32;
}

// Main thread: hands buffers to a node in frames of its own.
void send_to_node(vlib_main_t *vm, u32 node_index, const u32 *bis, u32 n) {
  while (n) {
    u32 k = clib_min(n, (u32)VLIB_FRAME_SIZE);
    vlib_frame_t *f = vlib_get_frame_to_node(vm, node_index);
    memcpy(vlib_frame_vector_args(f), bis, k * sizeof(u32));
    f->n_vectors = (u16)k;
    vlib_put_frame_to_node(vm, node_index, f);
    bis += k;
    n -= k;
  }
}

// The packets held for (sw_if_index, a) leave through its now complete
// adjacency. Main thread, under the barrier.
void hold_release(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *a) {
  arp_main_t &am = arp_main();
  if (am.n_held.load(std::memory_order_acquire) == 0) return;
  ip46_address_t nh;
  ip46_address_set_ip4(&nh, a);
  adj_index_t ai = adj_nbr_find(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, sw_if_index);
  ip_adjacency_t *adj = adj_get(ai);
  if (!adj || adj->state.load(std::memory_order_acquire) != IP_ADJ_STATE_COMPLETE) return;
  hold_t h;
  clib_spinlock_lock(&am.hold_lock);
  auto it = am.holds.find(hold_key(sw_if_index, a));
  bool found = it != am.holds.end();
  if (found) {
    h = it->second;
    am.holds.erase(it);
    am.n_held.fetch_sub(h.n, std::memory_order_relaxed);
  }
  clib_spinlock_unlock(&am.hold_lock);
  if (!found) return;
  for (u32 i = 0; i < h.n; i++)
    vnet_buffer(vlib_get_buffer(vm, h.buffers[i]))->ip.adj_index[VLIB_TX] = ai;
  send_to_node(vm, ip4_rewrite_node.index, h.buffers, h.n);
  vlib_node_increment_counter(vm, ip4_arp_node.index, IP4_ARP_ERROR_HELD_SENT, h.n);
}

// Drops held packets older than `older_than` (every one: +inf).
u32 hold_expire(vlib_main_t *vm, f64 older_than) {
  arp_main_t &am = arp_main();
  if (am.n_held.load(std::memory_order_acquire) == 0) return 0;
  std::vector<u32> expired;
  clib_spinlock_lock(&am.hold_lock);
  for (auto it = am.holds.begin(); it != am.holds.end();) {
    if (it->second.since < older_than) {
      expired.insert(expired.end(), it->second.buffers, it->second.buffers + it->second.n);
      am.n_held.fetch_sub(it->second.n, std::memory_order_relaxed);
      it = am.holds.erase(it);
    } else {
      ++it;
    }
  }
  clib_spinlock_unlock(&am.hold_lock);
  if (expired.empty()) return 0;
  vlib_buffer_free(vm, expired.data(), (u32)expired.size());
  vlib_node_increment_counter(vm, ip4_arp_node.index, IP4_ARP_ERROR_HELD_EXPIRED,
                              expired.size());
  return (u32)expired.size();
}

// An ARP request for n's address, to its MAC (a unicast probe) or to all.
bool send_request(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *target,
                  const u8 *unicast_mac) {
  const ip4_address_t *src = ip4_interface_address_matching_destination(sw_if_index, target);
  if (!src) return false;
  u32 bi = ip4_arp_build_request(vm, sw_if_index, src, target);
  if (bi == ~0u) return false;
  if (unicast_mac) {
    ethernet_header_t *eh = (ethernet_header_t *)vlib_buffer_get_current(vlib_get_buffer(vm, bi));
    memcpy(eh->dst_address, unicast_mac, 6);
  }
  send_to_node(vm, vnet_interface_output_node_index(), &bi, 1);
  return true;
}

// Moves learned neighbours through reachable, stale and probe; forgets
// those that no longer answer.
void neighbor_states(vlib_main_t *vm, f64 now) {
  arp_main_t &am = arp_main();
  std::vector<std::pair<u32, ip4_address_t>> gone;
  u64 n_probes = 0;
  for (auto &kv : am.neighbors) {
    ip4_neighbor_t &n = kv.second;
    if (!(n.flags & IP_NEIGHBOR_FLAG_DYNAMIC)) continue;
    f64 age = now - n.time_confirmed;
    switch (n.state) {
      case IP4_NEIGHBOR_STATE_REACHABLE:
        if (age >= IP4_NEIGHBOR_REACHABLE_TIME) n.state = IP4_NEIGHBOR_STATE_STALE;
        break;
      case IP4_NEIGHBOR_STATE_STALE:
        if (age < IP4_NEIGHBOR_REACHABLE_TIME + IP4_NEIGHBOR_STALE_TIME) break;
        n.state = IP4_NEIGHBOR_STATE_PROBE;
        n.n_probes = 0;
        n.time_last_probe = now - IP4_NEIGHBOR_PROBE_INTERVAL;
        [[fallthrough]];
      case IP4_NEIGHBOR_STATE_PROBE:
        if (now - n.time_last_probe < IP4_NEIGHBOR_PROBE_INTERVAL) break;
        if (n.n_probes >= IP4_NEIGHBOR_UNICAST_PROBES + IP4_NEIGHBOR_BROADCAST_PROBES) {
          gone.push_back({n.sw_if_index, n.ip4});
          break;
        }
        if (send_request(vm, n.sw_if_index, &n.ip4,
                         n.n_probes < IP4_NEIGHBOR_UNICAST_PROBES ? n.mac : nullptr))
          n_probes++;
        n.n_probes++;
        n.time_last_probe = now;
        break;
    }
  }
  if (n_probes)
    vlib_node_increment_counter(vm, ip4_arp_node.index, IP4_ARP_ERROR_PROBES_SENT, n_probes);
  for (auto &[sw, a] : gone)
    if (clib_error_t *e = ip4_neighbor_del(vm, sw, &a)) clib_error_free(e);
}

void arp_main_loop_hook(vlib_main_t *vm, void *) {
  ip4_neighbor_apply_learned(vm);
  arp_main_t &am = arp_main();
  if (am.n_held.load(std::memory_order_relaxed) || !am.neighbors.empty()) ip4_arp_timers(vm);
}

void arp_stop_hook(vlib_main_t *vm, void *) {
  hold_expire(vm, HUGE_VAL);
}

}  // namespace

u32 ip4_arp_timers(vlib_main_t *vm) {
  arp_main_t &am = arp_main();
  f64 now = vlib_time_now(vm);
  u32 n = 0;
  if (now >= am.next_hold_check) {
    am.next_hold_check = now + 0.1;
    n = hold_expire(vm, now - IP4_ARP_HOLD_TIMEOUT);
  }
  if (now >= am.next_state_check) {
    am.next_state_check = now + 0.5;
    neighbor_states(vm, now);
  }
  return n;
}

bool ip4_arp_hold(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *nh, u32 bi) {
  arp_main_t &am = arp_main();
  f64 now = vlib_time_now(vm);
  bool held = false;
  clib_spinlock_lock(&am.hold_lock);
  if (am.n_held.load(std::memory_order_relaxed) < IP4_ARP_HOLD_MAX) {
    hold_t &h = am.holds[hold_key(sw_if_index, nh)];
    if (h.n == 0) h.since = now;
    if (h.n < IP4_ARP_HOLD_PER_NEIGHBOR) {
      h.buffers[h.n++] = bi;
      am.n_held.fetch_add(1, std::memory_order_release);
      held = true;
    }
  }
  clib_spinlock_unlock(&am.hold_lock);
  return held;
}

u32 ip4_arp_n_held(void) {
  return arp_main().n_held.load(std::memory_order_acquire);
}

bool ip4_arp_resolve_adjacency(vlib_main_t *vm, u32 adj_index) {
  ip_adjacency_t *adj = adj_get(adj_index);
  if (!adj || adj->dead || adj->proto != FIB_PROTOCOL_IP4 ||
      adj->state.load(std::memory_order_acquire) == IP_ADJ_STATE_COMPLETE)
    return false;
  ip4_address_t target = adj->nh.ip4;
  if (!ip4_arp_request_allowed(vm, adj->sw_if_index, &target)) return false;
  if (!send_request(vm, adj->sw_if_index, &target, nullptr)) return false;
  vlib_node_increment_counter(vm, ip4_arp_node.index, IP4_ARP_ERROR_REQUESTS_SENT, 1);
  return true;
}

// Called once from ip4_lookup_init, before the workers start.
void ip4_arp_init(vlib_main_t *vm) {
  arp_main_t &am = arp_main();
  am.last_request.resize(vlib_get_n_threads());
  vlib_main_loop_add_hook(arp_main_loop_hook, nullptr);
  vlib_host_add_stop_hook(arp_stop_hook, nullptr);
  adj_nbr_set_mac_lookup([](u32 sw_if_index, const ip4_address_t *a) -> const u8 * {
    const ip4_neighbor_t *n = ip4_neighbor_find(sw_if_index, a);
    return n ? n->mac : nullptr;
  });
}

// The pointer leads into the map and stays good until that neighbour is erased.
const ip4_neighbor_t *ip4_neighbor_find(u32 sw_if_index, const ip4_address_t *a) {
  arp_main_t &am = arp_main();
  auto it = am.neighbors.find(key_of(sw_if_index, a));
  return it == am.neighbors.end() ? nullptr : &it->second;
}

clib_error_t *ip4_neighbor_add(vlib_main_t *vm, u32 sw_if_index, const ip4_address_t *a,
                               const u8 *mac, bool is_static) {
  vnet_main_t *vnm = vnet_get_main();
  arp_main_t &am = arp_main();
  if (!vnet_sw_interface_is_valid(vnm, sw_if_index) || sw_if_index == 0)
    return clib_error_return(0, "unknown interface %u", sw_if_index);
  if (mac_address_is_group(mac) || mac_address_is_zero(mac))
    return clib_error_return(0, "%U is not a unicast MAC address", format_mac_address, mac);
  if (a->as_u32 == 0 || a->as_u32 == 0xffffffffu || ip4_address_is_multicast(a))
    return clib_error_return(0, "%U is not a unicast address", format_ip4_address, a);

  auto it = am.neighbors.find(key_of(sw_if_index, a));
  if (it != am.neighbors.end()) {
    ip4_neighbor_t &n = it->second;
    if ((n.flags & IP_NEIGHBOR_FLAG_STATIC) && !is_static) return 0;
    f64 now = vlib_time_now(vm);
    n.time_last_updated = now;
    // Heard from: reachable again.
    n.time_confirmed = now;
    n.state = IP4_NEIGHBOR_STATE_REACHABLE;
    n.n_probes = 0;
    bool changed = memcmp(n.mac, mac, 6) != 0;
    if (is_static && !(n.flags & IP_NEIGHBOR_FLAG_STATIC)) {
      n.flags = IP_NEIGHBOR_FLAG_STATIC;
      am.n_dynamic--;
    }
    if (!changed) return 0;
    vlib_worker_barrier_guard_t barrier(vm);
    memcpy(n.mac, mac, 6);
    adj_nbr_update_rewrite(sw_if_index, a, mac);
    // Whoever keeps what it built from the adjacency follows the new MAC.
    ip4_fib_notify_change(ip4_fib_table_get_index_for_sw_if_index(sw_if_index), a, 32);
    hold_release(vm, sw_if_index, a);
    return 0;
  }

  if (!is_static && am.n_dynamic >= IP4_NEIGHBOR_DYNAMIC_LIMIT)
    return clib_error_return(0, "neighbour limit %u reached", IP4_NEIGHBOR_DYNAMIC_LIMIT);
  ip4_neighbor_t n = {};
  n.sw_if_index = sw_if_index;
  n.ip4 = *a;
  memcpy(n.mac, mac, 6);
  n.flags = is_static ? IP_NEIGHBOR_FLAG_STATIC : IP_NEIGHBOR_FLAG_DYNAMIC;
  n.time_last_updated = vlib_time_now(vm);
  n.time_confirmed = n.time_last_updated;
  n.state = IP4_NEIGHBOR_STATE_REACHABLE;

  vlib_worker_barrier_guard_t barrier(vm);
  am.neighbors[key_of(sw_if_index, a)] = n;
  if (!is_static) am.n_dynamic++;
  adj_nbr_update_rewrite(sw_if_index, a, mac);
  ip46_address_t nh;
  ip46_address_set_ip4(&nh, a);
  adj_index_t ai = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, sw_if_index);
  if (ai != ADJ_INDEX_INVALID) {
    ip4_fib_neighbor_add(ip4_fib_table_get_index_for_sw_if_index(sw_if_index), sw_if_index, a, ai);
    adj_unlock(ai);  // the /32 route holds its own lock
  }
  hold_release(vm, sw_if_index, a);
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
  char line[160];
  snprintf(line, sizeof line, "%10s  %-16s %-5s %-17s  %-12s %s", "Time", "IP", "Flags",
           "Ethernet", "Interface", "State");
  static const char *const states[] = {"reachable", "stale", "probe"};
  vlib_cli_output(vm, "%s", line);
  for (const ip4_neighbor_t &n : ip4_neighbor_entries()) {
    if (only != ~0u && n.sw_if_index != only) continue;
    std::string ip = format(std::string(), "%U", format_ip4_address, &n.ip4);
    std::string mac = format(std::string(), "%U", format_mac_address, n.mac);
    std::string ifname =
        format(std::string(), "%U", format_vnet_sw_if_index_name, vnm, n.sw_if_index);
    bool is_static = n.flags & IP_NEIGHBOR_FLAG_STATIC;
    snprintf(line, sizeof line, "%10.4f  %-16s %-5s %-17s  %-12s %s", n.time_last_updated,
             ip.c_str(), is_static ? "S" : "D", mac.c_str(), ifname.c_str(),
             is_static ? "-" : n.state < ARRAY_LEN(states) ? states[n.state] : "?");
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

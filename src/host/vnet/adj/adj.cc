// Neighbour adjacencies in fixed chunks that never move (packet threads read
// them without locks), found by key through a spin-locked map, and the
// `show adj` command.
#include "host/vnet/adj/adj.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/spinlock.h"
#include "host/vlib/cli.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/interface/interface.h"

// Constant-initialized (all chunks null, no slots): ready before any
// constructor runs.
adj_slots_t adj_slots;

namespace {

constexpr u32 ADJ_CHUNK_LOG2 = adj_slots_t::chunk_log2;
constexpr u32 ADJ_CHUNK_SIZE = adj_slots_t::chunk_size;
constexpr u32 ADJ_MAX_CHUNKS = adj_slots_t::max_chunks;

// Equality goes field by field, so the padding after link_type never takes part.
struct adj_key_t {
  u64 nh[2];
  u32 sw_if_index;
  u8 proto;
  u8 link_type;
  bool operator==(const adj_key_t &o) const {
    return nh[0] == o.nh[0] && nh[1] == o.nh[1] && sw_if_index == o.sw_if_index &&
           proto == o.proto && link_type == o.link_type;
  }
};
// The small fields sit in separate bits of one word before mixing: interface 3, proto 0, link type
// 1 gives 0x30001. The last step folds high bits into the low ones.
struct adj_key_hash {
  size_t operator()(const adj_key_t &k) const {
    u64 h = k.nh[0] * 0x9e3779b97f4a7c15ull ^ k.nh[1];
    h ^= ((u64)k.sw_if_index << 16 | (u64)k.proto << 8 | k.link_type) * 0xc2b2ae3d27d4eb4full;
    return (size_t)(h ^ (h >> 29));
  }
};

struct adj_main_t {
  std::vector<u32> free_slots;  // main thread
  u32 n_live = 0;
  clib_spinlock_t lock = nullptr;  // guards by_key
  std::unordered_map<adj_key_t, u32, adj_key_hash> by_key;
  adj_nbr_mac_lookup_fn_t nbr_mac_lookup = nullptr;  // set once at init
};

adj_main_t &adj_main() {
  static adj_main_t *am = [] {
    auto *m = new adj_main_t;
    clib_spinlock_init(&m->lock);
    return m;
  }();
  return *am;
}

adj_key_t make_key(fib_protocol_t proto, vnet_link_t link, const ip46_address_t *nh, u32 sw) {
  adj_key_t k;
  k.nh[0] = nh->as_u64[0];
  k.nh[1] = nh->as_u64[1];
  k.sw_if_index = sw;
  k.proto = proto;
  k.link_type = link;
  return k;
}


u16 link_ethertype(vnet_link_t link) {
  switch (link) {
    case VNET_LINK_IP4:
      return ETHERNET_TYPE_IP4;
    case VNET_LINK_IP6:
      return ETHERNET_TYPE_IP6;
    case VNET_LINK_MPLS:
      return ETHERNET_TYPE_MPLS;
    case VNET_LINK_ARP:
      return ETHERNET_TYPE_ARP;
    case VNET_LINK_ETHERNET:
      return ETHERNET_TYPE_TRANSPARENT_BRIDGING;
    default:
      return 0x894f;  // NSH
  }
}

// The Ethernet header towards mac (null: incomplete, no rewrite).
void adj_set_rewrite(ip_adjacency_t *adj, const u8 *mac) {
  vnet_main_t *vnm = vnet_get_main();
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnm, adj->sw_if_index);
  // The dead test keeps a late MAC from completing a record whose interface was deleted.
  if (!mac || !hi || adj->dead) {
    adj->state.store(IP_ADJ_STATE_INCOMPLETE, std::memory_order_release);
    return;
  }
  ethernet_header_t h;
  memcpy(h.dst_address, mac, 6);
  memcpy(h.src_address, hi->hw_address, 6);
  h.type = clib_host_to_net_u16(link_ethertype(adj->link_type));
  // A record that is already complete is overwritten while its state still says so, which is why
  // changes to a live neighbour need the workers stopped.
  memcpy(adj->rewrite, &h, sizeof(h));
  adj->rewrite_len = sizeof(h);
  // Stored last, with release order: a thread that loads COMPLETE with acquire also sees the
  // header bytes and length.
  adj->state.store(IP_ADJ_STATE_COMPLETE, std::memory_order_release);
}

}  // namespace

vnet_link_t fib_proto_to_link(fib_protocol_t proto) {
  switch (proto) {
    case FIB_PROTOCOL_IP6:
      return VNET_LINK_IP6;
    case FIB_PROTOCOL_MPLS:
      return VNET_LINK_MPLS;
    default:
      return VNET_LINK_IP4;
  }
}

adj_index_t adj_nbr_find(fib_protocol_t proto, vnet_link_t link_type, const ip46_address_t *nh,
                         u32 sw_if_index) {
  adj_main_t &am = adj_main();
  adj_key_t k = make_key(proto, link_type, nh, sw_if_index);
  clib_spinlock_lock(&am.lock);
  auto it = am.by_key.find(k);
  adj_index_t ai = it == am.by_key.end() ? ADJ_INDEX_INVALID : it->second;
  clib_spinlock_unlock(&am.lock);
  return ai;
}

adj_index_t adj_nbr_add_or_lock(fib_protocol_t proto, vnet_link_t link_type,
                                const ip46_address_t *nh, u32 sw_if_index) {
  if (vlib_get_thread_index() != 0) {
    clib_warning("adjacencies are created on the main thread only");
    return ADJ_INDEX_INVALID;
  }
  adj_main_t &am = adj_main();
  adj_index_t ai = adj_nbr_find(proto, link_type, nh, sw_if_index);
  if (ai != ADJ_INDEX_INVALID) {
    adj_lock(ai);
    return ai;
  }
  vnet_main_t *vnm = vnet_get_main();
  if (!vnet_sw_interface_is_valid(vnm, sw_if_index) || proto >= FIB_PROTOCOL_MAX ||
      link_type >= VNET_N_LINK_TYPES)
    return ADJ_INDEX_INVALID;

  if (!am.free_slots.empty()) {
    ai = am.free_slots.back();
    am.free_slots.pop_back();
  } else {
    u32 n = adj_slots.n_slots.load(std::memory_order_relaxed);
    if (n >= ADJ_CHUNK_SIZE * ADJ_MAX_CHUNKS) {
      clib_warning("adjacency table full (%u)", n);
      return ADJ_INDEX_INVALID;
    }
    u32 c = n >> ADJ_CHUNK_LOG2;
    if (!adj_slots.chunks[c].load(std::memory_order_relaxed)) {
      ip_adjacency_t *chunk = new ip_adjacency_t[ADJ_CHUNK_SIZE];
      for (u32 i = 0; i < ADJ_CHUNK_SIZE; i++) {
        chunk[i].in_use.store(0, std::memory_order_relaxed);
        chunk[i].lock_count.store(0, std::memory_order_relaxed);
        chunk[i].state.store(IP_ADJ_STATE_INCOMPLETE, std::memory_order_relaxed);
      }
      adj_slots.chunks[c].store(chunk, std::memory_order_release);
    }
    ai = n;
    adj_slots.n_slots.store(n + 1, std::memory_order_release);
  }

  ip_adjacency_t *adj = adj_slot_ptr(ai);
  adj->nh = *nh;
  adj->sw_if_index = sw_if_index;
  adj->proto = proto;
  adj->link_type = link_type;
  adj->rewrite_len = 0;
  memset(adj->rewrite, 0, sizeof(adj->rewrite));
  adj->dead = 0;
  adj->lock_count.store(1, std::memory_order_relaxed);
  // An IPv4 neighbour already known completes the adjacency at once.
  adj_nbr_mac_lookup_fn_t lookup = adj_main().nbr_mac_lookup;
  const u8 *mac = proto == FIB_PROTOCOL_IP4 && lookup ? lookup(sw_if_index, &nh->ip4) : nullptr;
  adj_set_rewrite(adj, mac);
  adj->in_use.store(1, std::memory_order_release);
  am.n_live++;

  adj_key_t k = make_key(proto, link_type, nh, sw_if_index);
  clib_spinlock_lock(&am.lock);
  am.by_key[k] = ai;
  clib_spinlock_unlock(&am.lock);
  return ai;
}

void adj_nbr_set_mac_lookup(adj_nbr_mac_lookup_fn_t fn) {
  adj_main().nbr_mac_lookup = fn;
}

u32 adj_get_lock_count(adj_index_t ai) {
  ip_adjacency_t *adj = adj_get(ai);
  return adj ? adj->lock_count.load(std::memory_order_relaxed) : 0;
}

u32 adj_n_live(void) {
  return adj_main().n_live;
}

void adj_lock(adj_index_t ai) {
  ip_adjacency_t *adj = adj_get(ai);
  if (!adj) {
    clib_warning("lock of invalid adjacency %u", ai);
    return;
  }
  adj->lock_count.fetch_add(1, std::memory_order_relaxed);
}

void adj_unlock(adj_index_t ai) {
  ip_adjacency_t *adj = adj_get(ai);
  if (!adj) {
    clib_warning("unlock of invalid adjacency %u", ai);
    return;
  }
  if (vlib_get_thread_index() != 0) {
    clib_warning("adjacency %u unlocked on worker %u: kept", ai, vlib_get_thread_index());
    return;
  }
  // fetch_sub returns the old count, so 1 means this was the last lock.
  if (adj->lock_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  adj_main_t &am = adj_main();
  clib_spinlock_lock(&am.lock);
  auto it = am.by_key.find(make_key(adj->proto, adj->link_type, &adj->nh, adj->sw_if_index));
  // A removed interface's record is already out of the map, and its key may belong to a newer
  // slot. If slot 5 is freed while the key leads to slot 9, the entry stays.
  if (it != am.by_key.end() && it->second == ai) am.by_key.erase(it);
  clib_spinlock_unlock(&am.lock);
  adj->in_use.store(0, std::memory_order_release);
  am.free_slots.push_back(ai);
  am.n_live--;
}

// One neighbour can have an adjacency for each link type, so all are tried. A miss yields
// ADJ_INDEX_INVALID, which adj_get turns into null.
void adj_nbr_update_rewrite(u32 sw_if_index, const ip4_address_t *nh, const u8 *mac) {
  ip46_address_t nh46;
  ip46_address_set_ip4(&nh46, nh);
  for (u32 l = 0; l < VNET_N_LINK_TYPES; l++) {
    adj_index_t ai = adj_nbr_find(FIB_PROTOCOL_IP4, (vnet_link_t)l, &nh46, sw_if_index);
    if (ip_adjacency_t *adj = adj_get(ai)) adj_set_rewrite(adj, mac);
  }
}

void adj_interface_removed(u32 sw_if_index) {
  adj_main_t &am = adj_main();
  u32 n = adj_slots.n_slots.load(std::memory_order_relaxed);
  for (u32 ai = 0; ai < n; ai++) {
    ip_adjacency_t *adj = adj_get(ai);
    if (!adj || adj->sw_if_index != sw_if_index) continue;
    adj->dead = 1;
    adj_set_rewrite(adj, nullptr);
    // Out of the key map: a new interface that reuses the index gets fresh adjacencies.
    clib_spinlock_lock(&am.lock);
    auto it = am.by_key.find(make_key(adj->proto, adj->link_type, &adj->nh, adj->sw_if_index));
    if (it != am.by_key.end() && it->second == ai) am.by_key.erase(it);
    clib_spinlock_unlock(&am.lock);
  }
}

// An index that is out of range or unused counts as dead too.
bool adj_is_dead(adj_index_t ai) {
  ip_adjacency_t *adj = adj_get(ai);
  return !adj || adj->dead;
}

std::string format_vnet_link(std::string s, va_list *args) {
  // Indexed by the numeric link type, so the order must follow vnet_link_t.
  static const char *const names[] = {"ip4", "ip6", "mpls", "ethernet", "arp", "nsh"};
  u32 l = va_arg(*args, u32);
  s += (l < ARRAY_LEN(names) ? names[l] : "unknown");
  return s;
}

std::string format_ip_adjacency(std::string s, va_list *args) {
  adj_index_t ai = va_arg(*args, u32);
  ip_adjacency_t *adj = adj_get(ai);
  if (!adj) return format(std::move(s), "[@%u] invalid", ai);
  s = format(std::move(s), "[@%u] %U via %U %U %U: ", ai, format_fib_protocol, (u32)adj->proto,
             format_ip46_address, &adj->nh, (int)IP46_TYPE_ANY, format_vnet_sw_if_index_name,
             vnet_get_main(), adj->sw_if_index, format_vnet_link, (u32)adj->link_type);
  if (adj->dead)
    s += "deleted interface";
  else if (adj->state.load(std::memory_order_acquire) == IP_ADJ_STATE_COMPLETE)
    s = format(std::move(s), "complete rewrite %U", format_hex_bytes, adj->rewrite,
               (int)adj->rewrite_len);
  else
    s += "incomplete";
  return format(std::move(s), " locks %u", adj->lock_count.load(std::memory_order_relaxed));
}

static clib_error_t *show_adj_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                         vlib_cli_command_t *cmd) {
  u32 only = ~0u;
  if (unformat(input, "%u", &only)) {
    vlib_cli_output(vm, "%U", format_ip_adjacency, only);
    return 0;
  }
  if (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  u32 n = adj_slots.n_slots.load(std::memory_order_relaxed);
  for (u32 ai = 0; ai < n; ai++)
    if (adj_is_valid(ai)) vlib_cli_output(vm, "%U", format_ip_adjacency, ai);
  return 0;
}

VLIB_CLI_COMMAND(show_adj_command) = {
    .path = "show adj",
    .short_help = "show adj [INDEX]",
    .long_help = nullptr,
    .function = show_adj_command_fn,
    .is_mp_safe = 0,
};

// IPv4 forwarding table: prefixes by length in hash maps, searched from /32
// down; each prefix keeps one path per source and resolves through its best
// source. The `ip route` and `show ip fib` commands.
#include "host/vnet/fib/fib.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "host/vlib/cli.h"
#include "host/vlib/threads.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"

namespace {

// Keeps the IPv4 routes and answers which one a destination takes. Interface addresses, neighbors
// and CLI routes all enter through source_set(), which fills one path of an entry; they leave by
// clearing that path. After either step entry_update() picks the entry's result again, or frees
// the entry, and the change callbacks are told. Lookups walk the prefix lengths in use from long
// to short and read only that result. Every table hangs off the one fib_main() object, and the
// show command copies entries under the worker barrier before it formats them.
struct fib_path_t {
  bool present;
  u32 sw_if_index;
  ip4_address_t nh;
  adj_index_t adj_index;  // CLI and ADJ sources: locked by this path
};

struct ip4_fib_entry_t {
  // Also the entry's key in by_len, which entry_update() uses to erase it, so it must not change
  // after creation.
  ip4_address_t prefix;  // masked
  u8 len;
  // Indexed by fib_source_t; the lowest index that is present is the best source.
  fib_path_t paths[FIB_SOURCE_N];
  ip4_fib_result_t result;  // of the best source; read by packet threads
};

struct ip4_fib_t {
  u32 table_id;
  // By prefix length: masked prefix (network order) -> entry. Entries are
  // heap records so that packet threads can hold their results.
  std::unordered_map<u32, std::unique_ptr<ip4_fib_entry_t>> by_len[33];
  // Must stay in step with by_len, since lookups skip a length whose bit is clear.
  // entry_find_or_create() sets bits and entry_update() clears them. Length 32 needs a 33rd bit,
  // hence u64 and the 1ull shifts.
  u64 lengths_in_use;  // bit n: by_len[n] is not empty
};

// A FIB index is a position in these vectors, while a table id is the number a user gives;
// fib_table_find() maps the second to the first.
struct fib_main_t {
  std::vector<std::unique_ptr<ip4_fib_t>> ip4_fibs;  // by FIB index
  std::vector<u32> ip6_table_ids;                    // by FIB index
  std::vector<ip4_fib_change_callback_t *> change_callbacks;
  // Set while callbacks run, so that changes they make do not start another round.
  bool notifying = false;
};

// Built on first use and never freed, so it does not depend on the order of static initialization.
// Table id 0 exists from the start at index 0 for both protocols.
fib_main_t &fib_main() {
  static fib_main_t *fm = [] {
    auto *m = new fib_main_t;
    auto t = std::make_unique<ip4_fib_t>();
    t->table_id = 0;
    t->lengths_in_use = 0;
    m->ip4_fibs.push_back(std::move(t));
    m->ip6_table_ids.push_back(0);
    return m;
  }();
  return *fm;
}

// Returns null for an index out of range, which callers use as their check for a valid table.
ip4_fib_t *ip4_fib_get(u32 fib_index) {
  fib_main_t &fm = fib_main();
  return fib_index < fm.ip4_fibs.size() ? fm.ip4_fibs[fib_index].get() : nullptr;
}

u32 masked(const ip4_address_t *a, u32 len) {
  return a->as_u32 & ip4_preflen_to_mask_u32((u8)len);
}

// Exact match on prefix and length, not a longest match. len indexes by_len unchecked, so it must
// be at most 32.
ip4_fib_entry_t *entry_find(ip4_fib_t *fib, const ip4_address_t *prefix, u32 len) {
  auto it = fib->by_len[len].find(masked(prefix, len));
  return it == fib->by_len[len].end() ? nullptr : it->second.get();
}

// A new entry has no path yet, so the caller must add one and run entry_update(), or an entry that
// only drops stays in the table. len must be at most 32.
ip4_fib_entry_t *entry_find_or_create(ip4_fib_t *fib, const ip4_address_t *prefix, u32 len) {
  u32 key = masked(prefix, len);
  auto &slot = fib->by_len[len][key];
  if (!slot) {
    slot = std::make_unique<ip4_fib_entry_t>();
    // All zero means that no path is present. It works only while the entry holds plain data.
    memset(slot.get(), 0, sizeof(ip4_fib_entry_t));
    slot->prefix.as_u32 = key;
    slot->len = (u8)len;
    slot->result.type = IP4_FIB_RESULT_DROP;
    fib->lengths_in_use |= 1ull << len;
  }
  return slot.get();
}

// Recomputes the entry's result; removes it when no source is left.
void entry_update(ip4_fib_t *fib, ip4_fib_entry_t *e) {
  // Goes from the best source to the worst and stops at the first one present. With a CLI route
  // and a neighbor on the same /32, the CLI path comes first and gives the result; once it is
  // deleted, the next pass finds the neighbor.
  for (u32 s = 0; s < FIB_SOURCE_N; s++) {
    fib_path_t &p = e->paths[s];
    if (!p.present) continue;
    switch ((fib_source_t)s) {
      case FIB_SOURCE_INTERFACE_LOCAL:
        e->result = {IP4_FIB_RESULT_LOCAL, p.sw_if_index, ADJ_INDEX_INVALID};
        break;
      case FIB_SOURCE_INTERFACE:
        e->result = {IP4_FIB_RESULT_GLEAN, p.sw_if_index, ADJ_INDEX_INVALID};
        break;
      default:
        // CLI routes and neighbors both forward through the adjacency that their path has locked.
        e->result = {IP4_FIB_RESULT_ADJ, p.sw_if_index, p.adj_index};
        break;
    }
    return;
  }
  // Reached only when no path is present. The length is saved first because erase() frees e;
  // callers must not touch the entry after this function returns.
  u32 len = e->len;
  fib->by_len[len].erase(e->prefix.as_u32);
  if (fib->by_len[len].empty()) fib->lengths_in_use &= ~(1ull << len);
}

// Gives back the path's adjacency lock, if it has one, and leaves the path unset. The entry's
// result is stale until entry_update() runs.
void path_clear(fib_path_t *p) {
  // present is tested first: a new entry is zero-filled, so the adj_index of a path that was never
  // set means nothing and must not be unlocked.
  if (p->present && p->adj_index != ADJ_INDEX_INVALID) adj_unlock(p->adj_index);
  memset(p, 0, sizeof(*p));
  // Zero could be read as an adjacency index, so the cleared path is marked explicitly.
  p->adj_index = ADJ_INDEX_INVALID;
}

// Sets or replaces the path of one source and leaves the other sources alone. The path takes its
// own adjacency lock, so the caller keeps whatever lock it came with. An unknown table or a length
// above 32 is ignored without a report, so callers that must report errors check first.
void source_set(u32 fib_index, const ip4_address_t *prefix, u32 len, fib_source_t src,
                u32 sw_if_index, const ip4_address_t *nh, adj_index_t adj_index) {
  ip4_fib_t *fib = ip4_fib_get(fib_index);
  if (!fib || len > 32) return;
  ip4_fib_entry_t *e = entry_find_or_create(fib, prefix, len);
  fib_path_t &p = e->paths[src];
  // Lock the new adjacency before releasing the old: they may be the same.
  if (adj_index != ADJ_INDEX_INVALID) adj_lock(adj_index);
  path_clear(&p);
  p.present = true;
  p.sw_if_index = sw_if_index;
  // Without a next hop the field stays zero from path_clear().
  if (nh) p.nh = *nh;
  p.adj_index = adj_index;
  entry_update(fib, e);
  // Comes last, so that a callback looking up the prefix sees the new result.
  ip4_fib_notify_change(fib_index, prefix, len);
}

// Removes the source's path when it leads through sw_if_index (~0: any).
bool source_remove(u32 fib_index, const ip4_address_t *prefix, u32 len, fib_source_t src,
                   u32 sw_if_index) {
  ip4_fib_t *fib = ip4_fib_get(fib_index);
  if (!fib || len > 32) return false;
  ip4_fib_entry_t *e = entry_find(fib, prefix, len);
  // The return value is false when there was nothing to remove; then no callback runs either.
  if (!e || !e->paths[src].present) return false;
  if (sw_if_index != ~0u && e->paths[src].sw_if_index != sw_if_index) return false;
  path_clear(&e->paths[src]);
  entry_update(fib, e);
  // entry_update() may have freed the entry, so prefix must be the caller's own copy and not point
  // into it.
  ip4_fib_notify_change(fib_index, prefix, len);
  return true;
}

}  // namespace

// Returns the FIB index of a table id, or ~0 when the table or the protocol has none.
u32 fib_table_find(fib_protocol_t proto, u32 table_id) {
  fib_main_t &fm = fib_main();
  switch (proto) {
    case FIB_PROTOCOL_IP4:
      for (u32 i = 0; i < fm.ip4_fibs.size(); i++)
        if (fm.ip4_fibs[i] && fm.ip4_fibs[i]->table_id == table_id) return i;
      return ~0u;
    case FIB_PROTOCOL_IP6:
      for (u32 i = 0; i < fm.ip6_table_ids.size(); i++)
        if (fm.ip6_table_ids[i] == table_id) return i;
      return ~0u;
    default:
      return ~0u;
  }
}

// The reverse of fib_table_find(): index to table id, with ~0 for an index out of range or a
// protocol without tables here.
u32 fib_table_get_table_id(fib_protocol_t proto, u32 fib_index) {
  fib_main_t &fm = fib_main();
  if (proto == FIB_PROTOCOL_IP4 && fib_index < fm.ip4_fibs.size())
    return fm.ip4_fibs[fib_index]->table_id;
  if (proto == FIB_PROTOCOL_IP6 && fib_index < fm.ip6_table_ids.size())
    return fm.ip6_table_ids[fib_index];
  return ~0u;
}

// Interfaces beyond the end of the vector count as members of FIB index 0.
u32 ip4_fib_table_get_index_for_sw_if_index(u32 sw_if_index) {
  const std::vector<u32> &v = ip4_main.fib_index_by_sw_if_index;
  return sw_if_index < v.size() ? v[sw_if_index] : 0;
}

// Every interface uses IPv6 FIB index 0, whatever the argument.
u32 ip6_fib_table_get_index_for_sw_if_index(u32 sw_if_index) {
  return 0;
}

bool ip4_fib_index_is_valid(u32 fib_index) {
  return ip4_fib_get(fib_index) != nullptr;
}

// The entry of the longest prefix covering dst that accept takes, or null.
template <typename Accept>
always_inline const ip4_fib_entry_t *ip4_fib_longest_match(const ip4_fib_t *fib,
                                                           const ip4_address_t *dst,
                                                           Accept accept) {
  // A local copy whose bits are cleared as lengths are tried; the table's own bitmap stays as it
  // is.
  u64 lengths = fib->lengths_in_use;
  while (lengths) {
    // The highest set bit is the longest length left. With /32, /24 and /0 in use, clz gives 31,
    // 39 and 63, so len becomes 32, 24 and 0. The loop condition also keeps zero away from
    // __builtin_clzll(), which is undefined for it.
    u32 len = 63 - (u32)__builtin_clzll(lengths);
    lengths &= ~(1ull << len);
    auto &m = fib->by_len[len];
    auto it = m.find(dst->as_u32 & ip4_preflen_to_mask_u32((u8)len));
    // An entry that accept refuses does not end the search: shorter prefixes are still tried.
    if (it != m.end() && accept(*it->second)) return it->second.get();
  }
  return nullptr;
}

// Longest match without regard to interface state. The result points into the table and is good
// only until the entry is removed; null means no such table or no covering prefix.
const ip4_fib_result_t *ip4_fib_lookup(u32 fib_index, const ip4_address_t *dst) {
  ip4_fib_t *fib = ip4_fib_get(fib_index);
  if (PREDICT_FALSE(!fib)) return nullptr;
  const ip4_fib_entry_t *e = ip4_fib_longest_match(fib, dst, [](const ip4_fib_entry_t &) {
    return true;
  });
  return e ? &e->result : nullptr;
}

ip4_fib_forwarding_t ip4_fib_forwarding(u32 fib_index, const ip4_address_t *dst) {
  // The next hop starts as the destination itself, which is what local and glean results keep.
  ip4_fib_forwarding_t f = {IP4_FIB_RESULT_DROP, ~0u, *dst, ADJ_INDEX_INVALID};
  ip4_fib_t *fib = ip4_fib_get(fib_index);
  if (!fib) return f;
  vnet_main_t *vnm = vnet_get_main();
  // Routes through an interface that is gone or down are passed over.
  const ip4_fib_entry_t *e = ip4_fib_longest_match(fib, dst, [vnm](const ip4_fib_entry_t &c) {
    const ip4_fib_result_t &r = c.result;
    // Local and drop results are taken without looking at the interface, so an address of this
    // host still matches while its interface is down.
    return r.type == IP4_FIB_RESULT_LOCAL || r.type == IP4_FIB_RESULT_DROP ||
           (vnet_sw_interface_is_valid(vnm, r.sw_if_index) &&
            vnet_sw_interface_is_admin_up(vnm, r.sw_if_index));
  });
  if (!e) return f;
  const ip4_fib_result_t &r = e->result;
  f.type = r.type;
  f.sw_if_index = r.sw_if_index;
  if (r.type == IP4_FIB_RESULT_ADJ) {
    f.adj_index = r.adj_index;
    // The packet goes to the neighbor behind the adjacency; if there is no such adjacency, the
    // next hop stays the destination.
    if (const ip_adjacency_t *adj = adj_get(r.adj_index)) f.nh = adj->nh.ip4;
  }
  return f;
}

// Adding the same function twice has no effect, so it runs once per change.
void ip4_fib_change_callback_add(ip4_fib_change_callback_t *cb) {
  auto &v = fib_main().change_callbacks;
  if (std::find(v.begin(), v.end(), cb) == v.end()) v.push_back(cb);
}

// Removing a function that was not added does nothing.
void ip4_fib_change_callback_remove(ip4_fib_change_callback_t *cb) {
  auto &v = fib_main().change_callbacks;
  v.erase(std::remove(v.begin(), v.end(), cb), v.end());
}

void ip4_fib_notify_change(u32 fib_index, const ip4_address_t *prefix, u32 len) {
  fib_main_t &fm = fib_main();
  // A callback's own adjacency work does not notify again.
  if (fm.notifying || fm.change_callbacks.empty()) return;
  ip4_address_t p;
  p.as_u32 = masked(prefix, len);
  fm.notifying = true;
  // Runs over a copy, because a callback may add or remove callbacks and that would invalidate the
  // iteration.
  std::vector<ip4_fib_change_callback_t *> cbs = fm.change_callbacks;
  for (ip4_fib_change_callback_t *cb : cbs) cb(fib_index, &p, len);
  fm.notifying = false;
}

// An interface going up or down changes which routes are usable.
static clib_error_t *fib_sw_interface_admin_up_down(vnet_main_t *, u32, u32) {
  fib_main_t &fm = fib_main();
  ip4_address_t any = {};
  for (u32 fi = 0; fi < fm.ip4_fibs.size(); fi++) ip4_fib_notify_change(fi, &any, 0);
  return 0;
}
VNET_SW_INTERFACE_ADMIN_UP_DOWN_FUNCTION(fib_sw_interface_admin_up_down);

void ip4_fib_interface_address_add(u32 fib_index, u32 sw_if_index, const ip4_address_t *a,
                                   u32 len) {
  source_set(fib_index, a, 32, FIB_SOURCE_INTERFACE_LOCAL, sw_if_index, nullptr, ADJ_INDEX_INVALID);
  if (len < 32)
    source_set(fib_index, a, len, FIB_SOURCE_INTERFACE, sw_if_index, nullptr, ADJ_INDEX_INVALID);
}

// Undoes ip4_fib_interface_address_add() and needs the same length. A path that another interface
// has since taken over stays, because source_remove() compares sw_if_index.
void ip4_fib_interface_address_del(u32 fib_index, u32 sw_if_index, const ip4_address_t *a,
                                   u32 len) {
  source_remove(fib_index, a, 32, FIB_SOURCE_INTERFACE_LOCAL, sw_if_index);
  if (len < 32) source_remove(fib_index, a, len, FIB_SOURCE_INTERFACE, sw_if_index);
}

// A neighbor is a /32 whose next hop is its own address. source_set() locks adj_index for the
// path; the caller's lock stays the caller's.
void ip4_fib_neighbor_add(u32 fib_index, u32 sw_if_index, const ip4_address_t *a, u32 adj_index) {
  source_set(fib_index, a, 32, FIB_SOURCE_ADJ, sw_if_index, a, adj_index);
}

void ip4_fib_neighbor_del(u32 fib_index, u32 sw_if_index, const ip4_address_t *a) {
  source_remove(fib_index, a, 32, FIB_SOURCE_ADJ, sw_if_index);
}

// Checks everything before touching the table, because source_set() would ignore a bad table or
// length in silence. An existing CLI route for the same prefix is replaced, not joined by a second
// path.
clib_error_t *ip4_fib_route_add(u32 fib_index, const ip4_address_t *prefix, u32 len,
                                const ip4_address_t *nh, u32 sw_if_index) {
  if (!ip4_fib_get(fib_index)) return clib_error_return(0, "no such table");
  if (len > 32) return clib_error_return(0, "prefix length %u out of range", len);
  vnet_main_t *vnm = vnet_get_main();
  if (sw_if_index == ~0u) {
    const ip4_fib_result_t *r = ip4_fib_lookup(fib_index, nh);
    if (!r || (r->type != IP4_FIB_RESULT_GLEAN && r->type != IP4_FIB_RESULT_ADJ) ||
        r->sw_if_index == ~0u)
      return clib_error_return(0, "next hop %U is not on a connected subnet; name its interface",
                               format_ip4_address, nh);
    sw_if_index = r->sw_if_index;
  }
  if (!vnet_sw_interface_is_valid(vnm, sw_if_index))
    return clib_error_return(0, "unknown interface %u", sw_if_index);
  ip46_address_t nh46;
  ip46_address_set_ip4(&nh46, nh);
  // Returns with one lock held for this function. source_set() adds the route's lock, and the
  // unlock below drops only the first.
  adj_index_t ai = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh46, sw_if_index);
  if (ai == ADJ_INDEX_INVALID)
    return clib_error_return(0, "cannot create an adjacency towards %U", format_ip4_address, nh);
  source_set(fib_index, prefix, len, FIB_SOURCE_CLI, sw_if_index, nh, ai);
  adj_unlock(ai);  // the route holds its own lock
  return 0;
}

// A null nh and an sw_if_index of ~0 each match anything; values that are given must equal those
// of the stored CLI path. Paths of other sources under the same prefix remain.
clib_error_t *ip4_fib_route_del(u32 fib_index, const ip4_address_t *prefix, u32 len,
                                const ip4_address_t *nh, u32 sw_if_index) {
  ip4_fib_t *fib = ip4_fib_get(fib_index);
  if (!fib) return clib_error_return(0, "no such table");
  if (len > 32) return clib_error_return(0, "prefix length %u out of range", len);
  ip4_fib_entry_t *e = entry_find(fib, prefix, len);
  if (!e || !e->paths[FIB_SOURCE_CLI].present ||
      (nh && e->paths[FIB_SOURCE_CLI].nh.as_u32 != nh->as_u32) ||
      (sw_if_index != ~0u && e->paths[FIB_SOURCE_CLI].sw_if_index != sw_if_index))
    return clib_error_return(0, "no such route %U", format_ip4_address_and_length, prefix, len);
  path_clear(&e->paths[FIB_SOURCE_CLI]);
  // May free e, so the lines below use only the arguments.
  entry_update(fib, e);
  ip4_fib_notify_change(fib_index, prefix, len);
  return 0;
}

// Removes every path that leads through the interface, in all tables and from all sources, which
// also gives back their adjacency locks.
void ip4_fib_interface_removed(u32 sw_if_index) {
  fib_main_t &fm = fib_main();
  for (u32 fi = 0; fi < fm.ip4_fibs.size(); fi++) {
    ip4_fib_t *fib = fm.ip4_fibs[fi].get();
    // Prefixes are collected first, since source_remove() can erase entries and would break a loop
    // over the maps. Once an entry is gone, the remaining sources simply find nothing.
    std::vector<std::pair<ip4_address_t, u32>> prefixes;
    for (u32 len = 0; len <= 32; len++)
      for (auto &kv : fib->by_len[len]) prefixes.push_back({kv.second->prefix, len});
    for (auto &[prefix, len] : prefixes)
      for (u32 s = 0; s < FIB_SOURCE_N; s++)
        source_remove(fi, &prefix, len, (fib_source_t)s, sw_if_index);
  }
}

// Counts prefixes, not paths: a prefix with two sources counts once. An unknown table gives 0.
u32 ip4_fib_n_entries(u32 fib_index) {
  ip4_fib_t *fib = ip4_fib_get(fib_index);
  if (!fib) return 0;
  u32 n = 0;
  for (u32 len = 0; len <= 32; len++) n += (u32)fib->by_len[len].size();
  return n;
}

std::string format_fib_source(std::string s, va_list *args) {
  // Indexed by fib_source_t, so the order must follow that enum.
  static const char *const names[] = {"local", "interface", "cli", "adjacency"};
  u32 src = va_arg(*args, u32);
  s += (src < ARRAY_LEN(names) ? names[src] : "unknown");
  return s;
}

std::string format_fib_protocol(std::string s, va_list *args) {
  u32 proto = va_arg(*args, u32);
  switch (proto) {
    case FIB_PROTOCOL_IP4:
      s += "ipv4";
      return s;
    case FIB_PROTOCOL_IP6:
      s += "ipv6";
      return s;
    case FIB_PROTOCOL_MPLS:
      s += "mpls";
      return s;
  }
  return format(std::move(s), "unknown %u", proto);
}

namespace {

// What `show ip fib` prints of one prefix, copied out of the table.
struct fib_entry_copy_t {
  ip4_address_t prefix;
  u8 len;
  // Copied without adjacency locks, so an adj_index here is only a number to print and must not be
  // used to reach the adjacency.
  fib_path_t paths[FIB_SOURCE_N];
};

struct fib_table_copy_t {
  // Stays ~0 when the table does not exist, which tells that case from an empty table.
  u32 table_id = ~0u;
  std::vector<fib_entry_copy_t> entries;
};

// The table's entries in address order. The copy is taken under the barrier
// and holds nothing of the table, so it is formatted with the workers running.
fib_table_copy_t ip4_fib_copy(u32 fib_index, const ip4_address_t *prefix = nullptr, u32 len = 0) {
  fib_table_copy_t copy;
  vlib_main_t *vm = vlib_get_main();
  {
    // Held only to the end of this block, so the sort below does not keep the workers waiting.
    vlib_worker_barrier_guard_t barrier(vm);
    if (ip4_fib_t *fib = ip4_fib_get(fib_index)) {
      copy.table_id = fib->table_id;
      auto add = [&](const ip4_fib_entry_t *e) {
        fib_entry_copy_t &c = copy.entries.emplace_back();
        c.prefix = e->prefix;
        c.len = e->len;
        memcpy(c.paths, e->paths, sizeof(c.paths));
      };
      if (prefix) {
        // A given prefix is matched exactly; if absent, the copy has a table id but no entries.
        if (const ip4_fib_entry_t *e = entry_find(fib, prefix, len)) add(e);
      } else {
        // Allocates once up front instead of growing the vector again and again while the workers
        // are stopped.
        copy.entries.reserve(ip4_fib_n_entries(fib_index));
        for (u32 l = 0; l <= 32; l++)
          for (auto &kv : fib->by_len[l]) add(kv.second.get());
      }
    }
  }
  std::sort(copy.entries.begin(), copy.entries.end(),
            [](const fib_entry_copy_t &a, const fib_entry_copy_t &b) {
              u32 pa = clib_net_to_host_u32(a.prefix.as_u32),
                  pb = clib_net_to_host_u32(b.prefix.as_u32);
              return pa != pb ? pa < pb : a.len < b.len;
            });
  return copy;
}

std::string format_fib_entry_copy(std::string s, const fib_entry_copy_t &e) {
  vnet_main_t *vnm = vnet_get_main();
  s = format(std::move(s), "%U\n", format_ip4_address_and_length, &e.prefix, (u32)e.len);
  // Marks the first path present with "*". Sources are walked in the same order as in
  // entry_update(), so the mark falls on the path that gives the result.
  bool best = true;
  for (u32 src = 0; src < FIB_SOURCE_N; src++) {
    const fib_path_t &p = e.paths[src];
    if (!p.present) continue;
    s = format(std::move(s), "  %s[%U] ", best ? "*" : " ", format_fib_source, src);
    best = false;
    switch ((fib_source_t)src) {
      case FIB_SOURCE_INTERFACE_LOCAL:
        s = format(std::move(s), "receive %U\n", format_vnet_sw_if_index_name, vnm, p.sw_if_index);
        break;
      case FIB_SOURCE_INTERFACE:
        s = format(std::move(s), "attached glean %U\n", format_vnet_sw_if_index_name, vnm,
                   p.sw_if_index);
        break;
      default:
        s = format(std::move(s), "via %U %U adj %u\n", format_ip4_address, &p.nh,
                   format_vnet_sw_if_index_name, vnm, p.sw_if_index, p.adj_index);
        break;
    }
  }
  return s;
}

}  // namespace

// Returns an empty string for a table that does not exist; an empty table still gets its header
// line.
std::string ip4_fib_format_table(u32 fib_index) {
  fib_table_copy_t copy = ip4_fib_copy(fib_index);
  if (copy.table_id == ~0u) return "";
  std::string s = format(std::string(), "ipv4-VRF:%u, fib_index:%u, %u prefixes\n", copy.table_id,
                         fib_index, (u32)copy.entries.size());
  for (const fib_entry_copy_t &e : copy.entries) s = format_fib_entry_copy(std::move(s), e);
  return s;
}

// ---------------------------------------------------------------------------
// CLI

static clib_error_t *ip_route_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                         vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  // Without a keyword the command adds.
  bool is_del = false, have_prefix = false, have_nh = false;
  ip4_address_t prefix = {}, nh = {};
  u32 len = 0, sw_if_index = ~0u, table_id = 0;
  // Words may come in any order, except that an interface name is accepted only after "via". Each
  // pass must consume something or return an error, so the loop ends.
  while (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "add"))
      is_del = false;
    else if (unformat(input, "del"))
      is_del = true;
    else if (unformat(input, "table %u", &table_id))
      ;
    else if (!have_prefix && unformat(input, "%U", unformat_ip4_address_and_length, &prefix, &len))
      have_prefix = true;
    else if (!have_nh && unformat(input, "via %U", unformat_ip4_address, &nh))
      have_nh = true;
    else if (have_nh && sw_if_index == ~0u &&
             unformat(input, "%U", unformat_vnet_sw_interface, vnm, &sw_if_index))
      ;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  if (!have_prefix) return clib_error_return(0, "expected A.B.C.D/N");
  u32 fib_index = fib_table_find(FIB_PROTOCOL_IP4, table_id);
  if (fib_index == ~0u) return clib_error_return(0, "no such table %u", table_id);
  // A delete needs only the prefix; a next hop or interface narrows what it may match.
  if (is_del)
    return ip4_fib_route_del(fib_index, &prefix, len, have_nh ? &nh : nullptr, sw_if_index);
  if (!have_nh) return clib_error_return(0, "expected via A.B.C.D");
  return ip4_fib_route_add(fib_index, &prefix, len, &nh, sw_if_index);
}

// Not marked mp-safe, because the handler changes the table without taking the barrier itself.
VLIB_CLI_COMMAND(ip_route_command) = {
    .path = "ip route",
    .short_help = "ip route [add|del] [table N] A.B.C.D/N [via A.B.C.D [INTERFACE]]",
    .long_help = nullptr,
    .function = ip_route_command_fn,
    .is_mp_safe = 0,
};

// mp-safe: the table is copied under the barrier and formatted after it.
static clib_error_t *show_ip_fib_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                            vlib_cli_command_t *cmd) {
  ip4_address_t a;
  u32 len;
  // The longer form is tried first and shows exactly that prefix with all its sources. This form
  // and the plain address both look only at FIB index 0.
  if (unformat(input, "%U", unformat_ip4_address_and_length, &a, &len)) {
    if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
    fib_table_copy_t copy = ip4_fib_copy(0, &a, len);
    if (copy.entries.empty()) {
      vlib_cli_output(vm, "%U: no such prefix", format_ip4_address_and_length, &a, len);
      return 0;
    }
    std::string s = format_fib_entry_copy(std::string(), copy.entries[0]);
    vlib_cli_output(vm, "%v", &s);
    return 0;
  }
  // Remembered so that the address can be given back to the input and the error can quote the
  // whole word.
  size_t start = input->index;
  if (unformat(input, "%U", unformat_ip4_address, &a)) {
    // "A.B.C.D/33" and the like are refused whole, not looked up as A.B.C.D.
    if (unformat_check_input(input) == '/') input->index = start;
    if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
    const ip4_fib_result_t *found;
    ip4_fib_result_t r;
    {
      vlib_worker_barrier_guard_t barrier(vm);
      found = ip4_fib_lookup(0, &a);
      // The result is copied while the barrier holds. After it, found is only compared with null,
      // since the entry behind it may already be gone.
      r = found ? *found : ip4_fib_result_t{};
    }
    // Indexed by the result type, so the order must follow that enum.
    static const char *const types[] = {"drop", "local", "glean", "adjacency"};
    if (!found) {
      vlib_cli_output(vm, "%U: no route", format_ip4_address, &a);
      return 0;
    }
    vlib_cli_output(vm, "%U: %s %U adj %d", format_ip4_address, &a, types[r.type],
                    format_vnet_sw_if_index_name, vnet_get_main(), r.sw_if_index, (int)r.adj_index);
    return 0;
  }
  if (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  // With no argument all tables are printed. Each is copied under its own barrier, so two tables
  // may show different moments.
  u32 n_tables = (u32)fib_main().ip4_fibs.size();
  for (u32 i = 0; i < n_tables; i++) {
    std::string s = ip4_fib_format_table(i);
    vlib_cli_output(vm, "%v", &s);
  }
  return 0;
}

VLIB_CLI_COMMAND(show_ip_fib_command) = {
    .path = "show ip fib",
    .short_help = "show ip fib [A.B.C.D | A.B.C.D/N]",
    .long_help = nullptr,
    .function = show_ip_fib_command_fn,
    .is_mp_safe = 1,
};

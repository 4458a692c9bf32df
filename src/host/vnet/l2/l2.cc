// Bridge domains, MAC tables and L2 modes of interfaces.
#include "host/vnet/l2.h"

#include <algorithm>

#include "host/vlib/vlib.h"
#include "host/vnet/api_errno.h"
#include "host/vnet/ethernet.h"
#include "host/vnet/l2/l2_priv.h"

l2_main_t &l2_main = *new l2_main_t;

l2_bd_main_t &l2_bd_main(void) {
  // Never destroyed: bridge domains stay reachable until the process ends.
  static l2_bd_main_t *m = new l2_bd_main_t;
  return *m;
}

namespace {

struct barrier_t {
  vlib_main_t *vm = vlib_get_main();
  barrier_t() { vlib_worker_thread_barrier_sync(vm); }
  ~barrier_t() { vlib_worker_thread_barrier_release(vm); }
};

l2_bridge_domain_t *bd_create(u32 bd_id) {
  l2_bd_main_t &m = l2_bd_main();
  auto *bd = new l2_bridge_domain_t;
  u32 index = 0;
  while (index < m.bds.size() && m.bds[index]) index++;
  if (index == m.bds.size()) m.bds.push_back(nullptr);
  m.bds[index] = bd;
  bd->bd_id = bd_id;
  bd->bd_index = index;
  bd->flags = L2_BD_FLAGS_DEFAULT;
  bd->learn_limit = L2_BD_DEFAULT_LEARN_LIMIT;
  clib_spinlock_init(&bd->lock);
  m.index_by_id[bd_id] = index;
  return bd;
}

void bd_remove_member(l2_bridge_domain_t *bd, u32 sw_if_index) {
  auto &v = bd->members;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const l2_bd_member_t &m) { return m.sw_if_index == sw_if_index; }),
          v.end());
}

// Drops every MAC entry of bd that points at sw_if_index, static ones too:
// whatever takes that index next must not receive frames for those hosts.
void bd_forget_port(l2_bridge_domain_t *bd, u32 sw_if_index) {
  clib_spinlock_lock(&bd->lock);
  for (auto it = bd->fib.begin(); it != bd->fib.end();) {
    if (it->second.sw_if_index != sw_if_index) {
      ++it;
      continue;
    }
    if (!it->second.is_static) bd->n_learned--;
    it = bd->fib.erase(it);
  }
  clib_spinlock_unlock(&bd->lock);
}

// Takes an interface out of its L2 mode (no-op for L3).
void l2_leave(vnet_main_t *vnm, u32 sw_if_index) {
  l2_input_config_t *c = l2_input_config(sw_if_index);
  if (!c || c->mode == MODE_L3) return;
  if (c->mode == MODE_L2_BRIDGE)
    if (l2_bridge_domain_t *bd = l2_bd_get(c->bd_index)) {
      bd_remove_member(bd, sw_if_index);
      bd_forget_port(bd, sw_if_index);
    }
  *c = l2_input_config_t{MODE_L3, ~0u, ~0u, 0, L2_BD_PORT_TYPE_NORMAL};
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  if (si) ethernet_set_flags(vnm, si->hw_if_index, ETHERNET_INTERFACE_FLAG_DEFAULT_L3);
}

clib_error_t *l2_sw_interface_add_del(vnet_main_t *vnm, u32 sw_if_index, u32 is_add) {
  if (is_add) {
    if (l2_main.configs.size() <= sw_if_index) l2_main.configs.resize(sw_if_index + 1);
    l2_main.configs[sw_if_index] = l2_input_config_t{MODE_L3, ~0u, ~0u, 0, L2_BD_PORT_TYPE_NORMAL};
    return 0;
  }
  l2_leave(vnm, sw_if_index);
  // Static entries may point at an interface outside their domain.
  for (l2_bridge_domain_t *bd : l2_bd_main().bds)
    if (bd) bd_forget_port(bd, sw_if_index);
  // Cross-connects towards a deleted interface would send to whatever
  // reuses its index: they go back to L3.
  for (u32 i = 0; i < l2_main.configs.size(); i++)
    if (l2_main.configs[i].mode == MODE_L2_XC &&
        l2_main.configs[i].output_sw_if_index == sw_if_index) {
      clib_warning("%U: cross-connect to a deleted interface removed", format_vnet_sw_if_index_name,
                   vnm, i);
      l2_leave(vnm, i);
    }
  return 0;
}

}  // namespace

VNET_SW_INTERFACE_ADD_DEL_FUNCTION(l2_sw_interface_add_del);

static clib_error_t *l2_init(vlib_main_t *vm) {
  // Bridge domain 0: reserved, never takes members.
  if (!l2_bd_get(0)) bd_create(0);
  return 0;
}
VLIB_INIT_FUNCTION(l2_init);

// ---------------------------------------------------------------------------
// Bridge domains.

u32 bd_find_index(u32 bd_id) {
  l2_bd_main_t &m = l2_bd_main();
  auto it = m.index_by_id.find(bd_id);
  return it == m.index_by_id.end() ? ~0u : it->second;
}

u32 bd_add_bd_index(u32 bd_id) {
  if (bd_id == 0 || bd_id > L2_BD_ID_MAX) return ~0u;
  u32 index = bd_find_index(bd_id);
  if (index != ~0u) return index;
  barrier_t barrier;
  return bd_create(bd_id)->bd_index;
}

int bd_delete(u32 bd_id) {
  if (bd_id == 0) return VNET_API_ERROR_BD_NOT_MODIFIABLE;
  u32 index = bd_find_index(bd_id);
  if (index == ~0u) return VNET_API_ERROR_NO_SUCH_ENTRY;
  l2_bd_main_t &m = l2_bd_main();
  l2_bridge_domain_t *bd = m.bds[index];
  if (!bd->members.empty()) return VNET_API_ERROR_BD_IN_USE;
  barrier_t barrier;
  m.index_by_id.erase(bd_id);
  m.bds[index] = nullptr;
  clib_spinlock_free(&bd->lock);
  delete bd;
  return 0;
}

int bd_set_flags(u32 bd_index, u32 flags, int enable) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return VNET_API_ERROR_NO_SUCH_ENTRY;
  barrier_t barrier;
  if (enable)
    bd->flags |= flags;
  else
    bd->flags &= ~flags;
  return 0;
}

u32 bd_get_flags(u32 bd_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  return bd ? bd->flags : 0;
}

u32 bd_get_bd_id(u32 bd_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  return bd ? bd->bd_id : ~0u;
}

void bd_set_learn_limit(u32 bd_index, u32 limit) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return;
  barrier_t barrier;
  bd->learn_limit = limit;
}

std::vector<l2_bd_member_t> bd_get_members(u32 bd_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  return bd ? bd->members : std::vector<l2_bd_member_t>{};
}

std::vector<u32> bd_get_indices(void) {
  std::vector<u32> v;
  l2_bd_main_t &m = l2_bd_main();
  for (u32 i = 0; i < m.bds.size(); i++)
    if (m.bds[i]) v.push_back(i);
  return v;
}

// ---------------------------------------------------------------------------
// MAC tables.

int l2fib_lookup(u32 bd_index, const u8 *mac, u32 *sw_if_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return 0;
  clib_spinlock_lock(&bd->lock);
  auto it = bd->fib.find(mac_address_as_u64(mac));
  bool found = it != bd->fib.end();
  if (found) *sw_if_index = it->second.sw_if_index;
  clib_spinlock_unlock(&bd->lock);
  return found;
}

int l2fib_add_static(u32 bd_index, const u8 *mac, u32 sw_if_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return VNET_API_ERROR_NO_SUCH_ENTRY;
  clib_spinlock_lock(&bd->lock);
  auto [it, inserted] =
      bd->fib.try_emplace(mac_address_as_u64(mac), l2fib_value_t{sw_if_index, true});
  if (!inserted) {
    if (!it->second.is_static) bd->n_learned--;
    it->second = l2fib_value_t{sw_if_index, true};
  }
  clib_spinlock_unlock(&bd->lock);
  return 0;
}

int l2fib_del(u32 bd_index, const u8 *mac) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return VNET_API_ERROR_NO_SUCH_ENTRY;
  clib_spinlock_lock(&bd->lock);
  auto it = bd->fib.find(mac_address_as_u64(mac));
  int rv = VNET_API_ERROR_NO_SUCH_ENTRY;
  if (it != bd->fib.end()) {
    if (!it->second.is_static) bd->n_learned--;
    bd->fib.erase(it);
    rv = 0;
  }
  clib_spinlock_unlock(&bd->lock);
  return rv;
}

void l2fib_flush(u32 bd_index, u32 sw_if_index) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return;
  clib_spinlock_lock(&bd->lock);
  for (auto it = bd->fib.begin(); it != bd->fib.end();) {
    if (!it->second.is_static && (sw_if_index == ~0u || it->second.sw_if_index == sw_if_index)) {
      bd->n_learned--;
      it = bd->fib.erase(it);
    } else {
      ++it;
    }
  }
  clib_spinlock_unlock(&bd->lock);
}

std::vector<l2fib_entry_t> l2fib_entries(u32 bd_index) {
  std::vector<l2fib_entry_t> v;
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  if (!bd) return v;
  clib_spinlock_lock(&bd->lock);
  for (auto &[key, value] : bd->fib) {
    l2fib_entry_t e{};
    mac_address_from_u64(key, e.mac);
    e.sw_if_index = value.sw_if_index;
    e.is_static = value.is_static;
    v.push_back(e);
  }
  clib_spinlock_unlock(&bd->lock);
  std::sort(v.begin(), v.end(), [](const l2fib_entry_t &a, const l2fib_entry_t &b) {
    return mac_address_as_u64(a.mac) < mac_address_as_u64(b.mac);
  });
  return v;
}

// ---------------------------------------------------------------------------
// Interface modes.

u32 set_int_l2_mode(vlib_main_t *vm, vnet_main_t *vnm, u32 mode, u32 sw_if_index, u32 bd_index,
                    l2_bd_port_type_t port_type, u32 shg, u32 xc_sw_if_index) {
  if (!vnet_sw_interface_is_valid(vnm, sw_if_index) ||
      sw_if_index == vnm->local_interface_sw_if_index)
    return (u32)VNET_API_ERROR_INVALID_SW_IF_INDEX;
  l2_bridge_domain_t *bd = nullptr;
  switch (mode) {
    case MODE_L3:
      break;
    case MODE_L2_BRIDGE:
      if (port_type != L2_BD_PORT_TYPE_NORMAL) return (u32)VNET_API_ERROR_UNIMPLEMENTED;
      if (shg > 255) return (u32)VNET_API_ERROR_INVALID_VALUE;
      bd = l2_bd_get(bd_index);
      if (!bd) return (u32)VNET_API_ERROR_NO_SUCH_ENTRY;
      if (bd_index == 0) return (u32)VNET_API_ERROR_BD_NOT_MODIFIABLE;
      break;
    case MODE_L2_XC:
      if (!vnet_sw_interface_is_valid(vnm, xc_sw_if_index) ||
          xc_sw_if_index == vnm->local_interface_sw_if_index)
        return (u32)VNET_API_ERROR_INVALID_SW_IF_INDEX_2;
      break;
    default:
      return (u32)VNET_API_ERROR_UNIMPLEMENTED;
  }
  if (!vnet_hw_interface_is_ethernet(vnm, vnet_get_sw_interface(vnm, sw_if_index)->hw_if_index) &&
      mode != MODE_L3)
    return (u32)VNET_API_ERROR_INVALID_INTERFACE;

  barrier_t barrier;
  if (l2_main.configs.size() <= sw_if_index) l2_main.configs.resize(sw_if_index + 1);
  l2_leave(vnm, sw_if_index);
  if (mode == MODE_L3) return 0;
  l2_input_config_t &c = l2_main.configs[sw_if_index];
  c.mode = (l2_input_mode_t)mode;
  c.port_type = port_type;
  if (mode == MODE_L2_BRIDGE) {
    c.bd_index = bd_index;
    c.shg = (u8)shg;
    bd->members.push_back(l2_bd_member_t{sw_if_index, (u8)shg});
  } else {
    c.output_sw_if_index = xc_sw_if_index;
  }
  ethernet_set_flags(vnm, vnet_get_sw_interface(vnm, sw_if_index)->hw_if_index,
                     ETHERNET_INTERFACE_FLAG_ACCEPT_ALL);
  return 0;
}

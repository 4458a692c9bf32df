// Bridge domain records and MAC tables, shared by the L2 sources.
#pragma once

#include <unordered_map>
#include <vector>

#include "host/infra/spinlock.h"
#include "host/vnet/ethernet.h"
#include "host/vnet/l2.h"

struct l2fib_value_t {
  u32 sw_if_index;
  bool is_static;
};

struct l2_bridge_domain_t {
  u32 bd_id;
  u32 bd_index;
  u32 flags;  // L2_BD_FLAG_*
  u32 learn_limit;
  // Changed under the barrier only; read by the packet nodes without locks.
  std::vector<l2_bd_member_t> members;
  // The MAC table is written by every thread that learns: behind `lock`.
  clib_spinlock_t lock = nullptr;
  std::unordered_map<u64, l2fib_value_t> fib;  // key: mac_address_as_u64
  u32 n_learned = 0;
};

struct l2_bd_main_t {
  std::vector<l2_bridge_domain_t *> bds;  // by bd_index, null when free
  std::unordered_map<u32, u32> index_by_id;
};

l2_bd_main_t &l2_bd_main(void);

always_inline l2_bridge_domain_t *l2_bd_get(u32 bd_index) {
  l2_bd_main_t &m = l2_bd_main();
  return bd_index < m.bds.size() ? m.bds[bd_index] : nullptr;
}

// Next slots shared by l2-input and l2-flood.
enum { L2_NEXT_DROP, L2_NEXT_OUTPUT, L2_NEXT_FLOOD };

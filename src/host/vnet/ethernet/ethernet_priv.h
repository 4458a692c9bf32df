// State shared by the Ethernet sources: the EtherType dispatch table of
// ethernet-input.
#pragma once

#include <vector>

#include "host/infra/types.h"

struct ethernet_type_next_t {
  u16 type;        // host order
  u16 next_index;  // slot among ethernet-input's next nodes
  u32 node_index;
};

struct ethernet_main_t {
  // Changed on the main thread under the barrier; read by ethernet-input.
  std::vector<ethernet_type_next_t> l3_types;
  u16 ip4_next_index = 0;  // 0 (drop) until ip4-input is registered
  u16 arp_next_index = 0;
};

ethernet_main_t &ethernet_main_get(void);

enum {
  ETHERNET_INPUT_NEXT_DROP,
  ETHERNET_INPUT_NEXT_L2_INPUT,
  ETHERNET_INPUT_N_NEXT,
};

// The `dpdk { ... }` startup section: devices to attach and how to start
// the environment abstraction layer (EAL).
//
//   dpdk {
//     dev 0000:03:00.0 { name eth0 num-rx-queues 2 num-tx-queues 2
//                        num-rx-desc 1024 num-tx-desc 1024 }
//     dev default { num-rx-queues 2 }     # for every dev and vdev without its own
//     vdev net_af_xdp0,iface=veth0 [{ name NAME num-rx-queues N ... }]
//     no-huge  socket-mem 512[,512...]  no-pci  log-level LEVEL
//   }
//
// The parser takes the section's words as the startup configuration's
// tokenizer made them (so every error names its line).
#pragma once

#include <string>
#include <vector>

#include "host/infra/types.h"

struct dpdk_device_config_t {
  bool is_vdev = false;
  std::string id;         // PCI address, or the vdev's name (before the first ',')
  std::string devargs;    // vdev only: what follows the first ','
  std::string name;       // interface name; empty: from the device
  u32 num_rx_queues = 0;  // 0: the default
  u32 num_tx_queues = 0;  // 0: one per thread
  u32 num_rx_desc = 0;
  u32 num_tx_desc = 0;
  u32 line = 0;  // where it was configured
};

struct dpdk_config_t {
  bool present = false;  // the section was given
  std::vector<dpdk_device_config_t> devices;
  dpdk_device_config_t defaults;  // dev default { ... }
  bool no_huge = false;
  bool no_pci = false;
  std::string socket_mem;  // "512" or "512,512"; MB per NUMA node
  std::string log_level;   // EAL log level, e.g. "notice"
};

struct dpdk_config_word_t {
  enum kind_t { WORD, OPEN, CLOSE } kind;
  std::string text;
  u32 line;
};

// Parses the words between the section's braces (not including them).
// On error returns false with *err_line and *err set; err starts with "dpdk:".
bool dpdk_config_parse(const std::vector<dpdk_config_word_t> &words, dpdk_config_t *cfg,
                       u32 *err_line, std::string *err);

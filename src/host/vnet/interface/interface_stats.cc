// The interfaces' counters for programs (the "interfaces" stats section):
// the figures `show interface` prints, summed over the threads.
#include "host/vlib/stats.h"
#include "host/vnet/interface/interface.h"

namespace {

// Adds up what each thread has counted for each interface slot in use, and appends the result to
// the section's output as one table with one row per interface. Cells go into a row by position,
// so the sequence of adds at the end of the loop has to follow the column list. The registration
// at the bottom makes this function the collector of the "interfaces" section.
void collect_interfaces(const vlib_stats_request_t &, std::vector<vlib_stats_table_t> *out) {
  vnet_main_t *vnm = vnet_get_main();
  vnet_interface_main_t &im = vnm->interface_main;
  vlib_stats_table_t t;
  t.prefix = "vnet_interface";
  t.label_names = {"interface", "sw_if_index"};
  // Twelve columns, matched by twelve vlib_stats_add calls below. A column added, removed or moved
  // here needs the same change there, or values land under the wrong name.
  t.columns = {
      {"rx_packets", VLIB_STATS_COUNTER, "Packets received."},
      {"rx_bytes", VLIB_STATS_COUNTER, "Bytes received."},
      {"tx_packets", VLIB_STATS_COUNTER, "Packets sent."},
      {"tx_bytes", VLIB_STATS_COUNTER, "Bytes sent."},
      {"drops", VLIB_STATS_COUNTER, "Packets dropped on receive or transmit."},
      {"punts", VLIB_STATS_COUNTER, "Packets punted."},
      {"rx_errors", VLIB_STATS_COUNTER, "Received packets refused."},
      {"tx_errors", VLIB_STATS_COUNTER, "Packets that could not be sent."},
      {"rx_missed", VLIB_STATS_COUNTER,
       "Received packets the driver or the kernel dropped before the host."},
      {"admin_up", VLIB_STATS_GAUGE, "1 when the interface is administratively up."},
      {"link_up", VLIB_STATS_GAUGE, "1 when the interface's link is up."},
      {"mtu_bytes", VLIB_STATS_GAUGE, "The interface's L3 MTU."},
  };
  auto &pool = im.sw_interfaces;
  for (u32 i = 0; i < pool.len(); i++) {
    // A deleted interface leaves a hole in the pool, so indices in the table can have gaps.
    if (pool.is_free_index(i)) continue;
    vnet_sw_interface_t *si = vnet_get_sw_interface(vnm, i);
    vnet_interface_counters_t sum{};
    for (const auto &per_thread : im.counters) {
      // A thread's vector may be shorter than the pool; that thread then adds nothing for this
      // interface, and the check keeps the index inside the vector.
      if (i >= per_thread.size()) continue;
      const vnet_interface_counters_t &c = per_thread[i];
      for (u32 k = 0; k < VNET_N_COMBINED_INTERFACE_COUNTER; k++) {
        sum.combined[k].packets += c.combined[k].packets;
        sum.combined[k].bytes += c.combined[k].bytes;
      }
      for (u32 k = 0; k < VNET_N_SIMPLE_INTERFACE_COUNTER; k++) sum.simple[k] += c.simple[k];
    }
    std::string name = format(std::string(), "%U", format_vnet_sw_if_index_name, vnm, i);
    vlib_stats_row_t &r = t.row({name, std::to_string(i)});
    vlib_stats_add(r, sum.combined[VNET_INTERFACE_COUNTER_RX].packets);
    vlib_stats_add(r, sum.combined[VNET_INTERFACE_COUNTER_RX].bytes);
    vlib_stats_add(r, sum.combined[VNET_INTERFACE_COUNTER_TX].packets);
    vlib_stats_add(r, sum.combined[VNET_INTERFACE_COUNTER_TX].bytes);
    vlib_stats_add(r, sum.simple[VNET_INTERFACE_COUNTER_DROP]);
    vlib_stats_add(r, sum.simple[VNET_INTERFACE_COUNTER_PUNT]);
    vlib_stats_add(r, sum.simple[VNET_INTERFACE_COUNTER_RX_ERROR]);
    vlib_stats_add(r, sum.simple[VNET_INTERFACE_COUNTER_TX_ERROR]);
    vlib_stats_add(r, sum.simple[VNET_INTERFACE_COUNTER_RX_MISS]);
    vlib_stats_add(r, (si->flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP) ? 1 : 0);
    // The hardware index is checked before it is looked up; without a valid hardware interface
    // link_up reads 0.
    vnet_hw_interface_t *hw = vnet_hw_interface_is_valid(vnm, si->hw_if_index)
                                  ? vnet_get_hw_interface(vnm, si->hw_if_index)
                                  : nullptr;
    vlib_stats_add(r, hw && (hw->flags & VNET_HW_INTERFACE_FLAG_LINK_UP) ? 1 : 0);
    vlib_stats_add(r, si->mtu[VNET_MTU_L3]);
  }
  out->push_back(std::move(t));
}

}  // namespace

VLIB_STATS_SECTION(interfaces, "interfaces", "interface counters, states and MTU",
                   collect_interfaces, false, true)

// Packet generator internals shared by its sources.
#pragma once

#include <atomic>
#include <string>

#include "host/infra/spinlock.h"
#include "host/vlib/node.h"
#include "host/vnet/pcap.h"
#include "host/vnet/pg.h"

struct pg_interface_t {
  u32 instance;
  u32 hw_if_index;
  u32 sw_if_index;
  // Capture: written by whichever thread transmits, behind `lock`;
  // opened and closed by the main thread under the barrier.
  clib_spinlock_t lock = nullptr;
  vnet_pcap_writer_t pcap;
  std::string pcap_path;
  u32 capture_limit = 0;               // frames; 0: no limit
  std::atomic<bool> capturing{false};  // the transmit path's unlocked check
  std::atomic<u64> tx_frames{0};
  ~pg_interface_t() {
    vnet_pcap_writer_close(&pcap);
    clib_spinlock_free(&lock);
  }
};

// The pg interface of a software interface, or null.
pg_interface_t *pg_interface_by_sw_if_index(pg_main_t *pg, u32 sw_if_index);

// Completes a parsed stream: checks its edits, builds the fixed packet and
// the list of per-packet edits.
clib_error_t *pg_stream_finalize(pg_stream_t *s);

// Writes n_bits of value (big-endian) with its least significant bit at
// absolute bit offset lsb (bit 0: the most significant bit of byte 0).
void pg_write_bits(u8 *packet, u32 lsb, u32 n_bits, u64 value);

// Header parsers of the packet generator, by protocol.
unformat_function_t *pg_ip_protocol_parser(u32 protocol);

// The pg device class's transmit function and its trace formatter.
vlib_node_function_t pg_tx_fn;
format_function_t format_pg_tx_trace;

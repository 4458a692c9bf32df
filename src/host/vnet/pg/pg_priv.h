// Packet generator internals shared by its sources.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/infra/spinlock.h"
#include "host/vlib/node.h"
#include "host/vnet/pg/pcap.h"
#include "host/vnet/pg/pg.h"

// Frames a worker transmitted for a capture, until the main thread writes
// them: records of [f64 time][u32 captured length][u32 length][bytes].
struct pg_capture_stage_t {
  clib_spinlock_t lock = nullptr;  // its worker and the main thread only
  std::string records;
  u64 dropped = 0;  // frames that found the stage full
  pg_capture_stage_t() { clib_spinlock_init(&lock); }
  ~pg_capture_stage_t() { clib_spinlock_free(&lock); }
};

struct pg_interface_t {
  u32 instance;
  u32 hw_if_index;
  u32 sw_if_index;
  // Capture: the file is the main thread's alone (opened, written, closed);
  // workers stage their frames per thread and the main thread writes them out
  // each loop iteration. Started and stopped under the barrier.
  clib_spinlock_t lock = nullptr;
  vnet_pcap_writer_t pcap;
  std::string pcap_path;
  u32 capture_limit = 0;               // frames; 0: no limit
  std::atomic<bool> capturing{false};  // the transmit path's unlocked check
  std::atomic<u64> capture_taken{0};   // frames taken for the capture (its limit)
  std::vector<std::unique_ptr<pg_capture_stage_t>> capture_stages;  // by thread
  std::atomic<u64> tx_frames{0};
  ~pg_interface_t() {
    pg_capture_stop(this);
    clib_spinlock_free(&lock);
  }
  static void pg_capture_stop(pg_interface_t *pi);
};

// Capture (pg_tx.cc), main thread. Writes the staged frames out (and ends
// the capture once its count is written).
void pg_capture_flush(pg_interface_t *pi);
// Under the barrier: starts a capture into an opened writer (taken over).
void pg_capture_start(pg_interface_t *pi, vnet_pcap_writer_t *w, const std::string &path,
                      u32 count);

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

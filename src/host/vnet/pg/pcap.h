// pcap files (libpcap format, Ethernet link type): a reader for replay and
// tests, and a writer for captures. Files open in tshark and scapy.
#pragma once

#include <string>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/types.h"

struct vnet_pcap_packet_t {
  f64 timestamp;  // seconds since the epoch
  u32 original_length;
  std::vector<u8> data;
};

// Files are opened with the rights of the client whose command names them
// (see vlib_cli_open_file); only regular files are accepted.

// Reads every frame of an Ethernet pcap file (at most max_packets; 0: all).
// Files larger than the read bound are refused (default 256 MB; 0: none).
clib_error_t *vnet_pcap_read(const std::string &path, std::vector<vnet_pcap_packet_t> *packets,
                             u32 max_packets = 0);

void vnet_pcap_set_max_read_bytes(u64 bytes);
u64 vnet_pcap_max_read_bytes(void);

struct vnet_pcap_writer_impl;  // private
struct vnet_pcap_writer_t {
  vnet_pcap_writer_impl *impl = nullptr;
  u64 n_packets_written = 0;
};

// Creates (truncates) path as an Ethernet capture with the given snap length.
clib_error_t *vnet_pcap_writer_open(vnet_pcap_writer_t *w, const std::string &path,
                                    u32 snaplen = 65535);
// Appends one frame made of n_segments pieces (a buffer chain), stamped `now`
// (seconds since the epoch); orig_len is their total.
void vnet_pcap_write(vnet_pcap_writer_t *w, f64 now, const u8 *const *segments,
                     const u32 *segment_lengths, u32 n_segments);
// Appends one frame already cut to caplen bytes; len is its full length.
void vnet_pcap_write_record(vnet_pcap_writer_t *w, f64 now, const u8 *data, u32 caplen, u32 len);
void vnet_pcap_writer_flush(vnet_pcap_writer_t *w);
void vnet_pcap_writer_close(vnet_pcap_writer_t *w);
bool vnet_pcap_writer_is_open(const vnet_pcap_writer_t *w);

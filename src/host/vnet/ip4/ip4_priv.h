// Private helpers of the IPv4 nodes and tables.
#pragma once

#include "host/vlib/buffer.h"
#include "host/vlib/main.h"
#include "host/vnet/ip4/ip4_packet.h"

// Node indices of the L3 output nodes ip4-rewrite reaches by fixed slot.
extern u32 ip4_rewrite_interface_output_node_index;
extern u32 ip4_rewrite_tunnel_output_node_index;

// Cuts a chain to its first n_bytes (n_bytes not above its length), freeing
// segments left empty. Segments shared with clones are left as they are.
void ip4_buffer_chain_trim(vlib_main_t *vm, vlib_buffer_t *b, u32 n_bytes);

// One's-complement sum of n_bytes of the chain starting offset bytes after
// the first segment's current data; false when the chain holds fewer bytes.
bool ip4_buffer_chain_checksum(vlib_main_t *vm, vlib_buffer_t *b, u32 offset, u32 n_bytes,
                               ip_csum_t *sum);

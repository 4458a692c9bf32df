// Packet trace. Input nodes mark buffers (trace add NODE COUNT); every node
// that sees a marked buffer may add a record, rendered later by that node's
// trace formatter, called as format_trace (s, args) with the arguments
// (vlib_main_t *vm, vlib_node_t *node, void *record).
#pragma once

#include "host/vlib/node.h"

// Adds a record of n_data_bytes (zeroed) to a traced buffer's trace and returns it.
void *vlib_add_trace(vlib_main_t *vm, vlib_node_runtime_t *r, vlib_buffer_t *b,
                     u32 n_data_bytes);

// For input nodes: how many more buffers this node should mark on this thread
// (set by `trace add`), and marking one. Returns 1 when the buffer was marked;
// the node lowers its count itself with vlib_set_trace_count. Frames put with
// vlib_put_frame_to_node to a node named by `trace add` are marked there.
u32 vlib_get_trace_count(vlib_main_t *vm, vlib_node_runtime_t *r);
void vlib_set_trace_count(vlib_main_t *vm, vlib_node_runtime_t *r, u32 count);
int vlib_trace_buffer(vlib_main_t *vm, vlib_node_runtime_t *r, u32 next_index,
                      vlib_buffer_t *b, int follow_chain);

// Starts tracing `count` buffers at input node `node_index` on every thread.
void vlib_trace_add(u32 node_index, u32 count);
void vlib_trace_clear(void);
// Every thread's traces, each packet's records in order, through their
// node's formatter (the text of `show trace`).
std::string vlib_trace_format_all(u32 max_packets);

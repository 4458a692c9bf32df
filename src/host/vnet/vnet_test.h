// Test support for vnet nodes: inject frames into a node on the main
// thread, and a sink node function that records what reaches it (copies of
// the bytes and metadata) and frees the buffers. A test registers the sink
// itself:
//
//   VLIB_REGISTER_NODE(test_sink_node) = {
//       .function = vnet_test_sink_fn, .name = "test-sink", .vector_size = sizeof(u32),
//       .type = VLIB_NODE_TYPE_INTERNAL};
#pragma once

#include <mutex>
#include <vector>

#include "host/vlib/vlib.h"
#include "host/vnet/buffer.h"

struct vnet_test_packet_t {
  u32 node_index;  // the sink that received it
  u32 rx_sw_if_index, tx_sw_if_index;
  u32 flags;
  u32 error;  // b->error: the drop reason, 0 for none
  vnet_buffer_opaque_t meta;
  std::vector<u8> bytes;  // the whole chain from current data
};

inline std::vector<vnet_test_packet_t> &vnet_test_sunk() {
  static std::vector<vnet_test_packet_t> v;
  return v;
}
inline std::mutex &vnet_test_sunk_lock() {
  static std::mutex m;
  return m;
}
// Takes (and clears) what the sinks received so far.
inline std::vector<vnet_test_packet_t> vnet_test_take_sunk() {
  std::lock_guard<std::mutex> g(vnet_test_sunk_lock());
  std::vector<vnet_test_packet_t> v;
  v.swap(vnet_test_sunk());
  return v;
}

inline std::vector<u8> vnet_test_chain_bytes(vlib_main_t *vm, vlib_buffer_t *b) {
  std::vector<u8> v;
  while (true) {
    const u8 *p = (const u8 *)vlib_buffer_get_current(b);
    v.insert(v.end(), p, p + b->current_length);
    if (!(b->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    b = vlib_get_buffer(vm, b->next_buffer);
  }
  return v;
}

inline uword vnet_test_sink_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  {
    std::lock_guard<std::mutex> g(vnet_test_sunk_lock());
    for (u32 i = 0; i < frame->n_vectors; i++) {
      vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
      vnet_test_packet_t p;
      p.node_index = node->node_index;
      p.rx_sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_RX];
      p.tx_sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_TX];
      p.flags = b->flags;
      p.error = b->error;
      p.meta = *vnet_buffer(b);
      p.bytes = vnet_test_chain_bytes(vm, b);
      vnet_test_sunk().push_back(std::move(p));
    }
  }
  vlib_buffer_free(vm, from, frame->n_vectors);
  return frame->n_vectors;
}

// Sends one frame of packets (each one buffer) to node_index on the main
// thread and runs the graph until nothing is pending.
inline void vnet_test_inject(u32 node_index, u32 rx_sw_if_index,
                             const std::vector<std::vector<u8>> &packets,
                             u32 tx_sw_if_index = ~0u) {
  vlib_main_t *vm = vlib_get_main();
  size_t i = 0;
  while (i < packets.size()) {
    vlib_frame_t *f = vlib_get_frame_to_node(vm, node_index);
    for (; i < packets.size() && f->n_vectors < VLIB_FRAME_SIZE; i++) {
      u32 bi;
      if (vlib_buffer_alloc(vm, &bi, 1) != 1) break;
      vlib_buffer_t *b = vlib_get_buffer(vm, bi);
      vlib_buffer_t *last = b;
      vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)packets[i].data(),
                                               (u32)packets[i].size());
      vnet_buffer(b)->sw_if_index[VLIB_RX] = rx_sw_if_index;
      vnet_buffer(b)->sw_if_index[VLIB_TX] = tx_sw_if_index;
      f->buffers[f->n_vectors++] = bi;
    }
    vlib_put_frame_to_node(vm, node_index, f);
    vlib_dispatch_pending(vm);
  }
}

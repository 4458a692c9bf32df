// Receive queues of devices and the threads that poll them.
//
// A driver registers each receive queue of an interface with the input node
// that reads it. Every queue is polled by exactly one thread; each thread
// keeps, per input node, the list of queues placed on it, and an input node
// runs (is POLLING) only on threads whose list is not empty. The node walks
// vnet_rx_queues_polled (vm->thread_index, node->node_index) and reads each
// queue's driver data.
//
// Threads: queues are added, moved and deleted on the main thread under the
// worker barrier (these functions take it), so input nodes read the lists
// without locks.
#pragma once

#include <vector>

#include "host/infra/error.h"
#include "host/infra/types.h"
#include "host/vnet/interface/interface.h"

struct vnet_rx_queue_t {
  u32 hw_if_index;
  u32 queue_id;
  u32 input_node_index;
  u32 thread_index;   // the thread that polls it
  uword driver_data;  // what the input node receives for this queue
};

// Adds queue queue_id of hw_if_index, read by input_node_index. It goes to
// the worker polling the fewest queues (the main thread when there are no
// workers). Returns the thread it was placed on.
u32 vnet_rx_queue_add(u32 hw_if_index, u32 queue_id, u32 input_node_index, uword driver_data);
// Removes every queue of hw_if_index (before the driver frees their data).
void vnet_rx_queue_del_all(u32 hw_if_index);

// Moves a queue to thread_index. 0, or VNET_API_ERROR_INVALID_INTERFACE (the
// interface has no receive queues), NO_SUCH_ENTRY (no such queue) or
// INVALID_VALUE (no such thread).
int vnet_rx_queue_set_thread(u32 hw_if_index, u32 queue_id, u32 thread_index);
// The thread polling the queue, ~0 when there is no such queue.
u32 vnet_rx_queue_get_thread(u32 hw_if_index, u32 queue_id);

// Driver data of the queues input_node_index polls on thread_index, in
// placement order. What an input node walks; empty when none.
const std::vector<uword> &vnet_rx_queues_polled(u32 thread_index, u32 input_node_index);

// Every queue, ordered by interface then queue id.
std::vector<vnet_rx_queue_t> vnet_rx_queues(void);

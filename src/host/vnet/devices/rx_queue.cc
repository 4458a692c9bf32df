// Receive-queue placement: which thread polls which device queue, and the
// `set interface rx-placement` / `show interface rx-placement` commands.
#include "host/vnet/devices/rx_queue.h"

#include <algorithm>
#include <set>

#include "host/vlib/cli.h"
#include "host/vlib/node.h"
#include "host/vlib/threads.h"
#include "host/vnet/api_errno.h"

namespace {

// The queues vector is the record of placement. The polled table is derived from it and rebuilt in
// full by rx_placement_update after each change, so never edit polled on its own. The functions
// that change either one hold the worker barrier, which is what lets vnet_rx_queues_polled read
// without a lock.
struct rx_placement_main_t {
  // Insertion order; a moved queue keeps its place.
  std::vector<vnet_rx_queue_t> queues;
  // [thread][input node]: driver data of the queues that node polls there.
  std::vector<std::vector<std::vector<uword>>> polled;
  // Input nodes that ever had a queue: their state is ours to set.
  std::set<u32> input_nodes;
};

// Never destroyed: workers of a test that did not stop them may still poll.
rx_placement_main_t *const rpm = new rx_placement_main_t;
// Gives vnet_rx_queues_polled something to return by reference when a thread or node has no list.
const std::vector<uword> no_queues;

// Recomputes every thread's lists and the input nodes' per-thread states.
// Caller holds the barrier.
void rx_placement_update(void) {
  // Counts at least one thread, so the main thread has a slot even when the thread count is still
  // zero.
  u32 n_threads = std::max<u32>(vlib_get_n_threads(), 1);
  auto &polled = rpm->polled;
  // Drops every old list, so references returned earlier by vnet_rx_queues_polled become invalid
  // here; this is why the barrier must be held.
  polled.assign(n_threads, {});
  for (const vnet_rx_queue_t &q : rpm->queues) {
    // Indexed without a check: a queue's thread_index must be below n_threads.
    auto &by_node = polled[q.thread_index];
    // Lists grow on demand, so their lengths differ between threads and readers must check the
    // size. If a thread's first queue belongs to node 7, it gets 8 slots, of which 0 to 6 stay
    // empty.
    if (by_node.size() <= q.input_node_index) by_node.resize(q.input_node_index + 1);
    by_node[q.input_node_index].push_back(q.driver_data);
  }
  for (u32 t = 0; t < n_threads; t++) {
    vlib_main_t *vm = vlib_get_main_by_index(t);
    if (!vm) continue;
    // Goes through the remembered nodes, not the current queues, so that a node whose last queue
    // has moved away or been deleted is disabled on that thread.
    for (u32 node : rpm->input_nodes) {
      bool busy = node < polled[t].size() && !polled[t][node].empty();
      vlib_node_set_state(vm, node, busy ? VLIB_NODE_STATE_POLLING : VLIB_NODE_STATE_DISABLED);
    }
  }
}

vnet_rx_queue_t *rx_queue_find(u32 hw_if_index, u32 queue_id) {
  for (vnet_rx_queue_t &q : rpm->queues)
    if (q.hw_if_index == hw_if_index && q.queue_id == queue_id) return &q;
  return nullptr;
}

// Load is the number of queues, not their traffic. Thread 0 is chosen only when there are no
// workers; otherwise the search starts at thread 1 and a tie goes to the lowest index. With loads
// of 2, 1 and 1 on threads 1 to 3, the result is 2.
u32 rx_queue_least_loaded_thread(void) {
  u32 n_threads = vlib_get_n_threads();
  if (n_threads <= 1) return 0;
  std::vector<u32> load(n_threads, 0);
  for (const vnet_rx_queue_t &q : rpm->queues)
    if (q.thread_index < n_threads) load[q.thread_index]++;
  u32 best = 1;
  for (u32 t = 2; t < n_threads; t++)
    if (load[t] < load[best]) best = t;
  return best;
}

}  // namespace

u32 vnet_rx_queue_add(u32 hw_if_index, u32 queue_id, u32 input_node_index, uword driver_data) {
  vlib_main_t *vm = vlib_get_first_main();
  vlib_worker_barrier_guard_t barrier(vm);
  u32 thread = rx_queue_least_loaded_thread();
  // Adding a known queue again refreshes its node and driver data but keeps its thread, so an
  // earlier placement survives; the least loaded thread is used only for a new queue.
  if (vnet_rx_queue_t *q = rx_queue_find(hw_if_index, queue_id)) {
    *q = {hw_if_index, queue_id, input_node_index, q->thread_index, driver_data};
    thread = q->thread_index;
  } else {
    rpm->queues.push_back({hw_if_index, queue_id, input_node_index, thread, driver_data});
  }
  rpm->input_nodes.insert(input_node_index);
  rx_placement_update();
  return thread;
}

void vnet_rx_queue_del_all(u32 hw_if_index) {
  vlib_main_t *vm = vlib_get_first_main();
  vlib_worker_barrier_guard_t barrier(vm);
  std::erase_if(rpm->queues,
                [hw_if_index](const vnet_rx_queue_t &q) { return q.hw_if_index == hw_if_index; });
  // The interface's nodes stay in input_nodes, so this pass can disable those left without queues.
  rx_placement_update();
}

int vnet_rx_queue_set_thread(u32 hw_if_index, u32 queue_id, u32 thread_index) {
  bool any = std::any_of(rpm->queues.begin(), rpm->queues.end(),
                         [=](const vnet_rx_queue_t &q) { return q.hw_if_index == hw_if_index; });
  // Tells an interface with no queues at all from a wrong queue number, which the CLI reports
  // differently.
  if (!any) return VNET_API_ERROR_INVALID_INTERFACE;
  vnet_rx_queue_t *q = rx_queue_find(hw_if_index, queue_id);
  if (!q) return VNET_API_ERROR_NO_SUCH_ENTRY;
  if (thread_index >= std::max<u32>(vlib_get_n_threads(), 1)) return VNET_API_ERROR_INVALID_VALUE;
  // Returns before taking the barrier, so a request that changes nothing does not stop the
  // workers.
  if (q->thread_index == thread_index) return 0;
  vlib_main_t *vm = vlib_get_first_main();
  vlib_worker_barrier_guard_t barrier(vm);
  q->thread_index = thread_index;
  rx_placement_update();
  return 0;
}

u32 vnet_rx_queue_get_thread(u32 hw_if_index, u32 queue_id) {
  vnet_rx_queue_t *q = rx_queue_find(hw_if_index, queue_id);
  // ~0u means the queue is not registered; 0 is a valid answer, the main thread.
  return q ? q->thread_index : ~0u;
}

// The reference holds only until the next placement change, so fetch it anew on each poll and
// don't keep it.
const std::vector<uword> &vnet_rx_queues_polled(u32 thread_index, u32 input_node_index) {
  const auto &polled = rpm->polled;
  if (PREDICT_FALSE(thread_index >= polled.size())) return no_queues;
  const auto &by_node = polled[thread_index];
  if (PREDICT_FALSE(input_node_index >= by_node.size())) return no_queues;
  return by_node[input_node_index];
}

std::vector<vnet_rx_queue_t> vnet_rx_queues(void) {
  // Sorts a copy, leaving the insertion order of the record intact.
  std::vector<vnet_rx_queue_t> v = rpm->queues;
  std::sort(v.begin(), v.end(), [](const vnet_rx_queue_t &a, const vnet_rx_queue_t &b) {
    return a.hw_if_index != b.hw_if_index ? a.hw_if_index < b.hw_if_index : a.queue_id < b.queue_id;
  });
  return v;
}

// ---------------------------------------------------------------------------

static std::string rx_thread_name(u32 thread_index) {
  return thread_index == 0 ? std::string("v2uzur_main") : format({}, "v2uzur_wk_%u", thread_index - 1);
}

static clib_error_t *set_interface_rx_placement_fn(vlib_main_t *vm, unformat_input_t *input,
                                                   vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  u32 hw_if_index = ~0u, queue_id = 0, worker = 0;
  bool main_thread = false, have_worker = false;
  if (!unformat_user(input, unformat_vnet_hw_interface, vnm, &hw_if_index))
    return clib_error_return(0, "unknown interface `%U'", format_unformat_error, input);
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "queue %u", &queue_id)) {
    } else if (unformat(input, "worker %u", &worker)) {
      // When both worker and main are given, the last one wins.
      main_thread = false;
      have_worker = true;
    } else if (unformat(input, "main")) {
      main_thread = true;
      have_worker = false;
    } else {
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
    }
  }
  if (!main_thread && !have_worker) return clib_error_return(0, "worker K or main is required");
  u32 thread = 0;
  if (!main_thread) {
    // Checked before adding 1, since a worker of ~0u would wrap round to thread 0, the main
    // thread.
    if (worker >= vlib_num_workers())
      return clib_error_return(0, "worker %u does not exist (%u workers)", worker,
                               vlib_num_workers());
    thread = worker + 1;
  }
  int rv = vnet_rx_queue_set_thread(hw_if_index, queue_id, thread);
  switch (rv) {
    case 0:
      return 0;
    case VNET_API_ERROR_INVALID_INTERFACE:
      return clib_error_return(0, "%U has no receive queues", format_vnet_hw_if_index_name, vnm,
                               hw_if_index);
    case VNET_API_ERROR_NO_SUCH_ENTRY:
      return clib_error_return(0, "%U has no queue %u", format_vnet_hw_if_index_name, vnm,
                               hw_if_index, queue_id);
    default:
      return clib_error_return(0, "%U", format_vnet_api_errno, rv);
  }
}

VLIB_CLI_COMMAND(set_interface_rx_placement_command) = {
    .path = "set interface rx-placement",
    .short_help = "set interface rx-placement <interface> [queue <n>] [worker <n> | main]",
    .long_help =
        "Moves a receive queue to worker n (threads 1.. are workers 0..) or to the "
        "main thread.",
    .function = set_interface_rx_placement_fn,
    .is_mp_safe = 0,
};

static clib_error_t *show_interface_rx_placement_fn(vlib_main_t *vm, unformat_input_t *input,
                                                    vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  std::vector<vnet_rx_queue_t> queues = vnet_rx_queues();
  u32 n_threads = std::max<u32>(vlib_get_n_threads(), 1);
  for (u32 t = 0; t < n_threads; t++) {
    // Nodes are listed in the order they first appear among the sorted queues, each once per
    // thread.
    std::vector<u32> nodes;
    for (const vnet_rx_queue_t &q : queues)
      if (q.thread_index == t &&
          std::find(nodes.begin(), nodes.end(), q.input_node_index) == nodes.end())
        nodes.push_back(q.input_node_index);
    if (nodes.empty()) continue;
    vlib_cli_output(vm, "Thread %u (%s):", t, rx_thread_name(t).c_str());
    for (u32 node : nodes) {
      vlib_cli_output(vm, "  node %s:", vlib_get_node(vm, node)->name.c_str());
      for (const vnet_rx_queue_t &q : queues)
        if (q.thread_index == t && q.input_node_index == node)
          vlib_cli_output(vm, "    %U queue %u (polling)", format_vnet_hw_if_index_name, vnm,
                          q.hw_if_index, q.queue_id);
    }
  }
  return 0;
}

VLIB_CLI_COMMAND(show_interface_rx_placement_command) = {
    .path = "show interface rx-placement",
    .short_help = "show interface rx-placement",
    .long_help = nullptr,
    .function = show_interface_rx_placement_fn,
    .is_mp_safe = 0,
};

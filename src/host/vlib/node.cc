// Node registration, the graph (next arcs), per-thread node runtimes and
// node error counters.
#include "host/vlib/node.h"

#include <cstdio>
#include <cstdlib>

#include "host/vlib/main_priv.h"
#include "host/vlib/threads.h"

// Pushes at the head in constant time, so the list runs from the last linked record to the first;
// vlib_node_register_all walks it backwards to undo that. The record itself is the list cell, so
// it has to stay alive while it is linked.
void vlib_node_registration_add(vlib_node_registration_t *r) {
  vlib_host_t &h = vlib_host();
  r->next_registration = h.registrations;
  h.registrations = r;
}

void vlib_node_registration_remove(vlib_node_registration_t *r) {
  vlib_host_t &h = vlib_host();
  // p steps over the link fields instead of the records: it points at h.registrations first, then
  // at each next_registration. Unlinking the head is therefore the same store as unlinking a
  // record further down.
  for (vlib_node_registration_t **p = &h.registrations; *p; p = &(*p)->next_registration)
    if (*p == r) {
      *p = r->next_registration;
      r->next_registration = nullptr;
      return;
    }
}

vlib_node_t *vlib_get_node(vlib_main_t *vm, u32 node_index) {
  vlib_host_t &h = vlib_host();
  return node_index < h.nodes.size() ? h.nodes[node_index] : nullptr;
}

vlib_node_t *vlib_get_node_by_name(vlib_main_t *vm, const char *name) {
  vlib_host_t &h = vlib_host();
  if (!name) return nullptr;
  auto it = h.node_by_name.find(name);
  return it == h.node_by_name.end() ? nullptr : h.nodes[it->second];
}

u32 vlib_get_n_nodes(void) {
  return (u32)vlib_host().nodes.size();
}

// The bound is this thread's own runtimes array, not the host's node list. The result points into
// a separately allocated block, so it stays valid when the array of pointers grows as nodes are
// added.
vlib_node_runtime_t *vlib_node_get_runtime(vlib_main_t *vm, u32 node_index) {
  if (node_index >= vm->internal->runtimes.size()) return nullptr;
  return &vm->internal->runtimes[node_index]->rt;
}

// ---------------------------------------------------------------------------
// Error counters: each node's error strings own a range of a global index
// space; every thread counts into its own array over that space.

u32 vlib_error_heap_size(void) {
  return (u32)vlib_host().error_owner.size();
}

// Grows the array to at least n entries, with a floor of 1024 and at least doubling: n = 3 from
// nothing gives 1024, n = 1500 from 1024 gives 2048. Old counts are carried over and new entries
// start at zero.
static void error_counters_grow(vlib_main_internal_t *im, u32 n) {
  if (n <= im->n_error_counters) return;
  u32 cap = clib_max(n, clib_max(1024u, im->n_error_counters * 2));
  std::unique_ptr<std::atomic<u64>[]> c(new std::atomic<u64>[cap]);
  for (u32 i = 0; i < cap; i++)
    c[i].store(i < im->n_error_counters ? im->error_counters[i].load(std::memory_order_relaxed) : 0,
               std::memory_order_relaxed);
  // This frees the old array, so its thread must not be counting into it at the same time;
  // vlib_register_node holds the barrier while it gets here.
  im->error_counters = std::move(c);
  im->n_error_counters = cap;
}

void vlib_error_count(vlib_main_t *vm, u32 heap_index, u64 n) {
  vlib_main_internal_t *im = vm->internal;
  if (PREDICT_FALSE(heap_index >= im->n_error_counters)) return;
  std::atomic<u64> &c = im->error_counters[heap_index];
  // A separate load and store is enough because each thread counts into its own array; with two
  // writers on one array an increment could be lost. The atomic type lets vlib_error_get read the
  // value from another thread without a data race.
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Threads whose array is too short for the index add nothing. The loads are relaxed and made one
// after another, so while workers count, the sum is not a snapshot of a single moment.
u64 vlib_error_get(u32 heap_index) {
  u64 sum = 0;
  for (vlib_main_t *vm : vlib_mains) {
    vlib_main_internal_t *im = vm->internal;
    if (heap_index < im->n_error_counters)
      sum += im->error_counters[heap_index].load(std::memory_order_relaxed);
  }
  return sum;
}

void vlib_node_increment_counter(vlib_main_t *vm, u32 node_index, u32 counter_index,
                                 u64 increment) {
  vlib_host_t &h = vlib_host();
  if (PREDICT_FALSE(node_index >= h.nodes.size())) return;
  vlib_node_t *n = h.nodes[node_index];
  // counter_index is local to the node. Without this check a code past the last string would land
  // in the range of the next node: with base 1 and two strings, code 2 would hit index 3.
  if (PREDICT_FALSE(counter_index >= n->error_strings.size())) return;
  vlib_error_count(vm, n->error_heap_index + counter_index, increment);
}

u64 vlib_node_get_counter(u32 node_index, u32 counter_index) {
  vlib_host_t &h = vlib_host();
  // An unknown node or code reads as 0, which a caller cannot tell from a counter that was never
  // raised.
  if (node_index >= h.nodes.size()) return 0;
  vlib_node_t *n = h.nodes[node_index];
  if (counter_index >= n->error_strings.size()) return 0;
  return vlib_error_get(n->error_heap_index + counter_index);
}

// ---------------------------------------------------------------------------
// Runtimes.

static vlib_node_runtime_priv_t *runtime_create(vlib_main_t *vm, vlib_node_t *n) {
  vlib_node_runtime_priv_t *p = new vlib_node_runtime_priv_t;
  vlib_node_runtime_t &rt = p->rt;
  // Clears runtime_data as well, so a node function finds its private bytes zeroed on the first
  // call.
  memset((void *)&rt, 0, sizeof rt);
  rt.function = n->function;
  rt.node_index = n->index;
  rt.thread_index = (u16)vm->thread_index;
  // A node created while tracing is on starts with the flag set, like the nodes that were there
  // before.
  rt.flags = vlib_host().tracing ? VLIB_NODE_FLAG_TRACE : 0;
  rt.n_next_nodes = (u32)n->next_nodes.size();
  rt.error_base = n->error_heap_index;
  rt.n_errors = (u32)n->error_strings.size();
  // The registered state counts only for input and pre-input nodes; the test below puts the other
  // types back to POLLING.
  rt.state = n->registration ? n->registration->state : VLIB_NODE_STATE_POLLING;
  if (n->type != VLIB_NODE_TYPE_INPUT && n->type != VLIB_NODE_TYPE_PRE_INPUT)
    rt.state = VLIB_NODE_STATE_POLLING;
  p->type = n->type;
  // next_frames uses the same slot numbers as next_nodes. A slot still unresolved is copied as ~0
  // and patched later by node_set_slot.
  for (u32 i = 0; i < n->next_nodes.size(); i++)
    p->next_frames.push_back({nullptr, n->next_nodes[i]});
  return p;
}

static void runtime_add_thread(vlib_main_t *vm, vlib_node_t *n) {
  vlib_main_internal_t *im = vm->internal;
  // The array is indexed by node index, so it is stretched to reach this node, with null in the
  // entries not filled yet.
  if (im->runtimes.size() <= n->index) im->runtimes.resize(n->index + 1, nullptr);
  im->runtimes[n->index] = runtime_create(vm, n);
  if (n->type == VLIB_NODE_TYPE_INPUT) im->input_nodes.push_back(n->index);
  if (n->type == VLIB_NODE_TYPE_PRE_INPUT) im->pre_input_nodes.push_back(n->index);
  // Makes room for the node's error range on this thread; without it vlib_error_count would drop
  // the node's counts.
  error_counters_grow(im, vlib_error_heap_size());
}

void vlib_node_runtimes_init_thread(vlib_main_t *vm) {
  // Sizes the array once for all nodes, so the same call inside runtime_add_thread returns at
  // once.
  error_counters_grow(vm->internal, vlib_error_heap_size());
  for (vlib_node_t *n : vlib_host().nodes) runtime_add_thread(vm, n);
}

// Creates the host record of r; runtimes are added by the caller.
static clib_error_t *node_create(vlib_node_registration_t *r, u32 *index) {
  vlib_host_t &h = vlib_host();
  // The checks come before the node is allocated, so a rejected registration adds no node and no
  // name.
  if (!r->name || !r->name[0]) return clib_error_return(0, "a node registration has no name");
  if (h.node_by_name.count(r->name))
    return clib_error_return(0, "node '%s' registered twice", r->name);
  if (!r->function) return clib_error_return(0, "node '%s' has no function", r->name);
  if (r->runtime_data_bytes > CLIB_CACHE_LINE_BYTES)
    return clib_error_return(0, "node '%s': runtime data of %u bytes exceeds %u", r->name,
                             r->runtime_data_bytes, CLIB_CACHE_LINE_BYTES);
  if (r->n_errors && !r->error_strings)
    return clib_error_return(0, "node '%s': %u errors without strings", r->name, r->n_errors);
  if (h.error_owner.empty()) h.error_owner.push_back({~0u, 0});  // index 0: no error
  // The total includes the reserved entry 0 and may reach 65535, which makes 65534 the highest
  // index handed out.
  if (h.error_owner.size() + r->n_errors > 0xffff)
    return clib_error_return(0, "node '%s': too many error counters", r->name);

  vlib_node_t *n = new vlib_node_t;
  n->function = r->function;
  n->name = r->name;
  n->index = (u32)h.nodes.size();
  n->type = r->type;
  n->flags = r->flags;
  if (r->format_trace) n->flags |= VLIB_NODE_FLAG_TRACE_SUPPORTED;
  n->format_buffer = r->format_buffer;
  n->format_trace = r->format_trace;
  // A null string becomes an empty one instead of being skipped, so later codes keep their
  // positions.
  for (u32 i = 0; i < r->n_errors; i++)
    n->error_strings.push_back(r->error_strings[i] ? r->error_strings[i] : "");
  // Read before the node's own entries are pushed, so it is the index of its error 0. The first
  // node with two errors gets base 1, and the node after it gets base 3.
  n->error_heap_index = (u32)h.error_owner.size();
  for (u32 i = 0; i < r->n_errors; i++) h.error_owner.push_back({n->index, i});
  // A count of 0 means the leading names are counted up to the first null. A hole between names
  // can therefore exist only with an explicit count; it is stored as an empty name, which
  // resolution skips.
  u32 n_next = r->n_next_nodes;
  if (n_next == 0)
    while (n_next < VLIB_NODE_MAX_NEXT_NAMES && r->next_nodes[n_next]) n_next++;
  // Keeps the loop below inside the fixed next_nodes array when an explicit count is too large.
  if (n_next > VLIB_NODE_MAX_NEXT_NAMES) n_next = VLIB_NODE_MAX_NEXT_NAMES;
  for (u32 i = 0; i < n_next; i++) {
    n->next_node_names.push_back(r->next_nodes[i] ? r->next_nodes[i] : "");
    n->next_nodes.push_back(~0u);
  }
  // The record is kept by pointer, and runtime_create reads the initial state through it, so it
  // has to outlive the node.
  n->registration = r;
  h.nodes.push_back(n);
  h.node_by_name[n->name] = n->index;
  r->index = n->index;
  *index = n->index;
  return 0;
}

// Points slot `slot` of node n at next on every thread.
static void node_set_slot(vlib_node_t *n, u32 slot, u32 next) {
  // The host record is set first, then each thread's copy. A thread without a runtime for n is
  // passed over, since runtime_create copies the slot from the host record later.
  n->next_nodes[slot] = next;
  for (vlib_main_t *vm : vlib_mains) {
    vlib_main_internal_t *im = vm->internal;
    if (n->index < im->runtimes.size() && im->runtimes[n->index])
      im->runtimes[n->index]->next_frames[slot].node_index = next;
  }
}

// Resolves every arc known by name only; with `final`, an arc that stays
// unresolved is an error naming both nodes.
clib_error_t *vlib_node_resolve_all(bool final) {
  vlib_host_t &h = vlib_host();
  for (vlib_node_t *n : h.nodes)
    for (u32 slot = 0; slot < n->next_nodes.size(); slot++) {
      // Slots already resolved are left alone, so the function can run again after each new node.
      if (n->next_nodes[slot] != ~0u) continue;
      const std::string &name = n->next_node_names[slot];
      if (name.empty()) continue;  // a hole in the registration's slots
      auto it = h.node_by_name.find(name);
      if (it != h.node_by_name.end())
        node_set_slot(n, slot, it->second);
      else if (final)
        return clib_error_return(0, "node '%s': next node '%s' not found", n->name.c_str(),
                                 name.c_str());
    }
  // Reached only when no named arc is left open. From here on vlib_node_add_named_next refuses
  // unknown names instead of remembering them.
  if (final) h.graph_final = true;
  return 0;
}

clib_error_t *vlib_node_register_all(vlib_main_t *vm) {
  vlib_host_t &h = vlib_host();
  // The list is newest first; register in link order.
  std::vector<vlib_node_registration_t *> regs;
  for (vlib_node_registration_t *r = h.registrations; r; r = r->next_registration)
    regs.push_back(r);
  for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
    u32 index;
    // Stops at the first bad registration; nodes created before it stay in the host's tables.
    if (clib_error_t *e = node_create(*it, &index)) return e;
  }
  if (vlib_node_t *n = vlib_get_node_by_name(vm, "error-drop")) h.error_drop_node = n->index;
  if (vlib_node_t *n = vlib_get_node_by_name(vm, "error-punt")) h.error_punt_node = n->index;
  // The runtimes copy slots that are still ~0; the resolve pass that follows updates the host
  // record and these copies together. It is not final, so a missing name is left open for a node
  // registered later.
  for (vlib_main_t *m : vlib_mains) vlib_node_runtimes_init_thread(m);
  return vlib_node_resolve_all(false);
}

// Graph changes once workers run happen with them parked at the barrier.
u32 vlib_register_node(vlib_main_t *vm, vlib_node_registration_t *r) {
  vlib_host_t &h = vlib_host();
  if (vlib_get_thread_index() != 0) {
    fprintf(stderr, "vlib_register_node: '%s' registered on a worker thread\n", r->name);
    abort();
  }
  // Held until the function returns, because the steps below can reallocate the node list, the
  // runtime arrays and the error counters that workers read.
  vlib_worker_barrier_guard_t barrier(vm, "vlib_graph_update");
  u32 index;
  if (clib_error_t *e = node_create(r, &index)) {
    fprintf(stderr, "vlib_register_node: %s\n", e->what.c_str());
    clib_error_free(e);
    return VLIB_INVALID_NODE_INDEX;
  }
  vlib_node_t *n = h.nodes[index];
  for (vlib_main_t *m : vlib_mains) runtime_add_thread(m, n);
  // Its own arcs, and arcs of other nodes that named it before it existed.
  vlib_node_resolve_all(false);
  // Once the graph is final a missing next node is only reported: the new node stays registered
  // and its slot stays ~0.
  if (h.graph_final)
    for (u32 slot = 0; slot < n->next_nodes.size(); slot++)
      if (n->next_nodes[slot] == ~0u && !n->next_node_names[slot].empty())
        fprintf(stderr, "vlib_register_node: node '%s': next node '%s' not found\n",
                n->name.c_str(), n->next_node_names[slot].c_str());
  if (n->type == VLIB_NODE_TYPE_PROCESS && h.running.load()) {
    vlib_process_create(vm, index);
    vlib_process_start_all(vm);
  }
  return index;
}

static uword node_append_slot(vlib_main_t *vm, vlib_node_t *n, u32 next, const std::string &name) {
  // The slot number indexes next_nodes, next_node_names and every thread's next_frames, so all of
  // them must grow by one together. next may be ~0 for an arc known only by name.
  u32 slot = (u32)n->next_nodes.size();
  n->next_nodes.push_back(next);
  n->next_node_names.push_back(name);
  for (vlib_main_t *m : vlib_mains) {
    vlib_main_internal_t *im = m->internal;
    if (n->index >= im->runtimes.size() || !im->runtimes[n->index]) continue;
    vlib_node_runtime_priv_t *p = im->runtimes[n->index];
    p->next_frames.push_back({nullptr, next});
    p->rt.n_next_nodes = (u32)p->next_frames.size();
  }
  return slot;
}

uword vlib_node_get_next(vlib_main_t *vm, uword node, uword next_node) {
  vlib_host_t &h = vlib_host();
  if (node >= h.nodes.size()) return ~(uword)0;
  vlib_node_t *n = h.nodes[node];
  // Scans in slot order, so the lowest slot wins if two of them lead to the same node.
  for (u32 slot = 0; slot < n->next_nodes.size(); slot++)
    if (n->next_nodes[slot] == next_node) return slot;
  return ~(uword)0;
}

uword vlib_node_add_next(vlib_main_t *vm, uword node, uword next_node) {
  vlib_host_t &h = vlib_host();
  if (node >= h.nodes.size() || next_node >= h.nodes.size()) {
    fprintf(stderr, "vlib_node_add_next: no node %lu or %lu\n", (unsigned long)node,
            (unsigned long)next_node);
    abort();
  }
  // Looked up before the thread check, so a worker may ask for an arc that already exists; only a
  // new arc from a worker aborts.
  uword slot = vlib_node_get_next(vm, node, next_node);
  if (slot != ~(uword)0) return slot;
  vlib_node_t *n = h.nodes[node];
  vlib_node_t *next = h.nodes[next_node];
  if (vlib_get_thread_index() != 0) {
    fprintf(stderr, "vlib_node_add_next: new arc %s -> %s from worker thread %u\n", n->name.c_str(),
            next->name.c_str(), vlib_get_thread_index());
    abort();
  }
  vlib_worker_barrier_guard_t barrier(vm, "vlib_graph_update");
  // An arc declared by name and not resolved yet is that arc.
  for (u32 s = 0; s < n->next_nodes.size(); s++)
    if (n->next_nodes[s] == ~0u && n->next_node_names[s] == next->name) {
      // Filling the declared slot keeps the number the node's own code uses for this arc.
      // Appending instead would leave the declared slot to be resolved later as a second arc to
      // the same node.
      node_set_slot(n, s, next->index);
      return s;
    }
  return node_append_slot(vm, n, next->index, next->name);
}

uword vlib_node_add_named_next(vlib_main_t *vm, uword node, const char *name) {
  vlib_host_t &h = vlib_host();
  if (vlib_node_t *next = vlib_get_node_by_name(vm, name))
    return vlib_node_add_next(vm, node, next->index);
  // A null name ends here too, because vlib_get_node_by_name returns null for it. A bad node index
  // gives ~0 here, but aborts in vlib_node_add_next when the name is known.
  if (node >= h.nodes.size() || !name) return ~(uword)0;
  vlib_node_t *n = h.nodes[node];
  if (h.graph_final) {
    fprintf(stderr, "vlib_node_add_named_next: node '%s': next node '%s' not found\n",
            n->name.c_str(), name);
    return ~(uword)0;
  }
  // Before the graph is built a name may refer to a node registered later.
  for (u32 s = 0; s < n->next_nodes.size(); s++)
    if (n->next_node_names[s] == name) return s;
  // The slot number is settled now although the target is not; vlib_node_resolve_all fills in the
  // index once a node of that name exists.
  return node_append_slot(vm, n, ~0u, name);
}

// Changes only the runtime of vm's thread; the same node keeps its state on the others. An index
// out of range is ignored.
void vlib_node_set_state(vlib_main_t *vm, u32 node_index, vlib_node_state_t state) {
  if (node_index >= vm->internal->runtimes.size()) return;
  vm->internal->runtimes[node_index]->rt.state = state;
}

vlib_node_state_t vlib_node_get_state(vlib_main_t *vm, u32 node_index) {
  // An unknown node reads as DISABLED, so a caller does not take it for one that is being polled.
  if (node_index >= vm->internal->runtimes.size()) return VLIB_NODE_STATE_DISABLED;
  return vm->internal->runtimes[node_index]->rt.state;
}

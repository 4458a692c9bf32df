// Node error counters as operators see them: the drop nodes' counting,
// `show errors` and `clear errors`.
#include <cstdio>

#include "host/vlib/cli.h"
#include "host/vlib/main_priv.h"
#include "host/vlib/trace.h"

namespace {
// Turns the error index carried by a dropped buffer into per-thread counts, trace text and CLI
// output. vlib_error_drop_frame settles on an index for each buffer, counts it, stores it in the
// trace record of a traced buffer and frees the frame. The trace formatter and `show errors` map
// an index back through error_owner, which gives the owning node and the code within that node's
// error_strings.
struct error_trace_t {
  u32 error;  // global counter index the buffer was counted under
};
}  // namespace

std::string format_vlib_error_trace(std::string s, va_list *args) {
  // The first two arguments are read only to step the list on to the trace record.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const error_trace_t *t = va_arg(*args, const error_trace_t *);
  vlib_host_t &h = vlib_host();
  if (t->error == 0 || t->error >= h.error_owner.size()) {
    s += "unknown error";
    return s;
  }
  auto [node, code] = h.error_owner[t->error];
  vlib_node_t *n = h.nodes[node];
  s += n->name;
  s += ": ";
  s += n->error_strings[code];
  return s;
}

uword vlib_error_drop_frame(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vlib_host_t &h = vlib_host();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  // Fallback counter for buffers with error 0 or an index beyond the table.
  u32 own = h.nodes[node->node_index]->error_heap_index;
  u32 heap_size = (u32)h.error_owner.size();
  // Runs of one error are counted with one update.
  u32 run_error = ~0u;
  u64 run = 0;
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    u32 e = b->error;
    if (e == 0 || e >= heap_size) e = own;
    // With own = 3, errors 5, 5, 0, 7 add 2 to counter 5, then 1 to counter 3; the 1 for counter 7
    // waits until after the loop.
    if (e != run_error) {
      if (run) vlib_error_count(vm, run_error, run);
      run_error = e;
      run = 0;
    }
    run++;
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      error_trace_t *t = (error_trace_t *)vlib_add_trace(vm, node, b, sizeof *t);
      // Stores the index after the fallback, so the trace names the counter that was really
      // raised.
      t->error = e;
    }
  }
  if (run) vlib_error_count(vm, run_error, run);
  vlib_buffer_free(vm, from, n);
  return n;
}

static clib_error_t *show_errors_fn(vlib_main_t *vm, unformat_input_t *input,
                                    vlib_cli_command_t *cmd) {
  vlib_host_t &h = vlib_host();
  char line[512];
  snprintf(line, sizeof line, "%12s  %-32s  %s", "Count", "Node", "Reason");
  vlib_cli_output(vm, "%s", line);
  // Starts at 1 because index 0 means no error.
  for (u32 i = 1; i < h.error_owner.size(); i++) {
    u64 c = vlib_error_get(i);
    if (!c) continue;
    auto [node, code] = h.error_owner[i];
    vlib_node_t *n = h.nodes[node];
    snprintf(line, sizeof line, "%12llu  %-32s  %s", (unsigned long long)c, n->name.c_str(),
             n->error_strings[code].c_str());
    vlib_cli_output(vm, "%s", line);
  }
  return 0;
}

VLIB_CLI_COMMAND(vlib_show_errors_command) = {
    .path = "show errors",
    .short_help = "show errors",
    .long_help = nullptr,
    .function = show_errors_fn,
    .is_mp_safe = 0,
};

static clib_error_t *clear_errors_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  // Under the barrier: no worker is between its load and store of a counter.
  for (vlib_main_t *m : vlib_mains) {
    vlib_main_internal_t *im = m->internal;
    // Each thread has its own counter array, bounded by its own length.
    for (u32 i = 0; i < im->n_error_counters; i++)
      im->error_counters[i].store(0, std::memory_order_relaxed);
  }
  return 0;
}

VLIB_CLI_COMMAND(vlib_clear_errors_command) = {
    .path = "clear errors",
    .short_help = "clear errors",
    .long_help = nullptr,
    .function = clear_errors_fn,
    .is_mp_safe = 0,
};

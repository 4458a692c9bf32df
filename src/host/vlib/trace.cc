// Packet trace storage and its commands.
//
// Each thread keeps its own packets; a traced buffer's trace_handle names
// (thread, generation, packet). A record added on another thread than the
// one holding the packet (after a handoff) starts a new packet there, so a
// thread only ever writes its own storage. Rendering takes the barrier.
#include "host/vlib/trace.h"

#include <cmath>
#include <cstdio>

#include "host/vlib/cli.h"
#include "host/vlib/main_priv.h"
#include "host/vlib/threads.h"

// trace_handle: thread (8 bits) | generation (4 bits) | packet (20 bits).
enum : u32 {
  TRACE_PACKET_BITS = 20,
  // Doubles as the mask that cuts the packet number out of a handle. New packets are refused once
  // 1048575 are stored, so the highest index handed out is 1048574.
  TRACE_MAX_PACKETS = (1u << TRACE_PACKET_BITS) - 1,
  TRACE_MAX_RECORDS = 256,  // per packet; a looping path cannot grow without bound
  TRACE_MAX_THREADS = 256,
};

always_inline u32 trace_handle(u32 thread, u32 gen, u32 packet) {
  // Only the low 4 bits of the generation fit: thread 1, generation 17, packet 5 gives 0x01100005.
  return (thread << 24) | ((gen & 15) << TRACE_PACKET_BITS) | packet;
}

// Starts a packet on this thread for b. Returns false when the storage is full.
static bool trace_new_packet(vlib_main_t *vm, vlib_buffer_t *b) {
  vlib_trace_main_t &tm = vm->internal->trace;
  if (tm.packets.size() >= TRACE_MAX_PACKETS || vm->thread_index >= TRACE_MAX_THREADS) return false;
  // The size before emplace_back is the new packet's index, so the handle has to be built first.
  b->trace_handle = trace_handle(vm->thread_index, tm.generation, (u32)tm.packets.size());
  b->flags |= VLIB_BUFFER_IS_TRACED;
  tm.packets.emplace_back();
  return true;
}

// The packet of b on this thread, or null when b's handle names another
// thread or a cleared trace.
static vlib_trace_packet_t *trace_packet(vlib_main_t *vm, vlib_buffer_t *b) {
  vlib_trace_main_t &tm = vm->internal->trace;
  u32 h = b->trace_handle;
  if ((h >> 24) != vm->thread_index || ((h >> TRACE_PACKET_BITS) & 15) != (tm.generation & 15))
    return nullptr;
  u32 p = h & TRACE_MAX_PACKETS;
  // The 4-bit generation repeats after 16 clears, so an old handle can match again; the range
  // check keeps it from indexing past the packets stored now.
  return p < tm.packets.size() ? &tm.packets[p] : nullptr;
}

// A record nobody keeps. Sized generously once, so that two records taken
// one after the other (a two-at-a-time loop) never move under the first.
static void *trace_scratch(vlib_trace_main_t &tm, u32 n_bytes) {
  // The minimum of 1024 words covers records up to 8184 bytes: (8184 + 7) / 8 + 1 = 1024. A larger
  // one can move the buffer and make earlier scratch pointers stale.
  size_t words = clib_max((size_t)(n_bytes + 7) / 8 + 1, (size_t)1024);
  if (tm.scratch.size() < words) tm.scratch.resize(words);
  memset(tm.scratch.data(), 0, n_bytes);
  return tm.scratch.data();
}

static void *trace_add_record(vlib_main_t *vm, vlib_trace_packet_t *p, u32 node_index,
                              u32 n_data_bytes) {
  // A full packet still yields writable memory, so nodes fill in their record without a null
  // check; it is just not rendered.
  if (p->records.size() >= TRACE_MAX_RECORDS)
    return trace_scratch(vm->internal->trace, n_data_bytes);
  vlib_trace_record_t r;
  r.time = vlib_time_now(vm);
  r.node_index = node_index;
  r.n_bytes = n_data_bytes;
  // Rounds up to 8-byte words plus one spare: 4 bytes take 2 words, and a record of 0 bytes still
  // gets one.
  u32 words = (n_data_bytes + 7) / 8 + 1;
  r.data.reset(new u64[words]());
  // Taken before the move: the heap block changes owner but not address, so the pointer holds even
  // when the record list grows later.
  void *d = r.data.get();
  p->records.push_back(std::move(r));
  return d;
}

void *vlib_add_trace(vlib_main_t *vm, vlib_node_runtime_t *r, vlib_buffer_t *b, u32 n_data_bytes) {
  vlib_trace_main_t &tm = vm->internal->trace;
  if (!(b->flags & VLIB_BUFFER_IS_TRACED)) return trace_scratch(tm, n_data_bytes);
  vlib_trace_packet_t *p = trace_packet(vm, b);
  // A marked buffer without a packet here came from another thread or outlived a clear. Its new
  // handle lets later records on this thread find the new packet directly.
  if (!p) {
    if (!trace_new_packet(vm, b)) return trace_scratch(tm, n_data_bytes);
    p = &tm.packets.back();
  }
  return trace_add_record(vm, p, r->node_index, n_data_bytes);
}

// Opens the receiving thread's packet with a handoff record. The traced flag is not looked at, and
// trace_new_packet sets it, so an unmarked buffer passed here can become traced.
void vlib_trace_handoff(vlib_main_t *vm, vlib_buffer_t *b, u32 from_thread) {
  if (trace_packet(vm, b)) return;
  if (!trace_new_packet(vm, b)) return;
  u32 *from = (u32 *)trace_add_record(vm, &vm->internal->trace.packets.back(), ~0u, sizeof(u32));
  *from = from_thread;
}

u32 vlib_get_trace_count(vlib_main_t *vm, vlib_node_runtime_t *r) {
  return vlib_runtime_priv(vm, r->node_index)->trace_count;
}

void vlib_set_trace_count(vlib_main_t *vm, vlib_node_runtime_t *r, u32 count) {
  vlib_runtime_priv(vm, r->node_index)->trace_count = count;
}

// Gives the later segments of a chain the head's handle, so a record added through one of them
// lands in the same packet. The head must have its new handle before this runs.
static void trace_mark_chain(vlib_main_t *vm, vlib_buffer_t *b, bool follow_chain) {
  u32 h = b->trace_handle;
  while (follow_chain && (b->flags & VLIB_BUFFER_NEXT_PRESENT)) {
    b = vlib_get_buffer(vm, b->next_buffer);
    b->flags |= VLIB_BUFFER_IS_TRACED;
    b->trace_handle = h;
  }
}

int vlib_trace_buffer(vlib_main_t *vm, vlib_node_runtime_t *r, u32 next_index, vlib_buffer_t *b,
                      int follow_chain) {
  if (!vlib_host().tracing) return 0;
  if (!trace_new_packet(vm, b)) return 0;
  trace_mark_chain(vm, b, follow_chain);
  return 1;
}

// Frames put to a node that `trace add` named mark their first buffers.
void vlib_trace_mark_frame(vlib_main_t *vm, vlib_node_runtime_priv_t *p, vlib_frame_t *f) {
  for (u32 i = 0; i < f->n_vectors && p->trace_count > 0; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, f->buffers[i]);
    // A buffer already in a packet here does not use up the count; one whose handle is stale or
    // names another thread is marked afresh and counted.
    if ((b->flags & VLIB_BUFFER_IS_TRACED) && trace_packet(vm, b)) continue;
    if (!trace_new_packet(vm, b)) return;
    trace_mark_chain(vm, b, true);
    p->trace_count--;
  }
}

namespace {
// Sets the host-wide switch and the flag nodes test on their runtime. It writes the runtimes of
// every thread, so both callers take the barrier first.
void trace_set_flags(bool on) {
  vlib_host().tracing = on;
  for (vlib_main_t *m : vlib_mains)
    for (vlib_node_runtime_priv_t *p : m->internal->runtimes) {
      if (on)
        p->rt.flags |= VLIB_NODE_FLAG_TRACE;
      else
        p->rt.flags &= ~VLIB_NODE_FLAG_TRACE;
    }
}
}  // namespace

// Each thread gets the full count, so 3 on a host with two workers can mark 9 buffers. It adds to
// what an earlier call left over.
void vlib_trace_add(u32 node_index, u32 count) {
  vlib_worker_barrier_guard_t barrier(vlib_get_main(), "vlib_trace");
  trace_set_flags(true);
  for (vlib_main_t *m : vlib_mains) {
    vlib_main_internal_t *im = m->internal;
    if (node_index >= im->runtimes.size()) return;
    u32 &c = im->runtimes[node_index]->trace_count;
    // Summed in 64 bits: 3 left plus 4294967295 is clamped to 1048575, where a 32-bit sum would
    // wrap to 2.
    c = (u32)clib_min((u64)c + count, (u64)TRACE_MAX_PACKETS);
  }
}

void vlib_trace_clear(void) {
  vlib_worker_barrier_guard_t barrier(vlib_get_main(), "vlib_trace");
  trace_set_flags(false);
  for (vlib_main_t *m : vlib_mains) {
    vlib_main_internal_t *im = m->internal;
    im->trace.packets.clear();
    // Buffers in flight keep their traced flag and old handle; the new generation makes
    // trace_packet turn those handles down.
    im->trace.generation++;
    for (vlib_node_runtime_priv_t *p : im->runtimes) p->trace_count = 0;
  }
}

std::string vlib_format_time_hms(f64 t) {
  // The negated test also turns NaN into 0, which t < 0 would let through.
  if (!(t >= 0)) t = 0;
  // Rounding before the split lets the carry reach the upper fields: 59.9999996 s becomes 60000000
  // us and prints as 00:01:00:000000.
  u64 usec_total = (u64)llround(t * 1e6);
  u64 usec = usec_total % 1000000, sec = usec_total / 1000000;
  char buf[64];
  snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu:%06llu", (unsigned long long)(sec / 3600),
           (unsigned long long)(sec / 60 % 60), (unsigned long long)(sec % 60),
           (unsigned long long)usec);
  return buf;
}

// Turns plain arguments into the va_list pointer a format function takes. Nothing checks them, so
// their order and types must match what the formatter reads with va_arg.
static std::string call_formatter(format_function_t *f, std::string s, ...) {
  va_list va;
  va_start(va, s);
  s = f(std::move(s), &va);
  va_end(va);
  return s;
}

// max_packets limits each thread, not the whole text. The barrier keeps workers from changing
// their storage while it is read.
std::string vlib_trace_format_all(u32 max_packets) {
  vlib_worker_barrier_guard_t barrier(vlib_get_main(), "vlib_trace");
  vlib_host_t &h = vlib_host();
  std::string s;
  for (vlib_main_t *m : vlib_mains) {
    vlib_trace_main_t &tm = m->internal->trace;
    s += "------------------- Start of thread " + std::to_string(m->thread_index) + " " +
         m->internal->name + " -------------------\n";
    if (tm.packets.empty()) {
      s += "No packets in trace buffer\n";
      continue;
    }
    u32 n = (u32)clib_min((uword)max_packets, tm.packets.size());
    for (u32 i = 0; i < n; i++) {
      s += "Packet " + std::to_string(i + 1) + "\n\n";
      for (const vlib_trace_record_t &r : tm.packets[i].records) {
        s += vlib_format_time_hms(r.time) + ": ";
        // ~0u marks the record of vlib_trace_handoff, which belongs to no node, so this test must
        // come before the index into h.nodes.
        if (r.node_index == ~0u) {
          char line[96];
          snprintf(line, sizeof line, "handoff_trace\n  HANDED-OFF: from thread %u",
                   *(const u32 *)r.data.get());
          s += line;
        } else {
          vlib_node_t *node = h.nodes[r.node_index];
          s += node->name + "\n  ";
          if (node->format_trace)
            s = call_formatter(node->format_trace, std::move(s), m, node, (void *)r.data.get());
          else
            s += "(no trace formatter)";
        }
        s += "\n";
      }
      s += "\n";
    }
  }
  return s;
}

// ---------------------------------------------------------------------------

static clib_error_t *trace_add_fn(vlib_main_t *vm, unformat_input_t *input,
                                  vlib_cli_command_t *cmd) {
  std::string name;
  u32 count = 0;
  if (!unformat(input, "%s %u", &name, &count))
    return clib_error_return(0, "expected: trace add NODE COUNT");
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  vlib_node_t *n = vlib_get_node_by_name(vm, name.c_str());
  if (!n) return clib_error_return(0, "node '%s' not found", name.c_str());
  if (n->type == VLIB_NODE_TYPE_PROCESS)
    return clib_error_return(0, "node '%s' is a process and sees no packets", name.c_str());
  vlib_trace_add(n->index, count);
  return 0;
}

VLIB_CLI_COMMAND(vlib_trace_add_command) = {
    .path = "trace add",
    .short_help = "trace add NODE COUNT",
    .long_help = nullptr,
    .function = trace_add_fn,
    .is_mp_safe = 0,
};

static clib_error_t *show_trace_fn(vlib_main_t *vm, unformat_input_t *input,
                                   vlib_cli_command_t *cmd) {
  u32 max = 50;
  // A max without a number matches nothing and ends in the error; if max is repeated, the last
  // value counts.
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "max %u", &max))
      ;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  std::string text = vlib_trace_format_all(max);
  // One output call per line keeps the CLI's line convention.
  size_t pos = 0;
  // Blank lines come out as empty output calls, while the newline that ends the text starts no
  // further line, since pos then equals the size.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    vlib_cli_output(vm, "%s", text.substr(pos, nl - pos).c_str());
    pos = nl + 1;
  }
  return 0;
}

VLIB_CLI_COMMAND(vlib_show_trace_command) = {
    .path = "show trace",
    .short_help = "show trace [max N]",
    .long_help = nullptr,
    .function = show_trace_fn,
    .is_mp_safe = 0,
};

static clib_error_t *clear_trace_fn(vlib_main_t *vm, unformat_input_t *input,
                                    vlib_cli_command_t *cmd) {
  vlib_trace_clear();
  return 0;
}

VLIB_CLI_COMMAND(vlib_clear_trace_command) = {
    .path = "clear trace",
    .short_help = "clear trace",
    .long_help = nullptr,
    .function = clear_trace_fn,
    .is_mp_safe = 0,
};

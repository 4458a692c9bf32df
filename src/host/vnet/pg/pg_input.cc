// pg-input: generates the packets of the enabled streams placed on this
// thread and hands them to each stream's first node.
#include <cmath>

#include "host/vlib/vlib.h"
#include "host/vnet/pg/pg_priv.h"

// The enum and the strings are both generated from this list, which keeps each counter index in
// step with its text.
#define foreach_pg_input_error \
  _(NONE, "no error")          \
  _(NO_BUFFERS, "packets not generated: no buffers")

enum pg_input_error_t {
#define _(f, s) PG_INPUT_ERROR_##f,
  foreach_pg_input_error
#undef _
      PG_INPUT_N_ERROR,
};

static const char *const pg_input_error_strings[] = {
#define _(f, s) s,
    foreach_pg_input_error
#undef _
};

// The stream is recorded by index, not by pointer, because it may be deleted before the trace is
// shown. Only the first 128 bytes of a packet are kept; packet_length is the full length.
struct pg_input_trace_t {
  u32 stream_index;
  u32 sw_if_index;
  u32 packet_length;
  u32 node_index;
  u8 data[128];
};

static std::string format_pg_input_trace(std::string s, va_list *args) {
  vlib_main_t *vm = va_arg(*args, vlib_main_t *);
  // The node argument is unused but must be taken off the list to reach the trace record.
  va_arg(*args, vlib_node_t *);
  const pg_input_trace_t *t = va_arg(*args, const pg_input_trace_t *);
  pg_stream_t *st =
      t->stream_index < pg_main.streams.size() ? pg_main.streams[t->stream_index].get() : nullptr;
  s = format(std::move(s), "stream %s, %u bytes, sw_if_index %u", st ? st->name.c_str() : "(deleted)",
             t->packet_length, t->sw_if_index);
  vlib_node_t *n = vlib_get_node(vm, t->node_index);
  u32 len = clib_min(t->packet_length, (u32)sizeof(t->data));
  // The bytes are formatted by the node the stream feeds, which knows what header they begin with.
  // An empty packet prints only its summary line.
  if (n && n->format_buffer && len > 0) s = format(std::move(s), "\n  %U", n->format_buffer, t->data, len);
  return s;
}

// How many packets the stream is due on this call.
static u32 pg_stream_n_due(vlib_main_t *vm, pg_stream_t *s) {
  u64 n = s->n_max_frame ? s->n_max_frame : VLIB_FRAME_SIZE;
  if (s->rate_packets_per_second > 0) {
    f64 now = vlib_time_now(vm);
    f64 dt = now - s->time_last_generate;
    s->time_last_generate = now;
    // Time that stands still or runs backwards adds nothing.
    s->packet_accumulator += dt > 0 ? dt * s->rate_packets_per_second : 0;
    // Only whole packets are sent and the rest is carried over: 100 packets a second after 0.255 s
    // make 25.5, so 25 go out now and 0.5 stays.
    f64 whole = std::floor(s->packet_accumulator);
    n = clib_min(n, (u64)whole);
    s->packet_accumulator -= (f64)n;
    // An idle stream does not save up more than a frame.
    if (s->packet_accumulator > VLIB_FRAME_SIZE) s->packet_accumulator = VLIB_FRAME_SIZE;
  }
  // Never more than the limit still allows: with a limit of 6 and 4 generated, 2.
  if (s->n_packets_limit) n = clib_min(n, s->n_packets_limit - s->n_packets_generated);
  // A larger n_max_frame is cut here, because pg_generate's buffer array holds one frame.
  return (u32)clib_min(n, (u64)VLIB_FRAME_SIZE);
}

// Fills a fresh buffer with bytes (chaining when they exceed one buffer);
// false when the pool ran out before the end.
static bool pg_fill_buffer(vlib_main_t *vm, vlib_buffer_t *b, const u8 *bytes, u32 n,
                           u32 data_size) {
  // A longer packet is spread over a chain; b must be fresh, since the copy appends to it.
  if (n <= data_size) {
    // An empty replayed record may come with no storage at all.
    if (n) memcpy(b->data, bytes, n);
    b->current_length = (u16)n;
    return true;
  }
  vlib_buffer_t *last = b;
  return vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)bytes, n) == n;
}

// Builds, traces and enqueues one batch for one stream and returns how many packets went out.
static u32 pg_generate(vlib_main_t *vm, vlib_node_runtime_t *node, pg_stream_t *s) {
  u32 n = pg_stream_n_due(vm, s);
  if (n == 0) return 0;
  u32 buffers[VLIB_FRAME_SIZE];
  u32 n_alloc = vlib_buffer_alloc(vm, buffers, n);
  // A short allocation is counted, and the batch goes on with the buffers it did get.
  if (n_alloc < n)
    vlib_node_increment_counter(vm, node->node_index, PG_INPUT_ERROR_NO_BUFFERS, n - n_alloc);
  u32 data_size = vlib_buffer_get_default_data_size(vm);
  // One buffer per thread, reused from packet to packet so that its storage need not be allocated
  // anew.
  static thread_local std::vector<u8> scratch;
  u64 n_bytes = 0;
  u32 n_ok = 0;
  u32 n_trace = vlib_get_trace_count(vm, node);
  for (u32 i = 0; i < n_alloc; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, buffers[i]);
    const std::vector<u8> *bytes = &s->fixed_packet;
    // A constant packet was built once in advance; others are built each time, which also steps
    // their ranges.
    if (!s->constant_packet) {
      pg_stream_build_packet(s, &scratch);
      bytes = &scratch;
    }
    if (!pg_fill_buffer(vm, b, bytes->data(), (u32)bytes->size(), data_size)) {
      vlib_buffer_free_one(vm, buffers[i]);
      vlib_node_increment_counter(vm, node->node_index, PG_INPUT_ERROR_NO_BUFFERS, 1);
      continue;
    }
    vnet_buffer(b)->sw_if_index[VLIB_RX] = s->sw_if_index[VLIB_RX];
    vnet_buffer(b)->sw_if_index[VLIB_TX] = s->sw_if_index[VLIB_TX];
    n_bytes += bytes->size();
    // The trace budget shrinks only when a buffer was really marked for tracing.
    if (PREDICT_FALSE(n_trace > 0) && vlib_trace_buffer(vm, node, s->next_index, b, 1)) {
      n_trace--;
      auto *t = (pg_input_trace_t *)vlib_add_trace(vm, node, b, sizeof(pg_input_trace_t));
      t->stream_index = s->index;
      t->sw_if_index = s->sw_if_index[VLIB_RX];
      t->packet_length = (u32)bytes->size();
      t->node_index = s->node_index;
      if (!bytes->empty()) memcpy(t->data, bytes->data(), clib_min(bytes->size(), sizeof(t->data)));
    }
    // Closes the gaps left by packets that failed. n_ok never exceeds i, so no index still to be
    // read is overwritten.
    buffers[n_ok++] = buffers[i];
  }
  vlib_set_trace_count(vm, node, n_trace);
  if (n_ok == 0) return 0;
  vnet_main_t *vnm = vnet_get_main();
  // A stream need not have a valid receive interface; it then generates without counting.
  if (vnet_sw_interface_is_valid(vnm, s->sw_if_index[VLIB_RX]))
    vnet_interface_counter_add_combined(vnm, vm->thread_index, VNET_INTERFACE_COUNTER_RX,
                                        s->sw_if_index[VLIB_RX], n_ok, n_bytes);
  vlib_buffer_enqueue_to_single_next(vm, node, buffers, (u16)s->next_index, n_ok);
  s->n_packets_generated += n_ok;
  s->n_bytes_generated += n_bytes;
  // A stream that reaches its limit switches itself off; an unlimited one runs until it is
  // disabled.
  if (s->n_packets_limit && s->n_packets_generated >= s->n_packets_limit)
    s->flags &= ~PG_STREAM_FLAGS_IS_ENABLED;
  return n_ok;
}

static uword pg_input_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 n = 0;
  // Slots of deleted streams are null and are passed over.
  for (auto &s : pg_main.streams)
    // Only the generating thread touches a running stream.
    if (s && s->thread_index == vm->thread_index && (s->flags & PG_STREAM_FLAGS_IS_ENABLED))
      n += pg_generate(vm, node, s.get());
  return n;
}

VLIB_REGISTER_NODE(pg_input_node) = {
    .function = pg_input_node_fn,
    .name = "pg-input",
    .vector_size = sizeof(u32),
    .format_trace = format_pg_input_trace,
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_POLLING,
    .flags = VLIB_NODE_FLAG_TRACE_SUPPORTED,
    .n_errors = PG_INPUT_N_ERROR,
    .error_strings = pg_input_error_strings,
    .next_nodes = {"error-drop"},
};

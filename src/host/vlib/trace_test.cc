// Packet trace: marking at an input node and at a frame put to a node,
// records rendered through their node's formatter, traces from several
// threads (with a handoff between them), `show trace max`, `clear trace`.
#include <regex>

#include "host/vlib/init.h"
#include "host/vlib/test_host.h"
#include "host/vlib/threads.h"
#include "host/vlib/trace.h"

namespace {

// Written by src_fn and read back by format_src_trace through an untyped pointer, so both must use
// this same type.
struct src_trace_t {
  u32 thread, seq;
};
struct mid_trace_t {
  u32 value;
};

// The arguments must be taken in the order vm, node, record; the first two are read only to reach
// the third.
std::string format_src_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  src_trace_t *t = va_arg(*args, src_trace_t *);
  return format(s, "src thread %u seq %u", t->thread, t->seq);
}

std::string format_mid_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  mid_trace_t *t = va_arg(*args, mid_trace_t *);
  return format(s, "mid value %u\n    second line", t->value);
}

// trace-mid: adds a record to traced buffers and drops everything.
uword mid_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  for (u32 i = 0; i < frame->n_vectors; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    // The node's flag is tested first, then the buffer's own mark picks the packets: of five
    // buffers with three marked, three get a record.
    if ((node->flags & VLIB_NODE_FLAG_TRACE) && (b->flags & VLIB_BUFFER_IS_TRACED)) {
      mid_trace_t *t = (mid_trace_t *)vlib_add_trace(vm, node, b, sizeof *t);
      EXPECT_EQ(t->value, 0u) << "records start zeroed";
      // Reads the first four bytes of the packet, where the sender put its number: 1000 * thread +
      // seq from trace-src, or 70, 71 and 77 in the handoff test.
      t->value = *(u32 *)vlib_buffer_get_current(b);
    }
  }
  // Next index 0 is error-drop, which ends each packet's path; test_host_finish later expects all
  // buffers back in the pool.
  vlib_buffer_enqueue_to_single_next(vm, node, from, 0, frame->n_vectors);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(trace_mid_node) = {
    .function = mid_fn,
    .name = "trace-mid",
    .vector_size = sizeof(u32),
    .format_trace = format_mid_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .next_nodes = {"error-drop"},
};

// trace-src: an input node that makes `budget` packets per thread, traces
// the first ones as `trace add` asks and sends them to trace-mid.
std::atomic<u32> budget[4];
// Each thread touches only its own slot, so plain integers do. The numbers are not reset between
// tests: the expected 0 to 2 need a process in which trace-src has made nothing yet.
u32 seq_per_thread[4];

uword src_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 ti = vm->thread_index;
  // Takes the whole budget at once, so each grant is spent in a single call. A budget of zero
  // therefore means the work was taken, not that its packets have arrived. It must not exceed
  // VLIB_FRAME_SIZE, the room in bis.
  u32 n = budget[ti].exchange(0);
  if (!n) return 0;
  u32 bis[VLIB_FRAME_SIZE];
  // Allocation may give fewer buffers than asked; from here on n is what was really obtained.
  n = vlib_buffer_alloc(vm, bis, n);
  u32 n_trace = vlib_get_trace_count(vm, node);
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, bis[i]);
    u32 seq = seq_per_thread[ti]++;
    *(u32 *)vlib_buffer_put_uninit(b, 64) = 1000 * ti + seq;
    // The count drops only when a buffer was really marked. With 3 to trace and 5 packets, seq 0
    // to 2 are marked and 3 and 4 pass without a record.
    if (n_trace > 0 && vlib_trace_buffer(vm, node, 0, b, 1)) {
      n_trace--;
      src_trace_t *t = (src_trace_t *)vlib_add_trace(vm, node, b, sizeof *t);
      t->thread = ti;
      t->seq = seq;
    }
  }
  // Stores what is left of the count; without this the next call would start from the old number
  // and mark more packets than asked.
  vlib_set_trace_count(vm, node, n_trace);
  vlib_buffer_enqueue_to_single_next(vm, node, bis, 0, n);
  return n;
}

VLIB_REGISTER_NODE(trace_src_node) = {
    .function = src_fn,
    .name = "trace-src",
    .vector_size = sizeof(u32),
    .format_trace = format_src_trace,
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_POLLING,
    .next_nodes = {"trace-mid"},
};

u32 fq_to_mid = ~0u;
// Creates the handoff queue at init time, as vlib_frame_queue_main_init requires; size 0 selects
// the host's default.
clib_error_t *trace_test_init(vlib_main_t *vm) {
  fq_to_mid = vlib_frame_queue_main_init(trace_mid_node.index, 0);
  return 0;
}
VLIB_INIT_FUNCTION(trace_test_init);

// The text between a thread's header and the next one.
std::string thread_section(const std::string &all, u32 thread) {
  // The trailing space keeps thread 1 from matching the header of thread 10.
  std::string head = "Start of thread " + std::to_string(thread) + " ";
  size_t a = all.find(head);
  if (a == std::string::npos) return "";
  size_t b = all.find("Start of thread", a + head.size());
  return all.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Steps on by one character after a match, so overlapping matches count too.
size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(TraceTest, RecordsFromSeveralThreadsRenderThroughTheirFormatters) {
  test_host_options o;
  o.workers = 2;
  test_host_start(o);
  test_cli_ok("trace add trace-src 3");
  // Budgets are granted only after `trace add`, so no packet can pass before the counts are set.
  for (u32 t = 0; t <= 2; t++) budget[t] = 5;
  // Waits for the workers only. Slot 0 is emptied by this very thread once it runs the host loop,
  // so waiting for it here would never end.
  for (u32 t = 1; t <= 2; t++)
    while (budget[t].load()) std::this_thread::yield();
  // Runs the main thread's own packets and gives the workers time to finish those they have taken.
  vlib_host_run_for(0.1);

  std::string out = test_cli_ok("show trace");
  for (u32 t = 0; t <= 2; t++) {
    SCOPED_TRACE(t);
    std::string sec = thread_section(out, t);
    ASSERT_FALSE(sec.empty()) << out;
    // Worker names count from 0 while thread indices count from 1: thread 2 is v2uzur_wk_1.
    std::string name = t == 0 ? "v2uzur_main" : "v2uzur_wk_" + std::to_string(t - 1);
    EXPECT_EQ(sec.rfind("Start of thread " + std::to_string(t) + " " + name + " ---", 0), 0u)
        << sec;
    EXPECT_EQ(count(sec, "\nPacket "), 3u) << sec;
    EXPECT_EQ(count(sec, ": trace-src\n"), 3u);
    EXPECT_EQ(count(sec, ": trace-mid\n"), 3u);
    EXPECT_EQ(count(sec, ": error-drop\n  error-drop: drops\n"), 3u) << sec;
    for (u32 seq = 0; seq < 3; seq++) {
      // Packets are numbered from 1 and seq from 0, so thread 2's second packet is "Packet 2" with
      // seq 1 and mid value 2001. The times are all zero because the manual clock has not been
      // advanced.
      std::string want = "Packet " + std::to_string(seq + 1) +
                         "\n\n00:00:00:000000: trace-src\n  src thread " + std::to_string(t) +
                         " seq " + std::to_string(seq) +
                         "\n00:00:00:000000: trace-mid\n  mid value " +
                         std::to_string(1000 * t + seq) + "\n    second line\n";
      EXPECT_NE(sec.find(want), std::string::npos) << want << "\nin:\n" << sec;
    }
  }

  // The limit applies to each thread, so three threads show three packets in all.
  std::string one = test_cli_ok("show trace max 1");
  EXPECT_EQ(count(one, "\nPacket "), 3u) << "one per thread";

  test_cli_ok("clear trace");
  out = test_cli_ok("show trace");
  EXPECT_EQ(count(out, "No packets in trace buffer"), 3u) << out;
  // Tracing is off until the next `trace add`.
  budget[0] = 2;
  vlib_host_run_once();
  EXPECT_EQ(count(test_cli_ok("show trace"), "No packets in trace buffer"), 3u);
  test_host_finish();
}

TEST(TraceTest, HandoffContinuesTheTraceOnTheReceivingThread) {
  test_host_options o;
  o.workers = 1;
  test_host_start(o);
  vlib_main_t *vm = vlib_get_main();
  // 3723.5 seconds are 1 h, 2 min and 3.5 s, printed below as 01:02:03:500000.
  vlib_time_advance(3723.5);
  // Buffers put to a non-input node are marked there.
  test_cli_ok("trace add trace-mid 1");
  u32 bis[2];
  ASSERT_EQ(vlib_buffer_alloc(vm, bis, 2), 2u);
  for (u32 i = 0; i < 2; i++)
    *(u32 *)vlib_buffer_put_uninit(vlib_get_buffer(vm, bis[i]), 64) = 70 + i;
  vlib_frame_t *f = vlib_get_frame_to_node(vm, trace_mid_node.index);
  f->buffers[0] = bis[0];
  f->n_vectors = 1;
  vlib_put_frame_to_node(vm, trace_mid_node.index, f);
  // Dispatches the first frame, which uses up the count of 1 before the second buffer is put.
  vlib_host_run_once();

  // A traced buffer handed to worker 1 starts a packet there.
  u32 bi;
  ASSERT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  *(u32 *)vlib_buffer_put_uninit(b, 64) = 77;
  vlib_node_runtime_t *src_rt = vlib_node_get_runtime(vm, trace_src_node.index);
  // Borrows trace-src's runtime to mark the buffer by hand; src_fn takes no part, as its budget is
  // zero.
  ASSERT_TRUE(vlib_trace_buffer(vm, src_rt, 0, b, 1));
  u16 to = 1;
  // With drop_on_congestion 0 a full ring makes the sender wait instead of dropping.
  EXPECT_EQ(vlib_buffer_enqueue_to_thread(vm, nullptr, fq_to_mid, &bi, &to, 1, 0), 1u);
  // The second buffer, put after the count ran out, is not traced.
  f = vlib_get_frame_to_node(vm, trace_mid_node.index);
  f->buffers[0] = bis[1];
  f->n_vectors = 1;
  vlib_put_frame_to_node(vm, trace_mid_node.index, f);
  vlib_host_run_for(0.1);

  std::string out = vlib_trace_format_all(50);
  std::string main_sec = thread_section(out, 0), wk = thread_section(out, 1);
  // The two packets are the one with value 70 and the one marked here and handed off; the latter's
  // later records are in the worker's section.
  EXPECT_EQ(count(main_sec, "\nPacket "), 2u) << out;
  EXPECT_NE(main_sec.find("01:02:03:500000: trace-mid\n  mid value 70\n"), std::string::npos)
      << out;
  EXPECT_EQ(main_sec.find("mid value 71"), std::string::npos) << out;
  EXPECT_EQ(count(wk, "\nPacket "), 1u) << out;
  EXPECT_NE(wk.find(": handoff_trace\n  HANDED-OFF: from thread 0\n"), std::string::npos) << out;
  EXPECT_NE(wk.find(": trace-mid\n  mid value 77\n"), std::string::npos) << out;
  test_host_finish();
}

TEST(TraceTest, UnknownNodeIsAnError) {
  test_host_start();
  vlib_cli_result_t r = test_cli("trace add no-such-node 5");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("no-such-node"), std::string::npos) << r.error;
  // Leaving out the number is an error too, both for the count here and for max below.
  EXPECT_FALSE(test_cli("trace add trace-src").ok());
  EXPECT_FALSE(test_cli("show trace max").ok());
  test_host_finish();
}

}  // namespace

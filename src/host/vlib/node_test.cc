// Frames through a small graph: enqueue_to_next, next frames (coalescing
// and full-frame rollover), arcs added at run time, error counters, the drop
// nodes, `show errors` and `show runtime`.
#include <sstream>

#include "host/vlib/node.h"
#include "host/vlib/test_host.h"

namespace {

// test-classify sends each buffer by its first byte: 0 to test-sink, 1 to
// error-drop with its own "odd byte" error, 2 to error-punt with error 0.
enum { CLASSIFY_NEXT_SINK, CLASSIFY_NEXT_DROP, CLASSIFY_NEXT_PUNT, CLASSIFY_N_NEXT };
// These codes index classify_error_strings and are added to the node's error_base, so enum and
// strings must keep the same order.
enum { CLASSIFY_ERROR_FRAMES, CLASSIFY_ERROR_ODD, CLASSIFY_N_ERROR };
const char *const classify_error_strings[] = {"packets classified", "odd byte"};

// Buffer indices in the order sink_fn received them. Tests compare it with the injected order, so
// it has to be empty before each injection.
std::vector<u32> sink_seen;

// Picks a slot per buffer into nexts, then hands the whole frame over in one enqueue, which splits
// it by slot.
uword classify_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u16 nexts[VLIB_FRAME_SIZE];
  for (u32 i = 0; i < frame->n_vectors; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    u8 kind = *(u8 *)vlib_buffer_get_current(b);
    // The modulo keeps any byte within the three registered arcs: a first byte of 5 goes to slot
    // 2, error-punt.
    nexts[i] = kind % CLASSIFY_N_NEXT;
    // Only the error value is stored here; error-drop does the counting when it frees the buffer.
    // This must come before the enqueue, which gives the buffer away.
    if (nexts[i] == CLASSIFY_NEXT_DROP) b->error = vlib_node_error(node, CLASSIFY_ERROR_ODD);
  }
  vlib_buffer_enqueue_to_next(vm, node, from, nexts, frame->n_vectors);
  // An error counter used as a plain event counter: it adds the frame's size whether or not
  // buffers are dropped.
  vlib_node_increment_counter(vm, node->node_index, CLASSIFY_ERROR_FRAMES, frame->n_vectors);
  return frame->n_vectors;
}

// Slot numbers come from the position in next_nodes, so the names must follow the order of the
// CLASSIFY_NEXT values. Host start resolves them to node indices.
VLIB_REGISTER_NODE(test_classify_node) = {
    .function = classify_fn,
    .name = "test-classify",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = CLASSIFY_N_ERROR,
    .error_strings = classify_error_strings,
    .n_next_nodes = CLASSIFY_N_NEXT,
    .next_nodes = {"test-sink", "error-drop", "error-punt"},
};

// test-sink forwards to error-drop one buffer at a time through its next
// frame, the classic get / put loop.
uword sink_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 *to, n_left_to;
  vlib_get_next_frame(vm, node, 0, to, n_left_to);
  for (u32 i = 0; i < frame->n_vectors; i++) {
    // Checked before the write, because a get may return a partly filled frame. With no room left,
    // the put closes the full frame and the get opens another; without this the store below would
    // run past the frame's 256 indices.
    if (n_left_to == 0) {
      vlib_put_next_frame(vm, node, 0, n_left_to);
      vlib_get_next_frame(vm, node, 0, to, n_left_to);
    }
    sink_seen.push_back(from[i]);
    *to++ = from[i];
    n_left_to--;
  }
  // The put derives how many indices were written from the room left: 200 buffers into an empty
  // frame leave 56. Skipping it would lose the buffers written since the last get.
  vlib_put_next_frame(vm, node, 0, n_left_to);
  return frame->n_vectors;
}

// With n_next_nodes left at 0 the host counts the non-null names, here one, so error-drop is slot
// 0 as sink_fn assumes.
VLIB_REGISTER_NODE(test_sink_node) = {
    .function = sink_fn,
    .name = "test-sink",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
    .next_nodes = {"error-drop"},
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_start();
    vm = vlib_get_main();
    sink_seen.clear();
  }
  // n buffers whose first byte is kind(i), sent to test-classify in full frames.
  std::vector<u32> inject(u32 n, u8 (*kind)(u32)) {
    std::vector<u32> bis(n);
    EXPECT_EQ(vlib_buffer_alloc(vm, bis.data(), n), n);
    for (u32 i = 0; i < n; i++) {
      vlib_buffer_t *b = vlib_get_buffer(vm, bis[i]);
      *(u8 *)vlib_buffer_put_uninit(b, 64) = kind(i);
    }
    // For n = 600 this makes frames of 256, 256 and 88. They are only queued: nothing runs until
    // the caller dispatches.
    for (u32 i = 0; i < n; i += VLIB_FRAME_SIZE) {
      vlib_frame_t *f = vlib_get_frame_to_node(vm, test_classify_node.index);
      f->n_vectors = (u16)std::min<u32>(VLIB_FRAME_SIZE, n - i);
      memcpy(vlib_frame_vector_args(f), &bis[i], f->n_vectors * sizeof(u32));
      vlib_put_frame_to_node(vm, test_classify_node.index, f);
    }
    return bis;
  }
  vlib_main_t *vm = nullptr;
};

// The remainder is the slot itself, so buffers go to sink, drop and punt in turn.
u8 kind_mod3(u32 i) {
  return i % 3;
}
u8 kind_sink(u32) {
  return CLASSIFY_NEXT_SINK;
}

TEST_F(NodeTest, SplitsFramesByNextAndCountsDrops) {
  std::vector<u32> bis = inject(600, kind_mod3);
  vlib_dispatch_pending(vm);

  // Buffers 0, 3, 6 and so on have kind 0, which makes 200 of the 600.
  std::vector<u32> want;
  for (u32 i = 0; i < bis.size(); i += 3) want.push_back(bis[i]);
  EXPECT_EQ(sink_seen, want) << "sink got its buffers in order";

  // Three classify frames feed one open sink frame before it is dispatched.
  vlib_node_stats_t st;
  // The classify frames contribute 86, 85 and 29 buffers to the sink, 200 in all, which fits in
  // one frame of 256.
  vlib_node_get_stats(test_classify_node.index, &st);
  EXPECT_EQ(st.calls, 3u);
  EXPECT_EQ(st.vectors, 600u);
  vlib_node_get_stats(test_sink_node.index, &st);
  EXPECT_EQ(st.calls, 1u);
  EXPECT_EQ(st.vectors, 200u);

  EXPECT_EQ(vlib_node_get_counter(test_classify_node.index, CLASSIFY_ERROR_FRAMES), 600u);
  EXPECT_EQ(vlib_node_get_counter(test_classify_node.index, CLASSIFY_ERROR_ODD), 200u);
  vlib_node_t *drop = vlib_get_node_by_name(vm, "error-drop");
  vlib_node_t *punt = vlib_get_node_by_name(vm, "error-punt");
  ASSERT_TRUE(drop && punt);
  EXPECT_EQ(vlib_node_get_counter(drop->index, 0), 200u) << "sink's buffers carry error 0";
  EXPECT_EQ(vlib_node_get_counter(punt->index, 0), 200u);

  std::string out = test_cli_ok("show errors");
  std::istringstream lines(out);
  std::string header;
  std::getline(lines, header);
  EXPECT_NE(header.find("Count"), std::string::npos);
  EXPECT_NE(header.find("Reason"), std::string::npos);
  // Rows are split on white space, so column widths don't matter and a reason of two words becomes
  // two fields.
  std::vector<std::vector<std::string>> rows;
  for (std::string l; std::getline(lines, l);) {
    std::istringstream w(l);
    std::vector<std::string> row;
    for (std::string x; w >> x;) row.push_back(x);
    rows.push_back(row);
  }
  std::vector<std::vector<std::string>> want_rows = {
      {"600", "test-classify", "packets", "classified"},
      {"200", "test-classify", "odd", "byte"},
      {"200", "error-drop", "drops"},
      {"200", "error-punt", "punts"},
  };
  // Sorting both sides leaves the order in which nodes are listed out of the comparison.
  std::sort(rows.begin(), rows.end());
  std::sort(want_rows.begin(), want_rows.end());
  EXPECT_EQ(rows, want_rows) << out;

  test_cli_ok("clear errors");
  // Counters at zero are not listed, so only the header remains; getline took its newline off,
  // hence the one added here.
  EXPECT_EQ(test_cli_ok("show errors"), header + "\n");
  EXPECT_EQ(vlib_node_get_counter(test_classify_node.index, CLASSIFY_ERROR_ODD), 0u);
  test_host_finish();
}

// A global because inject takes a plain function pointer, which can't carry a captured value. It
// is a divisor in kind_runs and must not be 0.
u32 run_length = 1;
u8 kind_runs(u32 i) {
  // With run_length 3, buffers 0 to 2 go to the sink, 3 to 5 are dropped, 6 to 8 go to the sink
  // again.
  return (i / run_length) % 2 ? CLASSIFY_NEXT_DROP : CLASSIFY_NEXT_SINK;
}

// Runs of one next, of every length around the eight-slot steps the run
// scan takes, each ending at every place within a step.
TEST_F(NodeTest, RunsOfAnyLengthGoWholeAndInOrder) {
  // 300 buffers make frames of 256 and 44, so runs are also cut by a frame's end.
  for (run_length = 1; run_length <= 20; run_length++) {
    // SetUp clears this once per test, not once per length.
    sink_seen.clear();
    std::vector<u32> bis = inject(300, kind_runs);
    vlib_dispatch_pending(vm);
    std::vector<u32> want;
    for (u32 i = 0; i < bis.size(); i++)
      if (kind_runs(i) == CLASSIFY_NEXT_SINK) want.push_back(bis[i]);
    EXPECT_EQ(sink_seen, want) << "runs of " << run_length;
  }
  test_host_finish();
}

// Each classify frame sends everything to the sink, so the open sink frame fills up exactly and a
// new one is needed for the next.
TEST_F(NodeTest, FullNextFrameIsClosedAndANewOneOpened) {
  inject(600, kind_sink);
  vlib_dispatch_pending(vm);
  EXPECT_EQ(sink_seen.size(), 600u);
  vlib_node_stats_t st;
  vlib_node_get_stats(test_sink_node.index, &st);
  EXPECT_EQ(st.calls, 3u) << "256 + 256 + 88";
  EXPECT_EQ(st.vectors, 600u);
  vlib_node_get_stats(vlib_get_node_by_name(vm, "error-drop")->index, &st);
  EXPECT_EQ(st.vectors, 600u);
  test_host_finish();
}

TEST_F(NodeTest, ShowRuntimeReportsCallsAndVectors) {
  inject(300, kind_sink);
  vlib_dispatch_pending(vm);
  std::string out = test_cli_ok("show runtime");
  EXPECT_NE(out.find("Thread 0 v2uzur_main"), std::string::npos) << out;
  EXPECT_NE(out.find("Vectors/Call"), std::string::npos);
  // Captures out by reference, so after out is reassigned below the same lambda searches the new
  // text. The space after the name stops it matching a longer name with the same start. Returns
  // the first match, or an empty vector.
  auto row = [&](const std::string &name) {
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(name + " ", 0) == 0) {
        std::istringstream w(l);
        std::vector<std::string> f;
        for (std::string x; w >> x;) f.push_back(x);
        return f;
      }
    return std::vector<std::string>{};
  };
  // Name State Calls Vectors Suspends Clocks Vectors/Call
  std::vector<std::string> r = row("test-classify");
  // An assertion that ends the test, since the lines below index up to r[6].
  ASSERT_EQ(r.size(), 7u) << out;
  EXPECT_EQ(r[1], "active");
  EXPECT_EQ(r[2], "2");
  EXPECT_EQ(r[3], "300");
  EXPECT_EQ(r[4], "0");
  // Clocks vary from run to run, so only their being positive is checked.
  EXPECT_GT(std::stod(r[5]), 0.0);
  // 300 vectors in two calls, of 256 and 44.
  EXPECT_EQ(r[6], "150.00");
  EXPECT_TRUE(row("test-sink").size() == 7u);
  EXPECT_TRUE(row("error-punt").empty()) << "nodes that never ran are not listed";

  test_cli_ok("clear runtime");
  out = test_cli_ok("show runtime");
  EXPECT_TRUE(row("test-classify").empty()) << out;
  test_host_finish();
}

TEST_F(NodeTest, AddNextReturnsExistingSlotOrAppends) {
  u32 classify = test_classify_node.index;
  u32 sink = test_sink_node.index;
  u32 drop = vlib_get_node_by_name(vm, "error-drop")->index;
  EXPECT_EQ(vlib_node_get_next(vm, classify, sink), (uword)CLASSIFY_NEXT_SINK);
  // Both arcs already exist from the registration, so adding them returns slots 1 and 2 and
  // appends nothing.
  EXPECT_EQ(vlib_node_add_next(vm, classify, drop), (uword)CLASSIFY_NEXT_DROP);
  EXPECT_EQ(vlib_node_add_named_next(vm, classify, "error-punt"), (uword)CLASSIFY_NEXT_PUNT);
  // Arcs have a direction: classify to sink exists, sink to classify doesn't yet.
  EXPECT_EQ(vlib_node_get_next(vm, sink, classify), ~(uword)0);
  // The sink has one arc, error-drop in slot 0, so the new one lands in slot 1.
  uword slot = vlib_node_add_next(vm, sink, classify);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(vlib_node_add_next(vm, sink, classify), 1u);
  // The thread's runtime keeps its own arc count, which has to follow the shared node record
  // checked next.
  EXPECT_EQ(vlib_node_get_runtime(vm, sink)->n_next_nodes, 2u);
  EXPECT_EQ(vlib_get_node(vm, sink)->next_nodes, (std::vector<u32>{drop, classify}));

  // The new arc carries buffers.
  u32 bi;
  ASSERT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
  *(u8 *)vlib_buffer_put_uninit(vlib_get_buffer(vm, bi), 1) = CLASSIFY_NEXT_DROP;
  // Sends as if from the sink, using its runtime, without running sink_fn. The byte of 1 then
  // makes classify drop the buffer, which the counter below shows.
  vlib_buffer_enqueue_to_single_next(vm, vlib_node_get_runtime(vm, sink), &bi, (u16)slot, 1);
  vlib_dispatch_pending(vm);
  EXPECT_EQ(vlib_node_get_counter(classify, CLASSIFY_ERROR_ODD), 1u);
  test_host_finish();
}

TEST_F(NodeTest, NodeErrorValuesAreDistinctPerNodeAndCode) {
  vlib_node_runtime_t *rt = vlib_node_get_runtime(vm, test_classify_node.index);
  vlib_error_t e0 = vlib_node_error(rt, CLASSIFY_ERROR_FRAMES);
  vlib_error_t e1 = vlib_node_error(rt, CLASSIFY_ERROR_ODD);
  // Heap index 0 is reserved for "no error", so even a node's first code gives a nonzero value.
  EXPECT_NE(e0, 0);
  EXPECT_EQ(e1, e0 + 1);
  EXPECT_EQ(vlib_node_error(rt, CLASSIFY_N_ERROR), 0) << "unregistered code: a plain drop";
  vlib_node_runtime_t *drop =
      vlib_node_get_runtime(vm, vlib_get_node_by_name(vm, "error-drop")->index);
  EXPECT_NE(vlib_node_error(drop, 0), e0);
  EXPECT_NE(vlib_node_error(drop, 0), e1);
  vlib_node_increment_counter(vm, test_classify_node.index, CLASSIFY_ERROR_ODD, 5);
  // Code 2 is past the node's two counters, so counting it would touch an index outside this
  // node's range.
  vlib_node_increment_counter(vm, test_classify_node.index, CLASSIFY_N_ERROR, 5);  // ignored
  EXPECT_EQ(vlib_node_get_counter(test_classify_node.index, CLASSIFY_ERROR_ODD), 5u);
  test_host_finish();
}

TEST_F(NodeTest, RegistrationRecordGetsItsIndex) {
  EXPECT_EQ(vlib_get_node_by_name(vm, "test-classify")->index, test_classify_node.index);
  EXPECT_EQ(vlib_get_node(vm, test_sink_node.index)->name, "test-sink");
  EXPECT_EQ(vlib_get_node_by_name(vm, "no-such-node"), nullptr);
  test_host_finish();
}

// Only fills the function member: the host refuses to start with broken_node linked, so no frame
// reaches it.
uword noop_fn(vlib_main_t *, vlib_node_runtime_t *, vlib_frame_t *f) {
  return 0;
}

// Linked by hand in the one test that wants it, so the others build cleanly.
vlib_node_registration_t broken_node = {
    .function = noop_fn,
    .name = "test-broken",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
    .next_nodes = {"error-drop", "no-such-next"},
};

// A plain TEST, not the fixture: SetUp would start the host before the broken node is linked, and
// next names are resolved during the start.
TEST(NodeStartTest, UnresolvedNextNameFailsNamingBothNodes) {
  vlib_node_registration_add(&broken_node);
  vlib_host_config_t cfg;
  cfg.manual_clock = true;
  clib_error_t *e = vlib_host_start(cfg);
  // Must end the test on null, because the checks below read e->what.
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->what.find("test-broken"), std::string::npos) << e->what;
  EXPECT_NE(e->what.find("no-such-next"), std::string::npos) << e->what;
  EXPECT_FALSE(vlib_host_is_running());
  clib_error_free(e);
}

}  // namespace

// tap-input: reads the TAP devices placed on this thread and hands their
// frames to ethernet-input.
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/vlib/node.h"
#include "host/vlib/trace.h"
#include "host/vnet/devices/rx_queue.h"
#include "host/vnet/devices/tap.h"

namespace {

// Covers the whole of tap_error_t, transmit errors included, because tap_input_count uses the
// enumerator directly as the node's counter index.
const char *const tap_input_error_strings[] = {
#define _(f, s) s,
    foreach_tap_error
#undef _
};

struct tap_input_trace_t {
  u32 hw_if_index;
  u32 len;
};

// Adds n to three places: the node's counter, the device's own counter and the interface's drops.
// It is called once per reason after a round of reads, with zero meaning nothing to report.
void tap_input_count(vlib_main_t *vm, vlib_node_runtime_t *node, tap_if_t *t, tap_error_t e,
                     u32 n) {
  if (!n) return;
  vlib_node_increment_counter(vm, node->node_index, e, n);
  t->errors[e].fetch_add(n, std::memory_order_relaxed);
  vnet_interface_counter_add_simple(vnet_get_main(), vm->thread_index, VNET_INTERFACE_COUNTER_DROP,
                                    t->sw_if_index, n);
}

}  // namespace

// Reads one device until it is empty, a full frame of packets is collected, buffers run out or a
// read fails. Only the thread that polls t may call it, since rx_overflow is used without a lock.
uword tap_device_input(vlib_main_t *vm, vlib_node_runtime_t *node, tap_if_t *t) {
  vnet_main_t *vnm = vnet_get_main();
  u32 sw_if_index = t->sw_if_index;
  // No buffers are needed here: each frame is read into rx_overflow and overwritten by the next.
  // The limit of VLIB_FRAME_SIZE reads keeps a busy device from holding the thread, so a longer
  // backlog is drained over several polls.
  if (PREDICT_FALSE(!vnet_sw_interface_is_admin_up(vnm, sw_if_index))) {
    // Drained, so that stale traffic is not delivered when it comes up.
    u32 n = 0;
    while (n < VLIB_FRAME_SIZE && read(t->fd, t->rx_overflow, TAP_MAX_FRAME_BYTES) >= 0) n++;
    tap_input_count(vm, node, t, TAP_ERROR_RX_ADMIN_DOWN, n);
    return 0;
  }

  u32 data_size = vlib_buffer_get_default_data_size(vm);
  u32 to_next[VLIB_FRAME_SIZE];
  u32 n_rx = 0, n_read_errors = 0, n_truncated = 0, n_no_buffer = 0;
  u64 n_bytes = 0;
  u32 n_trace = vlib_get_trace_count(vm, node);
  while (n_rx < VLIB_FRAME_SIZE) {
    u32 bi;
    // Out of buffers: the frames wait in the kernel's queue.
    if (PREDICT_FALSE(vlib_buffer_alloc(vm, &bi, 1) != 1)) break;
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    // Frames that fit land in the buffer without a copy, and only the excess goes to rx_overflow.
    // With a data size of 2048, a 3014-byte frame leaves 966 bytes there.
    iovec iov[2] = {{b->data, data_size}, {t->rx_overflow, TAP_MAX_FRAME_BYTES}};
    ssize_t r = readv(t->fd, iov, 2);
    // The buffer was taken before it was known whether a frame is waiting, so it goes back. EAGAIN
    // is the usual end of a round and EINTR only ends it early; neither counts as an error.
    if (r <= 0) {
      vlib_buffer_free_one(vm, bi);
      if (r < 0 && errno != EAGAIN && errno != EINTR) n_read_errors++;
      break;
    }
    u32 n = (u32)r;
    // The kernel cuts off what does not fit and returns only the length copied. A read that fills
    // both areas therefore cannot be told from a cut frame and is dropped.
    if (PREDICT_FALSE(n >= data_size + TAP_MAX_FRAME_BYTES)) {
      vlib_buffer_free_one(vm, bi);
      n_truncated++;
      continue;
    }
    b->current_length = (u16)clib_min(n, data_size);
    if (PREDICT_FALSE(n > data_size)) {
      vlib_buffer_t *last = b;
      u32 rest = n - data_size;
      // Copies the excess into further buffers chained to b. A smaller result means that buffers
      // ran out, and a frame without its tail is dropped, not passed on.
      if (vlib_buffer_chain_append_data_with_alloc(vm, b, &last, t->rx_overflow, rest) != rest) {
        vlib_buffer_free_one(vm, bi);
        n_no_buffer++;
        continue;
      }
    }
    vnet_buffer(b)->sw_if_index[VLIB_RX] = sw_if_index;
    // No output interface is chosen yet; ~0 also replaces whatever an earlier use of the buffer
    // left there.
    vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
    n_bytes += n;
    if (PREDICT_FALSE(n_trace > 0)) {
      vlib_trace_buffer(vm, node, TAP_INPUT_NEXT_ETHERNET_INPUT, b, 0);
      auto *tr = (tap_input_trace_t *)vlib_add_trace(vm, node, b, sizeof(tap_input_trace_t));
      tr->hw_if_index = t->hw_if_index;
      tr->len = n;
      n_trace--;
    }
    to_next[n_rx++] = bi;
  }
  // Hands back the unused part of the trace budget. The next tap polled by this node reads it
  // again, so one request is shared among the taps.
  vlib_set_trace_count(vm, node, n_trace);
  tap_input_count(vm, node, t, TAP_ERROR_RX_READ, n_read_errors);
  tap_input_count(vm, node, t, TAP_ERROR_RX_TRUNCATED, n_truncated);
  tap_input_count(vm, node, t, TAP_ERROR_RX_NO_BUFFER, n_no_buffer);
  if (n_rx) {
    // n_bytes holds full frame lengths, including the parts that went through rx_overflow. Dropped
    // frames are in neither number.
    vnet_interface_counter_add_combined(vnm, vm->thread_index, VNET_INTERFACE_COUNTER_RX,
                                        sw_if_index, n_rx, n_bytes);
    vlib_buffer_enqueue_to_single_next(vm, node, to_next, TAP_INPUT_NEXT_ETHERNET_INPUT, n_rx);
  }
  return n_rx;
}

// Each queue's driver data is the tap_if_t address that tap_create_if registered. The limit on
// packets applies per device, so two busy taps can return up to twice VLIB_FRAME_SIZE.
static uword tap_input_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  uword n = 0;
  for (uword q : vnet_rx_queues_polled(vm->thread_index, node->node_index))
    n += tap_device_input(vm, node, (tap_if_t *)q);
  return n;
}

static std::string format_tap_input_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  auto *t = va_arg(*args, tap_input_trace_t *);
  return format(std::move(s), "tap: %U, len %u", format_vnet_hw_if_index_name, vnet_get_main(), t->hw_if_index,
                t->len);
}

// Starts disabled on every thread; placing a tap's queue on a thread is what sets it polling
// there. The order of next_nodes must match the TAP_INPUT_NEXT_ values: 0 is error-drop, 1 is
// ethernet-input.
VLIB_REGISTER_NODE(tap_input_node) = {
    .function = tap_input_fn,
    .name = "tap-input",
    .vector_size = sizeof(u32),
    .format_buffer = nullptr,
    .unformat_buffer = nullptr,
    .format_trace = format_tap_input_trace,
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_DISABLED,
    .flags = 0,
    .n_errors = TAP_N_ERROR,
    .error_strings = tap_input_error_strings,
    .n_next_nodes = TAP_INPUT_N_NEXT,
    .next_nodes = {"error-drop", "ethernet-input"},
    .runtime_data_bytes = 0,
    .process_log2_n_stack_bytes = 0,
    .index = 0,
    .next_registration = nullptr,
};
